// How a file name decides the run and names the output. The rules count
// units of the name: bytes, or, for a name that the platform can only give as
// characters (a Windows name outside the ANSI code page), code points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flipenc {

enum class RunMode { Encode, Decode };

// What the naming rules count in a name.
enum class NameUnits {
  Bytes,       // every byte is a unit
  CodePoints,  // the text is UTF-8 (lone surrogates allowed); every code point is a unit
};

// The rules look at no more than this many units at the end of a name: the
// extension and the dot before it, which the output names replace.
inline constexpr std::size_t kRuledTailLength = 4;

// A file name as the naming rules take it, given once by the file system:
// the file's own name in the units the rules count, and what the system
// calls the names that the rules make of it.
struct RuleName {
  // A name whose units are its bytes, in the system's own form.
  static RuleName inBytes(std::string text, std::string folder = {}) {
    return RuleName(std::move(text), NameUnits::Bytes, std::move(folder), {}, {});
  }
  // A name counted in code points (UTF-8 text), in the system's own form.
  static RuleName inCodePoints(std::string text, std::string folder = {}) {
    return RuleName(std::move(text), NameUnits::CodePoints, std::move(folder), {}, {});
  }
  // A name counted in the bytes of a code page (codePageText) that the
  // system gives as systemText, each character taking characterSizes bytes
  // of codePageText, in order.
  static RuleName inCodePage(std::string codePageText, std::string folder, std::string systemText,
                             std::vector<std::size_t> characterSizes) {
    return RuleName(std::move(codePageText), NameUnits::Bytes, std::move(folder),
                    std::move(systemText), std::move(characterSizes));
  }

  std::string text;
  NameUnits units = NameUnits::Bytes;
  // The folders before text, in the system's form. The rules work on the
  // file's own name alone and neither see nor change them, so the output
  // always lands in its input's folder, however short the name.
  std::string folder;
  // Where the rules count other bytes than the system's (a Windows name in
  // its ANSI code page): the own name in the system's form, and how many
  // bytes of text each of its characters takes, in order. Both empty where
  // text is the system's form.
  std::string systemText;
  std::vector<std::size_t> characterSizes;

  bool operator==(const RuleName&) const = default;

 private:
  RuleName(std::string text, NameUnits units, std::string folder, std::string systemText,
           std::vector<std::size_t> characterSizes)
      : text(std::move(text)),
        units(units),
        folder(std::move(folder)),
        systemText(std::move(systemText)),
        characterSizes(std::move(characterSizes)) {}
};

// The first three bytes of an encoded file: the plain file's extension,
// upper-cased, padded with zero bytes for names shorter than three units.
using ExtensionHeader = std::array<std::uint8_t, 3>;

// The header byte of a code point outside ASCII: not a letter or digit, so
// that decoding names its output ".asc".
constexpr std::uint8_t kForeignCharacterByte = '?';

constexpr std::uint8_t asciiUpper(std::uint8_t b) {
  return (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - ('a' - 'A')) : b;
}

constexpr std::uint8_t asciiLower(std::uint8_t b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + ('a' - 'A')) : b;
}

constexpr bool isExtensionByte(std::uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// The system's form of the name's folder and the first length bytes of its
// own name as the rules count it; length falls between characters.
std::string systemPrefix(const RuleName& name, std::size_t length);

// What the rules make of a name, with the output's name in the system's
// form, in the name's folder.
RunMode chooseRunMode(const RuleName& name);
ExtensionHeader makeExtensionHeader(const RuleName& name);
std::string encodedName(const RuleName& name);
std::string decodedName(const RuleName& name, const ExtensionHeader& header);

// The same rules on an own name alone, in its units.
RunMode chooseRunMode(std::string_view name, NameUnits units = NameUnits::Bytes);
ExtensionHeader makeExtensionHeader(std::string_view name, NameUnits units = NameUnits::Bytes);
std::string nameStem(std::string_view name, NameUnits units = NameUnits::Bytes);
std::string encodedName(std::string_view name, NameUnits units = NameUnits::Bytes);
std::string decodedName(std::string_view name, const ExtensionHeader& header,
                        NameUnits units = NameUnits::Bytes);

// How many bytes of name are its folders: everything up to and including
// the last of separators (0 when it has none). The rest is the file's own
// name, which the rules work on.
std::size_t folderLength(std::string_view name, std::string_view separators);

// name split into its folders and its own name, which the rules count in
// bytes: how a platform whose names are bytes gives them to the rules.
RuleName byteRuleName(const std::string& name, std::string_view separators);

// Whether the rules' cuts by bytes (before the last kRuledTailLength bytes,
// and before the last three that make the header and decide the run) fall
// between characters of a name whose characters take these many bytes each,
// in order: in a code page with two-byte characters they may not.
bool cutsBetweenCharacters(std::span<const std::size_t> characterSizes);

}  // namespace flipenc
