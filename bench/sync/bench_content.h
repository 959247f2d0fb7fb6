// Content for the download benchmarks: what a published browser looks like
// to the packing and the digests, taken from the machine's own programs.
#pragma once

#include <cstdint>
#include <string>

// The whole file at path; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The machine's own programs and libraries (regular files of at least 64 KiB
// in /usr/bin and /usr/lib/x86_64-linux-gnu), concatenated in path order and
// repeated when they run out, up to size bytes.
std::string ExecutableLike(int64_t size);
