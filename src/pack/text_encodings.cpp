#include "pack/text_encodings.h"

#include "base/utf.h"
#include "platform/code_page.h"

const std::string StandardBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string WireAlphabet =
    "QmZ7xTb2LrKc9VnWa/Hy4GpJ0dUf+Ns6EkBq1OiRt8MgYh3SlCo5PeXjAvDuFzIw";
const std::string AlphabetFiller = "mqwvptLHRTGN8075";

std::string Base64Encode(const std::string& alphabet, const std::string& data) {
  if (data.empty()) return std::string();
  std::string table = alphabet;
  while (table.size() < 64) table += AlphabetFiller;
  table.resize(64);

  const size_t n = data.size();
  const size_t r = n % 3;
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  auto byte = [&](size_t i) -> unsigned { return i < n ? static_cast<unsigned char>(data[i]) : 0u; };
  for (size_t i = 0; i < n; i += 3) {
    const unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2);
    out += table[b0 >> 2];
    out += table[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += table[((b1 & 0x0F) << 2) | (b2 >> 6)];
    out += table[b2 & 0x3F];
  }
  if (r != 0) out[out.size() - 1] = '=';
  if (r == 1) out[out.size() - 2] = '=';
  return out;
}

std::u16string WideBase64Encode(const std::u16string& alphabet, const std::u16string& data) {
  return AnsiToWide(Base64Encode(WideToAnsi(alphabet), WideToUtf8(data)));
}

std::u16string ByteTextToWide(const std::string& bytes) {
  if (bytes.empty()) return std::u16string();
  if (IsUtf8Text(bytes)) return Utf8ToWide(bytes);
  return AnsiToWide(bytes);
}
