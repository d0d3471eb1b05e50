// The checks that exist because the Windows body is tested under Wine, which
// runs the same code on a Linux file system and differs from Windows where
// each function below says. Each keeps Wine from reading, writing or
// deleting a file through a link that another user put in a folder; on
// Windows each holds of itself and costs one look at what is already open.
// Everything else the body does alike on Windows and under Wine; where it
// remarks on Wine, it says how a Windows choice shows there.
#pragma once

#include <windows.h>

#include <string_view>

#include "files/file_handles_win32.h"
#include "files/folder_win32.h"

namespace flipenc {

// Whether the file open as handle, opened by the entry name in folder
// without following a reparse point, is that entry itself. On Windows it
// always is: a symbolic link, junction or mount point opens as itself. Wine
// shows no reparse points and opens a symbolic link's target instead, so
// there the entry was a link (or the name a short one) when the file's final
// path is not the folder's and that name.
bool openedAsItself(HANDLE handle, const OpenFolder& folder, std::u16string_view name);

// Whether mark, opened at the name of the mark of the file open as file
// (its Zone.Identifier stream, by the entry name in folder), is that file's
// own mark. On Windows a stream is part of its file, with the file's index.
// Wine keeps a stream as a file "NAME:STREAM" beside its file, where anyone
// who may write the folder can put a link or another name of some other
// file: there it is the file's own only as a plain file with one link whose
// final path is the file's own path with the stream's name. file is null
// for an entry that has no file yet.
bool isOwnMark(HANDLE mark, HANDLE file, const OpenFolder& folder, std::u16string_view name,
               std::u16string_view streamSuffix);

// Whether the file open as handle is still the file id with its one link,
// so that a delete through it removes that file alone. On Windows a handle
// opened without following a reparse point deletes the entry itself; under
// Wine a delete through a link removes the link's target.
bool isStill(HANDLE handle, FileId id);

}  // namespace flipenc
