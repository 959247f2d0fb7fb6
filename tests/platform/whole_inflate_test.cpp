/*
 * Tests InflateWhole, a one-call zlib decoder, against streams made by the streaming compressor. A
 * complete stream must decode only when the output buffer has room for it. Cut-off, damaged or
 * wrongly checked data must fail, as must dictionary or smaller-window headers and input that is
 * not zlib at all, and every failure must report zero for in_used and out_size. Where
 * WholeInflateAvailable is false, each call must report kNotAvailable. Small and empty payloads
 * must decode, ending exactly where the packed stream ends.
 */
#include "platform/whole_inflate.h"

#include <gtest/gtest.h>

#include <string>

#include "pack/compression.h"
#include "pack/stream.h"
#include "support/test_support.h"

namespace {

// Packs through the streaming compressor at the default level, so each case decodes what the pack
// code itself writes.
std::string Packed(const std::string& bytes) {
  TMemoryStream source(bytes);
  TMemoryStream packed;
  CompressStream(source, packed, ZlibLevel(CompressionLevel::Default));
  return packed.Bytes();
}

// The stream with its two header bytes replaced (the check bits kept valid
// by the caller).
std::string WithHeader(std::string packed, unsigned char cmf, unsigned char flg) {
  packed[0] = static_cast<char>(cmf);
  packed[1] = static_cast<char>(flg);
  return packed;
}

// A cut-off stream is one failure or the other, never kDone.
constexpr auto kCutOff = static_cast<TWholeInflate>(-1);

TEST(WholeInflateTest, DecodesOnlyCompleteStreamsThatFit) {
  const std::string content = ExecutableLikeBytes(300000);
  const std::string packed = Packed(content);
  std::string damaged = packed;
  // XOR with 0x55 corrupts one byte in the middle of the compressed data.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  std::string bad_check = packed;
  // Flipping the low bit of the last byte changes only the trailing Adler-32 check value.
  bad_check.back() = static_cast<char>(bad_check.back() ^ 1);
  const struct {
    const char* name;
    std::string in;
    size_t capacity;
    TWholeInflate outcome;
  } cases[] = {
      {"whole stream", packed, content.size(), TWholeInflate::kDone},
      {"bytes after the stream", packed + "trailing", content.size() + 100, TWholeInflate::kDone},
      {"one byte short of room", packed, content.size() - 1, TWholeInflate::kDidNotFit},
      {"cut off in the data", packed.substr(0, packed.size() / 2), content.size(), kCutOff},
      {"cut off in the check value", packed.substr(0, packed.size() - 1), content.size(), kCutOff},
      {"damaged data", damaged, content.size(), TWholeInflate::kNotDecodable},
      {"wrong check value", bad_check, content.size(), TWholeInflate::kNotDecodable},
      // 0x78 0xBB: 32 KiB window, preset dictionary.
      {"dictionary header", WithHeader(packed, 0x78, 0xBB), content.size(),
       TWholeInflate::kNotDecodable},
      // 0x68 0x05: a 16 KiB window.
      {"smaller window", WithHeader(packed, 0x68, 0x05), content.size(),
       TWholeInflate::kNotDecodable},
      {"no zlib header", "not a zlib stream", content.size(), TWholeInflate::kNotDecodable},
      {"empty input", "", content.size(), TWholeInflate::kNotDecodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(c.capacity, '\0');
    // Both outputs start at 1, so a failing call must actually write zero rather than leave them
    // untouched.
    size_t in_used = 1, out_size = 1;
    const TWholeInflate outcome =
        InflateWhole(c.in.data(), c.in.size(), out.data(), out.size(), in_used, out_size);
    if (!WholeInflateAvailable()) {
      EXPECT_EQ(outcome, TWholeInflate::kNotAvailable);
      EXPECT_EQ(out_size, 0u);
      continue;
    }
    if (c.outcome == kCutOff) {
      EXPECT_TRUE(outcome == TWholeInflate::kNotDecodable || outcome == TWholeInflate::kDidNotFit);
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    if (outcome == TWholeInflate::kDone) {
      // Also holds for the trailing-bytes case, so the decoder must stop consuming at the stream's
      // end.
      EXPECT_EQ(in_used, packed.size());
      ASSERT_EQ(out_size, content.size());
      EXPECT_EQ(out.substr(0, out_size), content);
    } else {
      EXPECT_EQ(in_used, 0u);
      EXPECT_EQ(out_size, 0u);
    }
  }
}

// The stream's end is found where the streaming decoder finds it, however
// small the payload, and an empty payload is a stream too.
TEST(WholeInflateTest, SmallAndEmptyPayloads) {
  if (!WholeInflateAvailable()) GTEST_SKIP() << "no whole-buffer decoder on this system";
  for (const std::string& content : {std::string(), std::string("x"), std::string(5000, 'a')}) {
    const std::string packed = Packed(content);
    // One byte more than the content, so running out of room is never the outcome.
    std::string out(content.size() + 1, '\0');
    size_t in_used = 0, out_size = 0;
    ASSERT_EQ(InflateWhole(packed.data(), packed.size(), out.data(), out.size(), in_used, out_size),
              TWholeInflate::kDone)
        << content.size();
    EXPECT_EQ(in_used, packed.size());
    EXPECT_EQ(out.substr(0, out_size), content);
  }
}

}  // namespace
