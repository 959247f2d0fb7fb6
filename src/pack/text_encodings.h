// Text conversions between wide texts (UTF-16, what the user interface,
// paths and entry names use) and byte texts (std::string, any byte value,
// counted), and Base64 with a caller-chosen alphabet.
//
// Base64 output: for data of n bytes, 4 * ceil(n / 3) bytes. Each 6-bit
// value v is written as byte v of the effective alphabet: the given
// alphabet, extended by AlphabetFiller while shorter than 64 bytes, then cut
// to 64 bytes. The pad character is always "=". With StandardBase64Alphabet
// the output is RFC 4648 (section 4) Base64 without line breaks.
//
// None of these functions throws; all may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/utf.h"

extern const std::string StandardBase64Alphabet;
extern const std::string WireAlphabet;
extern const std::string AlphabetFiller;

std::string Base64Encode(const std::string& alphabet, const std::string& data);

// The alphabet goes to bytes through the ANSI code page, the data through
// UTF-8; the result comes back through the ANSI code page.
std::u16string WideBase64Encode(const std::u16string& alphabet, const std::u16string& data);

// Reads the RFC 4648 Base64 that Base64Encode writes with
// StandardBase64Alphabet, strictly: no blanks or line breaks, "=" padding to
// a multiple of 4 characters, unused bits zero, so that every byte sequence
// has exactly one text. False (data untouched) for anything else.
bool StandardBase64Decode(std::string_view text, std::string& data);

// Well-formed UTF-8 (IsUtf8Text, base/utf.h) is decoded as UTF-8; pure
// ASCII and anything else go through the ANSI code page (code page 950).
std::u16string ByteTextToWide(const std::string& bytes);
