// Reading corvane-server's configuration file.
#pragma once

#include <cstdint>
#include <string>

// The largest configuration file read; a larger one is refused unread.
constexpr int64_t kMaxConfigFileBytes = int64_t{1} << 20;

// The whole text of the configuration file at path. Only a regular file is
// read: a folder, a device, a FIFO or a socket is refused without a byte
// read from it (and opening it never waits), and so is a file larger than
// kMaxConfigFileBytes. False with "cannot read the configuration file
// <path>: <reason>", *text left as it was. Any thread.
bool ReadConfigFile(const std::string& path, std::string* text, std::string* error);
