// Decimal integers read from text: the one reader of decimal numbers in the
// system (the parameter string, the server's answers, option values, numbers
// the operating system writes). ASCII digits '0'..'9' only, no locale, no
// blanks, no exceptions; the value is checked against the range before it
// can overflow. Any thread.
//
//   ParseUnsignedDecimal  digits only, the whole text, value <= max
//   ParseSignedDecimal    an optional '+' or '-', then digits, the whole
//                         text, min <= value <= max ("-0" is 0)
//   ParseDecimalInt32     ParseSignedDecimal over the 32-bit signed range
//   ParseDecimalPrefix    the digits at the start of the text, the rest left
//                         to the caller
//
// Leading zeros are allowed. On failure (empty text, a sign where none is
// allowed, a character that is not a digit, a value out of range) the
// functions return false (ParseDecimalPrefix 0) and leave value unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

bool ParseUnsignedDecimal(std::string_view text, uint64_t max, uint64_t& value);
bool ParseUnsignedDecimal(std::u16string_view text, uint64_t max, uint64_t& value);

bool ParseSignedDecimal(std::string_view text, int64_t min, int64_t max, int64_t& value);
bool ParseSignedDecimal(std::u16string_view text, int64_t min, int64_t max, int64_t& value);

bool ParseDecimalInt32(std::string_view text, int32_t& value);
bool ParseDecimalInt32(std::u16string_view text, int32_t& value);

// The number of digits read from the start of text (at least one), or 0 when
// the text does not start with a digit or its digits exceed max.
size_t ParseDecimalPrefix(std::string_view text, uint64_t max, uint64_t& value);
size_t ParseDecimalPrefix(std::u16string_view text, uint64_t max, uint64_t& value);
