/*
 * Converts between UTF-16 and UTF-8 with no code page. Utf8SequenceLength is the single validator
 * that IsUtf8Text and Utf8ToWide share. EscapeControls works on UTF-16, and its UTF-8 form decodes
 * first and re-encodes after, so malformed input reaches the result as U+FFFD.
 */
#include "base/utf.h"

#include <cstdint>

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // A surrogate pair joins into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. That value is then written as the four bytes F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// Length of the well-formed sequence starting at i, or 0 when malformed.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned lead = at(i);
  const size_t left = s.size() - i;
  if (lead < 0x80) return 1;
  // The narrowed second-byte ranges for E0, F0 and F4 reject overlong forms and values above
  // U+10FFFF. Every "left >=" test also keeps reads inside the text.
  if (in(lead, 0xC2, 0xDF)) return left >= 2 && in(at(i + 1), 0x80, 0xBF) ? 2 : 0;
  if (lead == 0xE0)
    return left >= 3 && in(at(i + 1), 0xA0, 0xBF) && in(at(i + 2), 0x80, 0xBF) ? 3 : 0;
  if (in(lead, 0xE1, 0xEF))
    return left >= 3 && in(at(i + 1), 0x80, 0xBF) && in(at(i + 2), 0x80, 0xBF) ? 3 : 0;
  if (lead == 0xF0)
    return left >= 4 && in(at(i + 1), 0x90, 0xBF) && in(at(i + 2), 0x80, 0xBF) &&
                   in(at(i + 3), 0x80, 0xBF)
               ? 4
               : 0;
  if (in(lead, 0xF1, 0xF3))
    return left >= 4 && in(at(i + 1), 0x80, 0xBF) && in(at(i + 2), 0x80, 0xBF) &&
                   in(at(i + 3), 0x80, 0xBF)
               ? 4
               : 0;
  if (lead == 0xF4)
    return left >= 4 && in(at(i + 1), 0x80, 0x8F) && in(at(i + 2), 0x80, 0xBF) &&
                   in(at(i + 3), 0x80, 0xBF)
               ? 4
               : 0;
  return 0;
}

}  // namespace

bool IsUtf8Text(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  // Text that is pure ASCII or empty counts as not UTF-8.
  if (i == bytes.size()) return false;  // ASCII (or empty)
  while (i < bytes.size()) {
    const size_t len = Utf8SequenceLength(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::u16string Utf8ToWide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = Utf8SequenceLength(s, i);
    const unsigned b0 = static_cast<unsigned char>(s[i]);
    // The continuation bytes' six bits each.
    auto low = [&](size_t at) -> uint32_t { return static_cast<unsigned char>(s[at]) & 0x3Fu; };
    uint32_t c;
    // Each malformed byte becomes one U+FFFD, and decoding resumes at the next byte.
    if (len == 0) {
      out += u'\uFFFD';
      ++i;
      continue;
    } else if (len == 1) {
      c = b0;
    } else if (len == 2) {
      // C3 A9 decodes as (0x03 << 6) | 0x29 = 0xE9.
      c = ((b0 & 0x1F) << 6) | low(i + 1);
    } else if (len == 3) {
      c = ((b0 & 0x0F) << 12) | (low(i + 1) << 6) | low(i + 2);
    } else {
      c = ((b0 & 0x07) << 18) | (low(i + 1) << 12) | (low(i + 2) << 6) | low(i + 3);
    }
    i += len;
    // Code points beyond 16 bits are split back into a high and a low surrogate.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string AsciiToWide(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

namespace {

bool MustEscape(char16_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::u16string EscapeControls(std::u16string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (!MustEscape(c)) {
      out += c;
      continue;
    }
    out += c < 0x100 ? u"\\x" : u"\\u";
    for (int shift = c < 0x100 ? 4 : 12; shift >= 0; shift -= 4)
      out += static_cast<char16_t>(kHex[(c >> shift) & 0xf]);
  }
  return out;
}

std::string EscapeControls(std::string_view utf8) {
  return WideToUtf8(EscapeControls(std::u16string_view(Utf8ToWide(utf8))));
}
