/*
 * Converts between the download's values and their text forms: zero-padded decimals and piece
 * keys, 64-bit file times as two decimal halves joined by "|", file extensions and names, and
 * comma-separated lists with quoted items. TextToFileTime reads what FileTimeToText writes.
 */
#include "sync/download_texts.h"

#include <algorithm>
#include <limits>

#include "base/decimal.h"
#include "base/utf.h"
#include "platform/native_path.h"

namespace {

// A signed 64-bit decimal, as its two's complement bits.
bool TextToInt64Bits(const std::u16string& text, uint64_t& bits) {
  int64_t value = 0;
  if (!ParseSignedDecimal(text, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max(), value)) {
    return false;
  }
  // The cast keeps the two's complement bits, so "-1" gives all ones; TextToFileTime then keeps
  // only the low 32 bits.
  bits = static_cast<uint64_t>(value);
  return true;
}

// Every character from U+0001 to the space separates items; NUL is not a blank here.
bool IsSeparatorBlank(char16_t c) { return c >= 1 && c <= u' '; }

}  // namespace

std::u16string ZeroPad(int32_t number, int width) {
  std::u16string text = DecimalText(number);
  const size_t wanted = width > 0 ? static_cast<size_t>(width) : 0;
  // A longer number is never clipped: width 3 on 12345 leaves "12345".
  if (text.size() < wanted) text.insert(0, wanted - text.size(), u'0');
  return text;
}

std::u16string PieceKey(int32_t offset, int32_t length) {
  // Both fields get 16 digits, so offset 0 and length 524288 give sixteen zeros, "-", then
  // "0000000000524288".
  return ZeroPad(offset, 16) + u"-" + ZeroPad(length, 16);
}

std::u16string FileTimeToText(uint64_t file_time) {
  return DecimalText(file_time & 0xFFFFFFFFu) + u"|" + DecimalText(file_time >> 32);
}

bool TextToFileTime(const std::u16string& text, uint64_t& file_time) {
  const size_t bar = text.find(u'|');
  if (bar == std::u16string::npos) return false;
  uint64_t low, high;
  if (!TextToInt64Bits(text.substr(0, bar), low) || !TextToInt64Bits(text.substr(bar + 1), high))
    return false;
  // Each half is masked to 32 bits, so a half given as "-1" reads as 0xFFFFFFFF.
  file_time = ((high & 0xFFFFFFFFu) << 32) | (low & 0xFFFFFFFFu);
  return true;
}

bool TextToInt32(const std::u16string& text, int32_t& number) {
  return ParseDecimalInt32(text, number);
}

std::u16string ChangeFileExtension(const std::u16string& path, const std::u16string& ext) {
  std::u16string suffix = ext;
  if (!suffix.empty() && suffix[0] != u'.') suffix.insert(suffix.begin(), u'.');
  const size_t slash = LastPathSeparator(path);
  const size_t dot = path.rfind(u'.');
  // A dot before the last separator belongs to a folder, so "a.b/c" gets the suffix appended
  // instead of being cut at "a".
  const bool has_ext =
      dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash);
  return (has_ext ? path.substr(0, dot) : path) + suffix;
}

std::u16string FileNameOf(const std::u16string& path) {
  const size_t slash = LastPathSeparator(path);
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::vector<std::u16string> SplitCommaText(const std::u16string& text) {
  std::vector<std::u16string> items;
  size_t i = 0;
  // With no NUL, find gives npos and the whole text is used.
  const size_t n = std::min(text.size(), text.find(u'\0'));  // the text ends at a NUL
  while (i < n && IsSeparatorBlank(text[i])) ++i;
  while (i < n) {
    std::u16string item;
    // Inside quotes a doubled quote yields one quote; an unclosed quote runs to the end.
    if (text[i] == u'"') {
      ++i;
      while (i < n) {
        if (text[i] == u'"') {
          if (i + 1 < n && text[i + 1] == u'"') {
            item += u'"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      const size_t start = i;
      while (i < n && !IsSeparatorBlank(text[i]) && text[i] != u',') ++i;
      item = text.substr(start, i - start);
    }
    items.push_back(std::move(item));
    while (i < n && IsSeparatorBlank(text[i])) ++i;
    if (i < n && text[i] == u',') {
      if (i + 1 == n) items.emplace_back();  // a trailing comma ends with an empty item
      do {
        ++i;
      } while (i < n && IsSeparatorBlank(text[i]));
    }
  }
  return items;
}
