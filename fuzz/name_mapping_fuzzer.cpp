// Arbitrary names (never empty) and headers: the run mode and the output
// name follow the naming rules, and every output name is exactly max(L, 4)
// bytes for an input name of L bytes. With its folders kept aside, a name's
// output stays in its input's folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/windows_names.h"
#include "fuzz_check.h"
#include "transcode/names.h"

namespace {

using flipenc::ExtensionHeader;
using flipenc::RunMode;

constexpr std::size_t kTail = 4;  // the dot and three extension bytes

bool isSmallLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Folds A..Z onto a..z by their bit pattern, independently of names.cpp.
char foldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

// The output name keeps the name's first L - 4 bytes and ends in four
// bytes of its own: the length is max(L, 4).
std::string checkShapeAndGetTail(std::string_view name, const std::string& output) {
  const std::size_t expectedLength = std::max(name.size(), kTail);
  FUZZ_CHECK(output.size() == expectedLength);
  const std::size_t stemLength = expectedLength - kTail;
  FUZZ_CHECK(std::string_view(output).substr(0, stemLength) == name.substr(0, stemLength));
  std::string tail = output.substr(stemLength);
  FUZZ_CHECK(tail[0] == '.');
  return tail;
}

void checkRunMode(std::string_view name) {
  const std::string_view last = name.substr(name.size() - std::min<std::size_t>(3, name.size()));
  const bool endsInEnc = last.size() == 3 && foldCase(last[0]) == 'e' && foldCase(last[1]) == 'n' &&
                         foldCase(last[2]) == 'c';
  FUZZ_CHECK((flipenc::chooseRunMode(name) == RunMode::Decode) == endsInEnc);
}

void checkHeader(std::string_view name) {
  const ExtensionHeader header = flipenc::makeExtensionHeader(name);
  const std::size_t used = std::min<std::size_t>(3, name.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i >= used) {
      FUZZ_CHECK(header[i] == 0);
      continue;
    }
    const char source = name[name.size() - used + i];
    // Upper-casing touches only a..z.
    const bool smallLetter = source >= 'a' && source <= 'z';
    FUZZ_CHECK(header[i] == std::uint8_t(smallLetter ? source - 32 : source));
  }
}

void checkEncodedName(std::string_view name) {
  FUZZ_CHECK(checkShapeAndGetTail(name, flipenc::encodedName(name)) == ".enc");
}

void checkDecodedName(std::string_view name, const ExtensionHeader& header) {
  const std::string tail = checkShapeAndGetTail(name, flipenc::decodedName(name, header));
  const bool restorable = std::all_of(header.begin(), header.end(), [](std::uint8_t b) {
    return isSmallLetterOrDigit(foldCase(char(b)));
  });
  if (!restorable) {
    FUZZ_CHECK(tail == ".asc");
    return;
  }
  for (std::size_t i = 0; i < header.size(); ++i) {
    FUZZ_CHECK(isSmallLetterOrDigit(tail[i + 1]));
    FUZZ_CHECK(tail[i + 1] == foldCase(char(header[i])));
  }
}

// A name of a stem, a dot and three letters or digits comes back from its
// encoded copy with the extension in small letters.
void checkRoundTrip(std::string_view name) {
  if (name.size() < kTail || name[name.size() - kTail] != '.') return;
  const std::string_view extension = name.substr(name.size() - 3);
  if (!std::all_of(extension.begin(), extension.end(),
                   [](char c) { return isSmallLetterOrDigit(foldCase(c)); })) {
    return;
  }
  const std::string encoded = flipenc::encodedName(name);
  FUZZ_CHECK(flipenc::chooseRunMode(encoded) == RunMode::Decode);
  std::string expected(name);
  std::transform(expected.end() - 3, expected.end(), expected.end() - 3, foldCase);
  FUZZ_CHECK(flipenc::decodedName(encoded, flipenc::makeExtensionHeader(name)) == expected);
}

// The rules see the file's own name alone: the output keeps the folders
// byte for byte and adds no separator after them, so it lands in the
// input's folder; an own name of four bytes or more gives what cutting the
// whole name gives.
void checkOutputStaysInItsFolder(std::string_view name) {
  const std::string whole(name);
  const flipenc::RuleName rules = flipenc::byteRuleName(whole, "/");
  FUZZ_CHECK(rules.folder + rules.text == whole);
  FUZZ_CHECK(rules.text.find('/') == std::string::npos);
  FUZZ_CHECK(rules.folder.empty() || rules.folder.back() == '/');
  const std::string output = rules.folder + flipenc::encodedName(rules.text);
  FUZZ_CHECK(output.compare(0, rules.folder.size(), rules.folder) == 0);
  FUZZ_CHECK(output.find('/', rules.folder.size()) == std::string::npos);
  if (rules.text.size() >= kTail) FUZZ_CHECK(output == flipenc::encodedName(name));

  const std::size_t windowsFolder = flipenc::windowsFolderLength(name);
  FUZZ_CHECK(windowsFolder <= name.size());
  FUZZ_CHECK(name.find_first_of("\\/", windowsFolder) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first three bytes are a header read from a file, the rest the name;
  // an input of fewer than four bytes is a name alone, with a zero header.
  ExtensionHeader header{};
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (size > header.size()) {
    std::copy_n(data, header.size(), header.begin());
    name.remove_prefix(header.size());
  }
  if (name.empty()) return 0;  // the run sequence never passes an empty name
  checkRunMode(name);
  checkHeader(name);
  checkEncodedName(name);
  checkDecodedName(name, header);
  checkRoundTrip(name);
  checkOutputStaysInItsFolder(name);
  return 0;
}
