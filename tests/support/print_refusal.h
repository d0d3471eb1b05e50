// Refusals by name in the tests' failure messages.
#pragma once

#include <cstddef>
#include <iterator>
#include <ostream>

#include "transcode/file_system.h"

namespace flipenc {

// Found by argument lookup.
inline void PrintTo(Refusal refusal, std::ostream* out) {
  // Indexed by the enumerator's numeric value, so the order must follow Refusal's. With 20 names,
  // value 20 already prints the fallback.
  static constexpr const char* kNames[] = {
      "None",        "UnusableName", "NoFolder",     "UntrustedLink", "NotAFile",
      "OpenInput",   "NotWritable",  "LeftToOthers", "NotItsOwnName", "InUse",
      "Changed",     "NoStagedFile", "Missing",      "NotReadable",   "PickedByOthers",
      "WriteFailed", "NoMetadata",   "FlushFailed",  "NotNamed",      "Finished"};
  // A negative value wraps to a huge index, so the one bound check covers it too.
  const auto index = static_cast<std::size_t>(refusal);
  *out << (index < std::size(kNames) ? kNames[index] : "an unknown refusal");
}

}  // namespace flipenc
