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

namespace flipenc {

std::string wtf8FromUtf16(std::u16string_view wide);

// Nothing for bytes that are not WTF-8 (a stray or missing continuation byte,
// an overlong form, a value above U+10FFFF, a surrogate pair written as two
// three-byte forms): such a string names no file.
std::optional<std::u16string> utf16FromWtf8(std::string_view text);

// The extended-length form of a full path, which the system takes as it is,
// at any length: "C:\a" -> "\\?\C:\a", "\\server\share\a" ->
// "\\?\UNC\server\share\a". A path already in that form, a device path
// ("\\.\CON") and anything not a full path stay as they are.
std::u16string extendedLengthPath(std::u16string_view fullPath);

// The folder of a path, with its final "\": everything up to its last "\".
// Nothing when the path ends in "\" (it names a folder) or has no "\".
std::optional<std::u16string> folderOfPath(std::u16string_view path);

}  // namespace flipenc
