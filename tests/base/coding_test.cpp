/*
 * Checks 32-bit little-endian encoding three ways: appending to a string, writing into a 4-byte
 * buffer, and decoding back. It also checks the fixed sizes, names and key-step function of the
 * wire format.
 */
#include "base/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/wire_format.h"

namespace {

TEST(Fixed32Test, LowestByteFirstBothWays) {
  const struct {
    uint32_t value;
    std::string bytes;
  } cases[] = {
      {0u, std::string("\x00\x00\x00\x00", 4)},
      {1u, std::string("\x01\x00\x00\x00", 4)},
      {0x12345678u, std::string("\x78\x56\x34\x12", 4)},
      {0x80000000u, std::string("\x00\x00\x00\x80", 4)},
      {0xFFFFFFFFu, std::string("\xFF\xFF\xFF\xFF", 4)},
  };
  for (const auto& c : cases) {
    // The "head" prefix shows PutFixed32 appends after existing bytes rather than overwriting
    // them.
    std::string appended = "head";
    PutFixed32(&appended, c.value);
    EXPECT_EQ(appended, "head" + c.bytes) << c.value;
    char encoded[4];
    EncodeFixed32(encoded, c.value);
    EXPECT_EQ(std::string(encoded, 4), c.bytes) << c.value;
    EXPECT_EQ(DecodeFixed32(c.bytes.data()), c.value) << c.value;
  }
  // A negative count as the formats carry it: the two's complement bytes.
  EXPECT_EQ(static_cast<int32_t>(DecodeFixed32("\xFF\xFF\xFF\xFF")), -1);
}

TEST(WireFormatTest, SizesMatchTheTextsAndNamesReadTheSameBothWays) {
  EXPECT_EQ(kLargeDataMarkerSize, 11);
  // Only the constants are pinned here; their derivation is not checked.
  EXPECT_EQ(kStringListHeaderSize, 27);
  EXPECT_EQ(std::u16string(kObjectName.wide), u"A001");
  EXPECT_EQ(std::string(kObjectName.narrow), "A001");
  EXPECT_EQ(std::u16string(kLoginKey.wide), u"pelkwarn");
  EXPECT_EQ(std::string(kLoginKey.narrow), "pelkwarn");
  // The scrambling key sequence: seed, then (key + byte) * 0x7F4D + 0xE17B.
  EXPECT_EQ(NextScrambleKey(kScrambleSeed, 0), static_cast<uint16_t>(0x5C1Eu * 0x7F4Du + 0xE17Bu));
  // 0xFFFF + 1 is 0x10000, which is 0 once kept to 16 bits. Only the added 0xE17B remains.
  EXPECT_EQ(NextScrambleKey(0xFFFF, 1), 0xE17B);
}

}  // namespace
