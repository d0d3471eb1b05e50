// How a file name decides the run and names the output. Names are byte
// strings: every operation counts, cuts and compares bytes, never characters.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace flipenc {

enum class RunMode { Encode, Decode };

// The first three bytes of an encoded file: the plain file's extension,
// upper-cased, padded with zero bytes for names shorter than three bytes.
using ExtensionHeader = std::array<std::uint8_t, 3>;

constexpr std::uint8_t asciiUpper(std::uint8_t b) {
  return (b >= 'a' && b <= 'z') ? static_cast<std::uint8_t>(b - ('a' - 'A')) : b;
}

constexpr std::uint8_t asciiLower(std::uint8_t b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + ('a' - 'A')) : b;
}

constexpr bool isExtensionByte(std::uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

constexpr std::uint8_t complementByte(std::uint8_t b) {
  return static_cast<std::uint8_t>(255 - b);
}

RunMode chooseRunMode(std::string_view name);
ExtensionHeader makeExtensionHeader(std::string_view name);
std::string nameStem(std::string_view name);
std::string encodedName(std::string_view name);
std::string decodedName(std::string_view name, const ExtensionHeader& header);

// The name as Windows opens it: every "/" becomes "\".
std::string windowsPath(std::string_view name);

}  // namespace flipenc
