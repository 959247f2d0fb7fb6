/*
 * Encodes bytes as Base64 through a 64-byte table built from any alphabet, decodes only strict
 * standard Base64, and picks an encoding for byte texts. WideBase64Encode converts its wide inputs
 * to bytes, calls Base64Encode and widens the result.
 */
#include "pack/text_encodings.h"

#include <cstdint>

#include "base/utf.h"
#include "platform/code_page.h"

const std::string StandardBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string WireAlphabet = "QmZ7xTb2LrKc9VnWa/Hy4GpJ0dUf+Ns6EkBq1OiRt8MgYh3SlCo5PeXjAvDuFzIw";
const std::string AlphabetFiller = "mqwvptLHRTGN8075";

std::string Base64Encode(const std::string& alphabet, const std::string& data) {
  if (data.empty()) return std::string();
  // An alphabet shorter than 64 bytes is extended by whole copies of AlphabetFiller and then cut:
  // 60 bytes plus 16 gives 76, cut to 64. An empty alphabet becomes four fillers.
  std::string table = alphabet;
  while (table.size() < 64) table += AlphabetFiller;
  table.resize(64);

  const size_t n = data.size();
  const size_t r = n % 3;
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  auto byte = [&](size_t i) -> unsigned {
    return i < n ? static_cast<unsigned char>(data[i]) : 0u;
  };
  for (size_t i = 0; i < n; i += 3) {
    const unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2);
    out += table[b0 >> 2];
    out += table[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += table[((b1 & 0x0F) << 2) | (b2 >> 6)];
    out += table[b2 & 0x3F];
  }
  // Missing input bytes were encoded as zero, so the last one or two characters are overwritten.
  // With the standard alphabet, the single byte 0x4D gives indexes 19, 16, 0, 0 ("TQAA"), which
  // becomes "TQ==".
  if (r != 0) out[out.size() - 1] = '=';
  if (r == 1) out[out.size() - 2] = '=';
  return out;
}

bool StandardBase64Decode(std::string_view text, std::string& data) {
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t pad = 0;
  // Padding is counted only at the end; an "=" anywhere earlier fails as an invalid character.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    const int v = value(text[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
    }
  }
  if (pad == 1) {  // 18 bits read, the last 2 unused
    if (bits & 0x3) return false;
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  } else if (pad == 2) {  // 12 bits read, the last 4 unused
    // Nonzero unused bits would give a second text for the same bytes. For "TQ==" the bits are 19
    // << 6 | 16 = 1232, the low four bits are zero, and 1232 >> 4 = 77 is the byte.
    if (bits & 0xF) return false;
    out += static_cast<char>(bits >> 4);
  }
  data.swap(out);
  return true;
}

std::u16string WideBase64Encode(const std::u16string& alphabet, const std::u16string& data) {
  return AnsiToWide(Base64Encode(WideToAnsi(alphabet), WideToUtf8(data)));
}

std::u16string ByteTextToWide(const std::string& bytes) {
  if (bytes.empty()) return std::u16string();
  if (IsUtf8Text(bytes)) return Utf8ToWide(bytes);
  return AnsiToWide(bytes);
}
