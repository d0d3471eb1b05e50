#include "transcode/names.h"

#include <algorithm>

namespace flipenc {

namespace {

constexpr std::size_t kExtensionLength = 3;

constexpr bool isContinuationByte(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

// Where the name's last count units begin (0 when it has no more than that).
std::size_t tailStart(std::string_view name, NameUnits units, std::size_t count) {
  if (units == NameUnits::Bytes) return name.size() - std::min(name.size(), count);
  std::size_t start = name.size();
  for (std::size_t found = 0; found < count && start > 0; ++found) {
    do {
      --start;
    } while (start > 0 && isContinuationByte(name[start]));
  }
  return start;
}

constexpr const char* kEncodedSuffix = ".enc";

// What replaces the stem's tail in a decoded name: the header's extension,
// or ".asc" for a header that is not one.
std::string decodedSuffix(const ExtensionHeader& header) {
  if (!std::all_of(header.begin(), header.end(), isExtensionByte)) return ".asc";
  std::string suffix = ".";
  for (std::uint8_t b : header) suffix.push_back(static_cast<char>(asciiLower(b)));
  return suffix;
}

// The header byte that one unit of the name gives.
std::uint8_t headerByte(std::string_view unit, NameUnits units) {
  const auto first = static_cast<std::uint8_t>(unit.front());
  if (units == NameUnits::CodePoints && (unit.size() > 1 || first >= 0x80)) {
    return kForeignCharacterByte;
  }
  return asciiUpper(first);
}

}  // namespace

RunMode chooseRunMode(std::string_view name, NameUnits units) {
  const ExtensionHeader header = makeExtensionHeader(name, units);
  constexpr ExtensionHeader kEncoded = {'E', 'N', 'C'};
  return header == kEncoded ? RunMode::Decode : RunMode::Encode;
}

ExtensionHeader makeExtensionHeader(std::string_view name, NameUnits units) {
  ExtensionHeader header{};
  std::size_t unitStart = tailStart(name, units, kExtensionLength);
  // An indexed loop: GCC 12 at -O3 wrongly sees std::transform here writing
  // past the header (-Wstringop-overflow).
  for (std::size_t i = 0; i < header.size() && unitStart < name.size(); ++i) {
    std::size_t unitEnd = unitStart + 1;
    if (units == NameUnits::CodePoints) {
      while (unitEnd < name.size() && isContinuationByte(name[unitEnd])) ++unitEnd;
    }
    header[i] = headerByte(name.substr(unitStart, unitEnd - unitStart), units);
    unitStart = unitEnd;
  }
  return header;
}

std::string nameStem(std::string_view name, NameUnits units) {
  return std::string(name.substr(0, tailStart(name, units, kRuledTailLength)));
}

std::string encodedName(std::string_view name, NameUnits units) {
  return nameStem(name, units) + kEncodedSuffix;
}

std::string decodedName(std::string_view name, const ExtensionHeader& header, NameUnits units) {
  return nameStem(name, units) + decodedSuffix(header);
}

std::string systemPrefix(const RuleName& name, std::size_t length) {
  if (name.systemText.empty()) return name.folder + name.text.substr(0, length);
  // As many of the system's characters as take length bytes of text.
  std::size_t end = 0;
  for (std::size_t i = 0, taken = 0; i < name.characterSizes.size() && taken < length; ++i) {
    taken += name.characterSizes[i];
    do {
      ++end;
    } while (end < name.systemText.size() && isContinuationByte(name.systemText[end]));
  }
  return name.folder + name.systemText.substr(0, end);
}

RunMode chooseRunMode(const RuleName& name) {
  return chooseRunMode(name.text, name.units);
}

ExtensionHeader makeExtensionHeader(const RuleName& name) {
  return makeExtensionHeader(name.text, name.units);
}

std::string encodedName(const RuleName& name) {
  return systemPrefix(name, nameStem(name.text, name.units).size()) + kEncodedSuffix;
}

std::string decodedName(const RuleName& name, const ExtensionHeader& header) {
  return systemPrefix(name, nameStem(name.text, name.units).size()) + decodedSuffix(header);
}

std::size_t folderLength(std::string_view name, std::string_view separators) {
  const std::size_t last = name.find_last_of(separators);
  return last == std::string_view::npos ? 0 : last + 1;
}

RuleName byteRuleName(const std::string& name, std::string_view separators) {
  const std::size_t folder = folderLength(name, separators);
  return RuleName::inBytes(name.substr(folder), name.substr(0, folder));
}

bool cutsBetweenCharacters(std::span<const std::size_t> characterSizes) {
  std::size_t total = 0;
  for (std::size_t size : characterSizes) total += size;
  // Each cut, counted from the start; none where the name is that short.
  const std::size_t cuts[] = {total - std::min(total, kRuledTailLength),
                              total - std::min(total, kExtensionLength)};
  for (std::size_t cut : cuts) {
    std::size_t boundary = 0;
    for (std::size_t i = 0; i < characterSizes.size() && boundary < cut; ++i) {
      boundary += characterSizes[i];
    }
    if (boundary != cut) return false;
  }
  return true;
}

}  // namespace flipenc
