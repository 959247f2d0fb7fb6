// Conversion between wide texts (UTF-16: the user interface, paths, entry
// names) and UTF-8 bytes. No code page is involved at this floor; texts in
// the ANSI code page go through pack/text_encodings.h.
//
// None of these functions throws; all may be called from any thread.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

// UTF-8 without byte-order mark or terminator. An unpaired surrogate is
// written as U+FFFD.
std::string WideToUtf8(const std::u16string& text);

// Well-formed UTF-8 sequences, by lead byte:
//   lead 00-7F: alone          C2-DF: 80-BF
//   E0: A0-BF 80-BF            E1-EF: 80-BF 80-BF (ED not restricted)
//   F0: 90-BF 80-BF 80-BF      F1-F3: 80-BF x3     F4: 80-8F 80-BF 80-BF
//   80-C1, F5-FF: invalid lead
//
// True when the bytes hold at least one byte of 0x80 or above and split into
// well-formed sequences by the table above.
bool IsUtf8Text(const std::string& bytes);

// Plain UTF-8 decoding (malformed sequences become U+FFFD).
std::u16string Utf8ToWide(std::string_view bytes);

// The text with every character that could steer a terminal, a log or the
// direction of a line written as an escape, so that a text from a server or
// a file shows as data: the C0 controls (tab and line ends included), DEL
// and the C1 controls as "\x1b", the line and paragraph separators
// (U+2028, U+2029) and the bidirectional embeddings, overrides and isolates
// (U+202A-202E, U+2066-2069) as "\u2028". Everything else, "\" included,
// stays as it is. The UTF-8 form decodes first (malformed bytes become
// U+FFFD).
std::u16string EscapeControls(std::u16string_view text);
std::string EscapeControls(std::string_view utf8);

// Widens a plain ASCII literal; for the system's fixed keys and markers.
std::u16string AsciiToWide(std::string_view ascii);

// An integer as decimal digits (with "-" when negative), for texts shown
// to the user.
template <std::integral T>
std::u16string DecimalText(T value) {
  return AsciiToWide(std::to_string(value));
}
