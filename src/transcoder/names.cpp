/*
 * Derives what a run needs from the bytes of one file name: encode or decode, the three-byte
 * header, and the output's name. Mode and header share one upper-cased tail, so "a.Enc" decodes
 * too. Output names drop the last four bytes, whatever they are, without looking for a dot.
 */
#include "transcoder/names.h"

#include <algorithm>

namespace flipenc {

namespace {

constexpr std::size_t kExtensionLength = 3;
// The extension and the dot before it: what the output names replace.
constexpr std::size_t kReplacedTailLength = 4;

std::string_view lastBytes(std::string_view name, std::size_t count) {
  return name.substr(name.size() - std::min(name.size(), count));
}

}  // namespace

RunMode chooseRunMode(std::string_view name) {
  const ExtensionHeader header = makeExtensionHeader(name);
  constexpr ExtensionHeader kEncoded = {'E', 'N', 'C'};
  return header == kEncoded ? RunMode::Decode : RunMode::Encode;
}

ExtensionHeader makeExtensionHeader(std::string_view name) {
  ExtensionHeader header{};
  const std::string_view tail = lastBytes(name, kExtensionLength);
  // An indexed loop: GCC 12 at -O3 wrongly sees std::transform here writing
  // past the header (-Wstringop-overflow).
  for (std::size_t i = 0; i < tail.size(); ++i) {
    header[i] = asciiUpper(static_cast<std::uint8_t>(tail[i]));
  }
  return header;
}

std::string nameStem(std::string_view name) {
  // Four bytes or fewer leave an empty stem: "a.c" encodes to ".enc", while "notes.md" is cut to
  // "note.enc".
  if (name.size() <= kReplacedTailLength) return {};
  return std::string(name.substr(0, name.size() - kReplacedTailLength));
}

std::string encodedName(std::string_view name) {
  return nameStem(name) + ".enc";
}

std::string decodedName(std::string_view name, const ExtensionHeader& header) {
  // One byte that is no ASCII letter or digit, a padding zero included, rejects the whole header.
  if (!std::all_of(header.begin(), header.end(), isExtensionByte)) return nameStem(name) + ".asc";
  std::string result = nameStem(name) + ".";
  for (std::uint8_t b : header) result.push_back(static_cast<char>(asciiLower(b)));
  return result;
}

std::string windowsPath(std::string_view name) {
  std::string result(name);
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

}  // namespace flipenc
