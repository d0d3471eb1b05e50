// Windows names as the tool carries them, and the paths it hands to the
// system. Pure: built and tested on every platform.
//
// A Windows name is UTF-16 and may hold unpaired surrogates. Inside the tool
// it is carried as WTF-8: UTF-8 that also encodes a lone surrogate as three
// bytes, so that every name converts both ways without loss.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace flipenc {

std::string wtf8FromUtf16(std::u16string_view wide);

// Nothing for bytes that are not WTF-8 (a stray or missing continuation byte,
// an overlong form, a value above U+10FFFF, a surrogate pair written as two
// three-byte forms): such a string names no file.
std::optional<std::u16string> utf16FromWtf8(std::string_view text);

// How many bytes of a Windows name are its folders: up to and including the
// last "\" or "/", or a drive's "C:" before a name relative to that drive's
// current folder ("C:ab"). The rest is the file's own name.
std::size_t windowsFolderLength(std::string_view name);

// A path in the one form that the Windows file body hands to the system:
// full and extended-length ("\\?\C:\a", "\\?\UNC\server\share\a"), which the
// system takes as it is, at any length and without the 260-character limit.
class ExtendedPath {
 public:
  // The extended-length form of a full path as GetFullPathNameW gives it:
  // "C:\a" -> "\\?\C:\a", "\\server\share\a" -> "\\?\UNC\server\share\a",
  // "\\.\X" -> "\\?\X"; one already in that form stays as it is. Nothing for
  // a path that is not full ("a", "C:a", "\a").
  static std::optional<ExtendedPath> fromFull(std::u16string_view fullPath);

  const std::u16string& text() const { return text_; }

  // Everything after the last "\": the file's own name.
  std::u16string_view ownName() const;

  // The folder, with its final "\". Nothing when the path ends in "\" (it
  // names a folder).
  std::optional<ExtendedPath> folder() const;

  // name in this folder (a path that ends in "\").
  ExtendedPath child(std::u16string_view name) const;

  // The named stream of this file ("\\?\C:\a.txt:Zone.Identifier").
  ExtendedPath stream(std::u16string_view name) const;

  bool operator==(const ExtendedPath&) const = default;

 private:
  explicit ExtendedPath(std::u16string text) : text_(std::move(text)) {}

  std::u16string text_;
};

}  // namespace flipenc
