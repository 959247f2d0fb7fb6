/*
 * Parses decimal integers for narrow and UTF-16 text through shared templates. Prefix reads digits
 * and rejects any value above max before it can overflow. Unsigned requires that every character
 * be a digit. Signed strips one sign, bounds the magnitude by the range side that sign selects,
 * and then applies min and max to the signed value.
 */
#include "base/decimal.h"

#include <limits>

namespace {

template <typename Char>
bool IsDigit(Char c) {
  return c >= Char{'0'} && c <= Char{'9'};
}

template <typename Char>
size_t Prefix(std::basic_string_view<Char> text, uint64_t max, uint64_t& value) {
  uint64_t number = 0;
  size_t at = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    const auto digit = static_cast<uint64_t>(text[at] - Char{'0'});
    // The digit > max test keeps max - digit from wrapping. With max 255 and text "256": after
    // "25", (255-6)/10 = 24 < 25, so the result is 0. The text "255" passes because 25 > 25 is
    // false.
    if (digit > max || number > (max - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  // On an overflow or a non-digit start, value stays untouched.
  if (at > 0) value = number;
  return at;
}

template <typename Char>
bool Unsigned(std::basic_string_view<Char> text, uint64_t max, uint64_t& value) {
  uint64_t number = 0;
  if (text.empty() || Prefix(text, max, number) != text.size()) return false;
  value = number;
  return true;
}

template <typename Char>
bool Signed(std::basic_string_view<Char> text, int64_t min, int64_t max, int64_t& value) {
  if (min > max) return false;
  const bool negative = !text.empty() && text[0] == Char{'-'};
  if (!text.empty() && (text[0] == Char{'-'} || text[0] == Char{'+'})) text.remove_prefix(1);
  // The magnitude's limit on the chosen side; 0 when that side is empty.
  uint64_t limit = 0;
  // Negation is done in uint64_t, so INT64_MIN gives a limit of 2^63 without overflow. When a side
  // of the range is empty, its limit of 0 still admits "-0" or "0", and the final check decides.
  if (negative && min < 0) limit = uint64_t{0} - static_cast<uint64_t>(min);
  if (!negative && max > 0) limit = static_cast<uint64_t>(max);
  uint64_t magnitude = 0;
  if (!Unsigned(text, limit, magnitude)) return false;
  const int64_t number =
      negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  // Catches ranges that exclude zero: with min -5, max -2 and text "-1", the magnitude passes its
  // limit of 5, but -1 > -2 fails.
  if (number < min || number > max) return false;
  value = number;
  return true;
}

template <typename Char>
bool Int32(std::basic_string_view<Char> text, int32_t& value) {
  int64_t number = 0;
  if (!Signed(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
              number)) {
    return false;
  }
  value = static_cast<int32_t>(number);
  return true;
}

}  // namespace

bool ParseUnsignedDecimal(std::string_view text, uint64_t max, uint64_t& value) {
  return Unsigned(text, max, value);
}
bool ParseUnsignedDecimal(std::u16string_view text, uint64_t max, uint64_t& value) {
  return Unsigned(text, max, value);
}

bool ParseSignedDecimal(std::string_view text, int64_t min, int64_t max, int64_t& value) {
  return Signed(text, min, max, value);
}
bool ParseSignedDecimal(std::u16string_view text, int64_t min, int64_t max, int64_t& value) {
  return Signed(text, min, max, value);
}

bool ParseDecimalInt32(std::string_view text, int32_t& value) { return Int32(text, value); }
bool ParseDecimalInt32(std::u16string_view text, int32_t& value) { return Int32(text, value); }

size_t ParseDecimalPrefix(std::string_view text, uint64_t max, uint64_t& value) {
  return Prefix(text, max, value);
}
size_t ParseDecimalPrefix(std::u16string_view text, uint64_t max, uint64_t& value) {
  return Prefix(text, max, value);
}
