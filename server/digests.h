// The server's fast checksum that tells whether a payload is still the one an
// answer was prepared for. Any thread. (The MD5 text of a piece is Md5Hex,
// platform/md5.h.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A 64-bit non-cryptographic checksum of the bytes (and their length).
uint64_t PayloadCheck(std::string_view bytes);
