#include "sync/reference_digests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/file_stream.h"
#include "support/test_support.h"

namespace {

// MD5 of "abc" and of "message digest", the digest the server compares with
// the text it computes itself: 32 upper-case hex digits.
constexpr char kAbc[] = "900150983CD24FB0D6963F7D28E17F72";
constexpr char kMessageDigest[] = "F96B697D7CB7938D525A2F31AAF161D0";

TEST(ReferenceDigestsTest, PiecesAreUpperCaseHexAndEmptyPastTheEnd) {
  TTempDir dir;
  WriteFileBytes(dir.File("f"), "abcmessage digest");
  TFileStream file = TFileStream::OpenRead(dir.WFile("f"));

  const TPieceDigest first = DigestPiece(file, 0, 3);
  EXPECT_EQ(first.length, 3);
  EXPECT_EQ(first.hex, kAbc);
  // A piece size beyond the end: the short rest of the file.
  const TPieceDigest rest = DigestPiece(file, 3, 1000);
  EXPECT_EQ(rest.length, 14);
  EXPECT_EQ(rest.hex, kMessageDigest);
  const TPieceDigest past = DigestPiece(file, 17, 3);
  EXPECT_EQ(past.length, 0);
  EXPECT_EQ(past.hex, "");
}

TEST(ReferenceDigestsTest, HelpersGiveTheSameDigestsInPieceOrder) {
  TTempDir dir;
  WriteFileBytes(dir.File("f"), "abcabcab");
  TReferenceDigests digests(dir.WFile("f"), 3, 2);
  ASSERT_EQ(digests.Size(), 8);
  ASSERT_EQ(digests.Count(), 3);
  TPieceDigest digest;
  for (int64_t index = 0; index < 2; ++index) {
    ASSERT_EQ(digests.WaitUntilDone(index, digest), TReferenceDigests::TReady::kDone) << index;
    EXPECT_EQ(digest.length, 3);
    EXPECT_EQ(digest.hex, kAbc);
  }
  ASSERT_TRUE(digests.WaitFor(2, std::chrono::minutes(1), digest));
  EXPECT_EQ(digest.length, 2);
  EXPECT_EQ(digest.hex, "187EF4436122D1CC2F40DC2B92F0EBA0");  // MD5 of "ab"
}

}  // namespace
