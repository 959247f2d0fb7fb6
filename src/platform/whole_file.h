// Whole-file reads and replacements for small files that are rewritten as a
// unit (settings files, stamped program copies). Errors follow base/error.h;
// nothing throws. Any thread.
#pragma once

#include <cstdint>
#include <string>

struct TWholeFileInfo {
  uint32_t mode = 0;  // permission bits
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Reads the regular file at native_path (UTF-8) whole into bytes and, when
// info is given, takes its identity. On failure bytes and info are left as
// they were and error receives "cannot open <path>: <reason>",
// "<path> is not a regular file" or "cannot read <path>: <reason>".
bool ReadWholeFile(const std::string& native_path, std::string& bytes,
                   TWholeFileInfo* info = nullptr, std::string* error = nullptr);

// The device and file number of the file at native_path (links followed),
// the pair that tells whether two names lead to one file; false when it
// cannot be examined.
bool ReadFileIdentity(const std::string& native_path, uint64_t& device, uint64_t& inode);

// The same read where a missing file is no failure: then present is false,
// bytes and info are left as they were and true is returned.
bool ReadWholeFileIfPresent(const std::string& native_path, std::string& bytes, bool& present,
                            TWholeFileInfo* info = nullptr, std::string* error = nullptr);

// Writes bytes into a new temporary file beside native_path, gives it the
// permission bits mode, forces it to disk and renames it over native_path,
// so that a reader sees the old file or the new one, never a part. On
// failure nothing new is left behind and error receives
// "cannot create a file beside <path>: <reason>",
// "cannot write <temporary file>: <reason>" or
// "cannot replace <path>: <reason>".
bool ReplaceWholeFile(const std::string& native_path, const std::string& bytes, uint32_t mode,
                      std::string* error = nullptr);

// Appends bytes to the file at native_path in one write (several processes
// may append at once), creating it readable and writable by its owner only.
// A file of this user's that others may read or write is made private first
// (files of an earlier version were made with the default bits). False with
// "cannot write <path>: <reason>". On Windows the file keeps the folder's
// access rules.
bool AppendToPrivateFile(const std::string& native_path, const std::string& bytes,
                         std::string* error = nullptr);
