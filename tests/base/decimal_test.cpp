/*
 * Tests the decimal parsers for whole text, signed ranges, int32 and a leading prefix. Each case
 * is run through both the byte and the UTF-16 overloads, which must agree in result and output. A
 * sentinel shows that the output is written only on success.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The same text read as bytes and as UTF-16 must give the same answer.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Only ASCII digits are accepted, with no sign, space, base prefix or point. max is inclusive, so
// max 0 admits only "0". Leading zeros are allowed beyond 20 characters, since only the value is
// bounded. One past 2^64-1 fails instead of wrapping.
TEST(DecimalTest, UnsignedWholeText) {
  const struct {
    std::string text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"7", 10, true, 7},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"007", 10, true, 7},
      {"65535", 65535, true, 65535},
      {"65536", 65535, false, 0},
      {"18446744073709551615", kU64Max, true, kU64Max},
      {"18446744073709551616", kU64Max, false, 0},
      {"99999999999999999999", kU64Max, false, 0},
      {"000000000000000000000000001", kU64Max, true, 1},
      {"5", 0, false, 0},
      {"0", 0, true, 0},
      {"", kU64Max, false, 0},
      {"+1", kU64Max, false, 0},
      {"-1", kU64Max, false, 0},
      {" 1", kU64Max, false, 0},
      {"1 ", kU64Max, false, 0},
      {"12a", kU64Max, false, 0},
      {"0x10", kU64Max, false, 0},
      {"1.0", kU64Max, false, 0},
      {std::string("1\0"
                   "2",
                   3),
       kU64Max, false, 0},
  };
  for (const auto& c : cases) {
    // 12345 never appears as an expected value, so seeing it proves the parser left the output
    // untouched.
    uint64_t narrow = 12345;
    uint64_t wide = 12345;
    EXPECT_EQ(ParseUnsignedDecimal(c.text, c.max, narrow), c.ok) << c.text;
    EXPECT_EQ(ParseUnsignedDecimal(Wide(c.text), c.max, wide), c.ok) << c.text;
    // On failure the value is left as it was.
    EXPECT_EQ(narrow, c.ok ? c.value : 12345u) << c.text;
    EXPECT_EQ(wide, narrow) << c.text;
  }
}

// One optional '+' or '-' is allowed, and min and max are both inclusive. "-0" passes even with
// min 0, since its value is 0. "-9223372036854775808" must pass although its magnitude, 2^63,
// exceeds int64 max. With min above max, as in 5 and 4, every text fails.
TEST(DecimalTest, SignedWholeText) {
  const struct {
    std::string text;
    int64_t min;
    int64_t max;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", -5, 5, true, 0},
      {"-0", -5, 5, true, 0},
      {"+0", -5, 5, true, 0},
      {"+5", -5, 5, true, 5},
      {"-5", -5, 5, true, -5},
      {"6", -5, 5, false, 0},
      {"-6", -5, 5, false, 0},
      {"-1", 0, 5, false, 0},
      {"-0", 0, 5, true, 0},
      {"3", 4, 9, false, 0},
      {"-3", -9, -4, false, 0},
      {"-4", -9, -4, true, -4},
      {"9223372036854775807", kI64Min, kI64Max, true, kI64Max},
      {"9223372036854775808", kI64Min, kI64Max, false, 0},
      {"-9223372036854775808", kI64Min, kI64Max, true, kI64Min},
      {"-9223372036854775809", kI64Min, kI64Max, false, 0},
      {"-18446744073709551616", kI64Min, kI64Max, false, 0},
      {"", kI64Min, kI64Max, false, 0},
      {"-", kI64Min, kI64Max, false, 0},
      {"+", kI64Min, kI64Max, false, 0},
      {"--1", kI64Min, kI64Max, false, 0},
      {"+-1", kI64Min, kI64Max, false, 0},
      {"1-", kI64Min, kI64Max, false, 0},
      {"- 1", kI64Min, kI64Max, false, 0},
      {"12 ", kI64Min, kI64Max, false, 0},
      {"1", 5, 4, false, 0},
  };
  for (const auto& c : cases) {
    int64_t narrow = 12345;
    int64_t wide = 12345;
    EXPECT_EQ(ParseSignedDecimal(c.text, c.min, c.max, narrow), c.ok) << c.text;
    EXPECT_EQ(ParseSignedDecimal(Wide(c.text), c.min, c.max, wide), c.ok) << c.text;
    EXPECT_EQ(narrow, c.ok ? c.value : 12345) << c.text;
    EXPECT_EQ(wide, narrow) << c.text;
  }
}

// Same rules as the signed parser, bounded to the int32 range; 77 is the untouched sentinel.
TEST(DecimalTest, Int32Range) {
  const struct {
    std::string text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"2147483647", true, std::numeric_limits<int32_t>::max()},
      {"+2147483647", true, std::numeric_limits<int32_t>::max()},
      {"2147483648", false, 0},
      {"-2147483648", true, std::numeric_limits<int32_t>::min()},
      {"-2147483649", false, 0},
      // Would wrap to 1 in 32 bits.
      {"4294967297", false, 0},
      {"80", true, 80},
      {"", false, 0},
      {"8o", false, 0},
  };
  for (const auto& c : cases) {
    int32_t narrow = 77;
    int32_t wide = 77;
    EXPECT_EQ(ParseDecimalInt32(c.text, narrow), c.ok) << c.text;
    EXPECT_EQ(ParseDecimalInt32(Wide(c.text), wide), c.ok) << c.text;
    EXPECT_EQ(narrow, c.ok ? c.value : 77) << c.text;
    EXPECT_EQ(wide, narrow) << c.text;
  }
}

// The return is the count of digits consumed, with 0 meaning failure. "0x1F" consumes only the "0"
// and yields 0. "1000 OK" with max 999 returns 0 rather than stopping early at "100".
TEST(DecimalTest, PrefixLeavesTheRestToTheCaller) {
  const struct {
    std::string text;
    uint64_t max;
    size_t used;
    uint64_t value;
  } cases[] = {
      {"200 OK", 999, 3, 200},
      {"1234 5", kU64Max, 4, 1234},
      {"42", kU64Max, 2, 42},
      {"0x1F", kU64Max, 1, 0},
      {" 1", kU64Max, 0, 0},
      {"-1", kU64Max, 0, 0},
      {"", kU64Max, 0, 0},
      {"1000 OK", 999, 0, 0},
      {"184467440737095516160 S", kU64Max, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t narrow = 5;
    uint64_t wide = 5;
    EXPECT_EQ(ParseDecimalPrefix(c.text, c.max, narrow), c.used) << c.text;
    EXPECT_EQ(ParseDecimalPrefix(Wide(c.text), c.max, wide), c.used) << c.text;
    // A return of 0 must leave the output alone.
    EXPECT_EQ(narrow, c.used > 0 ? c.value : 5u) << c.text;
    EXPECT_EQ(wide, narrow) << c.text;
  }
}

// Characters that count as digits outside ASCII are still rejected, as is a value that only lands
// on '1' after truncation to 8 bits.
TEST(DecimalTest, DigitsOutsideAsciiAreNotDigits) {
  uint64_t value = 0;
  // FULLWIDTH DIGIT ONE, ARABIC-INDIC DIGIT ONE, and '0' + 0x100.
  for (const char16_t* text : {u"\uFF11", u"\u0661", u"1\u0130"}) {
    EXPECT_FALSE(ParseUnsignedDecimal(text, kU64Max, value));
  }
  // The byte overload also rejects a multi-byte sequence rather than reading it as a digit.
  EXPECT_FALSE(ParseUnsignedDecimal("\xEF\xBC\x91", kU64Max, value));
}

}  // namespace
