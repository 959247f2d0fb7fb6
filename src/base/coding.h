// Fixed-width little-endian integer coding: the one coder every byte format
// of the system uses (length prefixes, counts, container offsets).
//
//   EncodeFixed32  writes 4 bytes at dst, lowest byte first
//   DecodeFixed32  reads 4 bytes at src, lowest byte first
//   PutFixed32     appends the 4 bytes to a byte text
//   HexText        two hex digits per byte, high half first
//
// The pointers must cover 4 bytes; nothing is checked. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline void EncodeFixed32(char* dst, uint32_t value) {
  dst[0] = static_cast<char>(value & 0xFF);
  dst[1] = static_cast<char>((value >> 8) & 0xFF);
  dst[2] = static_cast<char>((value >> 16) & 0xFF);
  dst[3] = static_cast<char>((value >> 24) & 0xFF);
}

inline uint32_t DecodeFixed32(const char* src) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void PutFixed32(std::string* dst, uint32_t value) {
  char bytes[4];
  EncodeFixed32(bytes, value);
  dst->append(bytes, 4);
}

enum class THexCase { kUpper, kLower };

inline std::string HexText(std::string_view bytes, THexCase hex_case) {
  const char* const digits = hex_case == THexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}
