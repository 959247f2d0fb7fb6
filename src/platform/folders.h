// Folder and file queries at the platform edge. Paths are wide texts; they
// reach the file system as UTF-8.
#pragma once

#include <cstdint>
#include <string>

// True when path names a folder (links followed).
bool FolderExists(const std::u16string& path);

// Creates the one folder path (its parent must exist) with mode 0777 less
// the umask. Returns 0 on success or when the folder exists already,
// otherwise the errno of the failure.
int CreateOneFolder(const std::u16string& path);

// Reads the whole of a small text file into bytes; false when it cannot be
// opened or read.
bool ReadSmallFile(const std::u16string& path, std::string& bytes);

// The path of the special folder with the CSIDL value folder: on Windows
// the shell's own (SHGetFolderPathW), elsewhere the matching XDG user or
// base directory or a fixed system folder. False when the folder has no
// path here (a virtual folder, a flag value, an unknown value).
bool ShellFolderPath(int32_t folder, std::u16string& path);
