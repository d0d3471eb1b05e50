#include "files/windows_names.h"

#include <cstdint>

#include "transcode/names.h"

namespace flipenc {

namespace {

constexpr bool isHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool isLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// A lone surrogate takes the three-byte branch like any other value below 0x10000: 0xD800 becomes
// ED A0 80.
void appendUtf8(std::string& out, char32_t c) {
  const auto byte = [&out](char32_t b) { out.push_back(static_cast<char>(b)); };
  if (c < 0x80) {
    byte(c);
  } else if (c < 0x800) {
    byte(0xC0 | (c >> 6));
    byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    byte(0xE0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  } else {
    byte(0xF0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3F));
    byte(0x80 | ((c >> 6) & 0x3F));
    byte(0x80 | (c & 0x3F));
  }
}

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string wtf8FromUtf16(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (isHighSurrogate(c) && i + 1 < wide.size() && isLowSurrogate(wide[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its partner skips
      // this and is written alone.
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::optional<std::u16string> utf16FromWtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  bool lastWasLoneHigh = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1F;
      smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0F;
      smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07;
      smallest = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, so that a character has one spelling: E0 80 80 decodes to 0, below
    // 0x800. F4 90 80 80 decodes to 0x110000, past the last code point.
    if (c < smallest || c > 0x10FFFF) return std::nullopt;
    // A pair written as two surrogates would read back as one code point,
    // so two strings would name one file.
    if (lastWasLoneHigh && isLowSurrogate(c)) return std::nullopt;
    lastWasLoneHigh = isHighSurrogate(c);
    if (c >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
    i += length;
  }
  return out;
}

std::size_t windowsFolderLength(std::string_view name) {
  const std::size_t folder = folderLength(name, "\\/");
  if (folder > 0) return folder;
  const bool driveRelative =
      name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return driveRelative ? 2 : 0;
}

std::optional<ExtendedPath> ExtendedPath::fromFull(std::u16string_view fullPath) {
  if (startsWith(fullPath, u"\\\\?\\")) return ExtendedPath(std::u16string(fullPath));
  // The device form differs from the extended one only in that the system
  // makes it full first, which GetFullPathNameW has done.
  if (startsWith(fullPath, u"\\\\.\\")) {
    return ExtendedPath(u"\\\\?\\" + std::u16string(fullPath.substr(4)));
  }
  if (startsWith(fullPath, u"\\\\")) {
    return ExtendedPath(u"\\\\?\\UNC\\" + std::u16string(fullPath.substr(2)));
  }
  const bool drive = fullPath.size() >= 3 && fullPath[1] == u':' && fullPath[2] == u'\\' &&
                     ((fullPath[0] >= u'A' && fullPath[0] <= u'Z') ||
                      (fullPath[0] >= u'a' && fullPath[0] <= u'z'));
  if (drive) return ExtendedPath(u"\\\\?\\" + std::u16string(fullPath));
  return std::nullopt;
}

std::u16string_view ExtendedPath::ownName() const {
  return std::u16string_view(text_).substr(text_.rfind(u'\\') + 1);
}

std::optional<ExtendedPath> ExtendedPath::folder() const {
  const std::size_t last = text_.rfind(u'\\');
  // Text that ends in a backslash has no last name to cut off. The result keeps its own trailing
  // backslash, so calling folder() on it gives nullopt rather than the parent.
  if (last + 1 == text_.size()) return std::nullopt;
  return ExtendedPath(text_.substr(0, last + 1));
}

// Adds no separator, so this path must already end in a backslash, as one from folder() does.
ExtendedPath ExtendedPath::child(std::u16string_view name) const {
  return ExtendedPath(text_ + std::u16string(name));
}

ExtendedPath ExtendedPath::stream(std::u16string_view name) const {
  return ExtendedPath(text_ + u":" + std::u16string(name));
}

}  // namespace flipenc
