// Constants of the wire format that the launcher and the server share.
// The formats themselves are described where they are built: the answer
// framing in net/response_reader.h, the packed stream in pack/compression.h,
// the string list in pack/compression.h, the header scrambling in
// net/post_server_request.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A packed stream whose unpacked size is above the threshold starts with the
// large-data marker.
inline constexpr int64_t kLargeDataThreshold = 5242880;
inline constexpr char kLargeDataMarker[] = "_LaRgEsIzE_";
inline constexpr int kLargeDataMarkerSize = sizeof(kLargeDataMarker) - 1;

// The header in front of a string list.
inline constexpr char kStringListHeader[] = "*VextTStringsToTStream 1.0*";
inline constexpr int kStringListHeaderSize = sizeof(kStringListHeader) - 1;

// Header-field scrambling: the key starts at kScrambleSeed; after each byte
// (as it stands scrambled) key = (key + byte) * kScrambleMultiplier +
// kScrambleIncrement, modulo 65536.
inline constexpr uint16_t kScrambleSeed = 0x5C1E;
inline constexpr uint16_t kScrambleMultiplier = 0x7F4D;
inline constexpr uint16_t kScrambleIncrement = 0xE17B;

inline constexpr uint16_t NextScrambleKey(uint16_t key, uint8_t scrambled_byte) {
  return static_cast<uint16_t>((key + scrambled_byte) * static_cast<unsigned>(kScrambleMultiplier) +
                               kScrambleIncrement);
}

// The markers behind an answer's length: a payload follows "KVSTART", an
// error text follows "KVERR".
inline constexpr std::string_view kAnswerStartMarker = "KVSTART";
inline constexpr std::string_view kAnswerErrorMarker = "KVERR";

// A byte text spelled once and available wide as well (for the system's
// fixed ASCII names, which the launcher handles as wide texts).
template <size_t N>
struct TAsciiName {
  char16_t wide[N] = {};
  char narrow[N] = {};
  constexpr TAsciiName(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) {
      narrow[i] = text[i];
      wide[i] = static_cast<char16_t>(text[i]);
    }
  }
};

// The object every command is posted to, and the login key every request
// carries unless the server is configured otherwise.
inline constexpr TAsciiName kObjectName("A001");
inline constexpr TAsciiName kLoginKey("pelkwarn");
