// Folders at the platform edge. Paths are wide texts; they reach the file
// system as UTF-8. Errors follow base/error.h. Any thread; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when path names a folder (links followed).
bool FolderExists(const std::u16string& path);

// Creates the folder with every missing parent (each made with mode less
// the umask); true when it exists afterwards, also when it existed before.
// A closing "/" is ignored; an empty path fails. On failure error (when
// given) receives "<folder>: <reason>" for the level that could not be made.
bool ForceFolder(const std::u16string& path, std::string* error = nullptr, uint32_t mode = 0777);

// Creates the folder with every missing parent as ForceFolder does (mode
// here on Linux); on Windows each folder it makes gets an explicit access
// list of its own, not inherited: full control for this user, SYSTEM and
// the Administrators, nobody else.
bool ForceOwnFolder(const std::u16string& path, std::string* error = nullptr, uint32_t mode = 0755);

// The folders from path up to top (both included; path should lie below
// top) that a user other than this one (and root) could change: a folder
// that other users may write, or that another user owns. Each entry is
// "<folder>: <why>" ("others may write it", "the group <name> may write
// it", "it belongs to <user>"). A folder that cannot be examined ends the
// climb. Always empty on Windows, where access lists are not read.
std::vector<std::string> FoldersOthersControl(const std::u16string& path,
                                              const std::u16string& top);

// A folder of this user's that others may read or enter is closed to them
// (mode 0700 on Linux; folders of an earlier version were made with the
// default bits). Another user's folder, or one this user cannot change, is
// left alone: false. On Windows the folder keeps its access rules (true).
bool KeepFolderPrivate(const std::u16string& path);

// The folder for temporary files: $TMPDIR when it is an absolute path,
// otherwise /tmp.
std::u16string TemporaryFolder();

// The path without its last character when that is the closing separator.
std::u16string RemoveTrailingBackslash(const std::u16string& path);
