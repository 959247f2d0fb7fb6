// The signature file and the publisher key text: strict Base64, the layout
// read back exactly as written, every damaged form refused with the line
// that is wrong, and signatures that hold only for their key and text.
#include "pack/signature_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pack/text_encodings.h"
#include "platform/publisher_crypto.h"

namespace {

// Each case starts from the "untouched" sentinel, so a refused text must leave the output exactly
// as it was, while an accepted one replaces it. "Zh==" is refused because Z=25 and h=33 give the
// bits 011001 100001: the first eight make 'f', and the last four, 0001, are not zero. "+/+/"
// decodes as 62,63,62,63, which gives the bits 11111011 11111111 10111111, so the bytes are fb ff
// bf.
TEST(StandardBase64DecodeTest, ReadsCanonicalTextsOnly) {
  const struct {
    const char* text;
    bool ok;
    std::string data;
  } cases[] = {
      {"", true, ""},          {"Zg==", true, "f"},          {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},   {"Zm9vYmFy", true, "foobar"}, {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg=", false, ""},       // not a multiple of 4
      {"Zh==", false, ""},      // unused bits not zero
      {"Zm9=", false, ""},      // unused bits not zero
      {"Zg==Zg==", false, ""},  // padding inside
      {"Z===", false, ""},     {"Zm9v\n", false, ""},        {"Zm 9", false, ""},
      {"Zm-_", false, ""},  // the URL alphabet
  };
  for (const auto& c : cases) {
    std::string data = "untouched";
    EXPECT_EQ(StandardBase64Decode(c.text, data), c.ok) << c.text;
    EXPECT_EQ(data, c.ok ? c.data : "untouched") << c.text;
  }
  // All 256 byte values, so every value passes through the encoder and the decoder at least once.
  const std::string all = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
  }();
  // Suffix lengths 256 down to 251 leave remainders 1, 0, 2, 1, 0, 2 modulo 3, so the round trip
  // covers two pad characters, none and one.
  for (size_t n = 0; n <= 5; ++n) {
    std::string back;
    ASSERT_TRUE(StandardBase64Decode(Base64Encode(StandardBase64Alphabet, all.substr(n)), back));
    EXPECT_EQ(back, all.substr(n));
  }
}

// The numbers of the signature file: no sign, blanks or leading zeros.
TEST(ReadUnsignedDecimalTest, PlainDigitsWithinTheLimit) {
  // The limit is inclusive. UINT64_MAX and INT64_MAX are accepted at their own limit, and one more
  // is refused. "0" is the only number that may begin with a zero.
  const struct {
    const char* text;
    uint64_t limit;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", UINT64_MAX, true, 0},
      {"42", UINT64_MAX, true, 42},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"9223372036854775807", INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MAX, false, 0},
      {"00", UINT64_MAX, false, 0},
      {"042", UINT64_MAX, false, 0},
      {"", UINT64_MAX, false, 0},
      {"+1", UINT64_MAX, false, 0},
      {"1 ", UINT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    // The value 7 is a sentinel: a refused text must not write the output at all.
    uint64_t value = 7;
    EXPECT_EQ(ReadUnsignedDecimal(c.text, c.limit, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 7u) << c.text;
  }
}

TEST(PublisherKeyTextTest, ThirtyTwoBytesOfBase64) {
  const std::string raw(32, '\x7f');
  // 32 bytes are ten full groups of three plus two bytes, which makes 11 groups of four
  // characters, 44 in all, with one '='.
  const std::string text = EncodePublisherKey(raw);
  EXPECT_EQ(text.size(), 44u);
  std::string back, error;
  ASSERT_TRUE(DecodePublisherKey(text, back, &error)) << error;
  EXPECT_EQ(back, raw);

  // Each refusal is compared against the whole error text. Base64 that decodes cleanly but has the
  // wrong length gets the byte-count message, and "" counts as 0 bytes, not as bad Base64. A
  // trailing line feed, or a cut to 43 characters, gets the Base64 message instead.
  const struct {
    std::string text;
    const char* error;
  } refused[] = {
      {EncodePublisherKey(std::string(31, 'k')),
       "the public key text holds 31 bytes; an Ed25519 public key is 32 bytes"},
      {EncodePublisherKey(std::string(33, 'k')),
       "the public key text holds 33 bytes; an Ed25519 public key is 32 bytes"},
      {"", "the public key text holds 0 bytes; an Ed25519 public key is 32 bytes"},
      {text + "\n", "the public key text is not standard Base64"},
      {text.substr(0, 43), "the public key text is not standard Base64"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(DecodePublisherKey(c.text, back, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Each test gets a fresh Ed25519 key and a record signed with it. text_ is that record formatted
// as a file.
class SignatureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(GenerateEd25519Key(pem_, public_key_, &error)) << error;
    // The three content fields are set before signing. The tests below change each one afterwards
    // and expect the check to fail, so they are all signed.
    signature_.Size = 1048576;
    signature_.Sha256Hex = LowerHex(Sha256("content"));
    signature_.Sequence = 1765550000;
    ASSERT_TRUE(SignSignatureFile(pem_, signature_, &error)) << error;
    // The record is formatted only after signing, so text_ includes the key-id and signature
    // lines.
    text_ = FormatSignatureFile(signature_);
  }
  // text_ with the first occurrence of from replaced by to.
  std::string With(const std::string& from, const std::string& to) const {
    std::string t = text_;
    // A pattern that is not found is recorded as a test failure, and text_ is then returned
    // unchanged.
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  }

  std::string pem_, public_key_, text_;
  TSignatureFile signature_;
};

TEST_F(SignatureFileTest, LayoutReadsBackAndVerifies) {
  // The lines come in a fixed order. The signature line holds 88 Base64 characters, which is a
  // 64-byte signature in 22 groups, plus the final line feed.
  const std::string expected_start = "corvaneboot-signature 1\nsize 1048576\nsha256 " +
                                     signature_.Sha256Hex + "\nsequence 1765550000\nkey-id " +
                                     PublisherKeyId(public_key_) + "\nsignature ";
  EXPECT_EQ(text_.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(text_.size(), expected_start.size() + 88 + 1);
  // The key id is the first 16 hex characters, 8 bytes, of the SHA-256 of the raw public key.
  EXPECT_EQ(PublisherKeyId(public_key_), LowerHex(Sha256(public_key_)).substr(0, 16));

  TSignatureFile read;
  std::string error;
  ASSERT_TRUE(ParseSignatureFile(text_, read, &error)) << error;
  EXPECT_EQ(read.Size, signature_.Size);
  EXPECT_EQ(read.Sha256Hex, signature_.Sha256Hex);
  EXPECT_EQ(read.Sequence, signature_.Sequence);
  EXPECT_EQ(read.KeyId, signature_.KeyId);
  EXPECT_EQ(read.Signature, signature_.Signature);
  // Formatting the parsed record gives back text_ byte for byte, so each record has a single
  // textual form.
  EXPECT_EQ(FormatSignatureFile(read), text_);
  EXPECT_EQ(CheckSignature(read, public_key_), TSignatureCheck::kValid);
}

TEST_F(SignatureFileTest, EveryFieldIsCoveredByTheSignature) {
  TSignatureFile changed = signature_;
  changed.Size += 1;
  EXPECT_EQ(CheckSignature(changed, public_key_), TSignatureCheck::kBadSignature);
  changed = signature_;
  // Changes the first digest character to a different lowercase hex digit, so only the signature
  // can catch it.
  changed.Sha256Hex[0] = changed.Sha256Hex[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(CheckSignature(changed, public_key_), TSignatureCheck::kBadSignature);
  changed = signature_;
  changed.Sequence -= 1;
  EXPECT_EQ(CheckSignature(changed, public_key_), TSignatureCheck::kBadSignature);

  std::string other_pem, other_key, error;
  ASSERT_TRUE(GenerateEd25519Key(other_pem, other_key, &error));
  // A key whose id does not match is reported as kOtherKey, which is kept apart from
  // kBadSignature.
  EXPECT_EQ(CheckSignature(signature_, other_key), TSignatureCheck::kOtherKey);
  // A forger who writes the right key id still needs the right key.
  TSignatureFile forged = signature_;
  ASSERT_TRUE(SignSignatureFile(other_pem, forged, &error));
  // The key id is overwritten after signing, so it names public_key_ while the signature comes
  // from the other key. The check still reports kBadSignature.
  forged.KeyId = signature_.KeyId;
  EXPECT_EQ(CheckSignature(forged, public_key_), TSignatureCheck::kBadSignature);
}

// Each damaged text must be refused with an error that holds error_part, and read.Sequence must
// keep its sentinel 99. This holds even when the lines before the damage were valid, so the parser
// writes the record only after the whole text is accepted.
TEST_F(SignatureFileTest, RefusesDamagedFilesNamingTheLine) {
  const struct {
    const char* what;
    std::string text;
    const char* error_part;
  } cases[] = {
      {"empty", "", "ends before line 1"},
      {"truncated in line 4", text_.substr(0, text_.find("sequence") + 5), "ends before line 4"},
      {"no final line feed", text_.substr(0, text_.size() - 1), "ends before line 6"},
      {"not a signature file", std::string("MZ\x90\0\n", 5), "line 1 is not"},
      {"another version", With("signature 1", "signature 2"), "unknown signature file version"},
      {"carriage returns", With("size 1048576\n", "size 1048576\r\n"), "line 2: the size"},
      {"leading zero", With("size 1048576", "size 01048576"), "line 2: the size"},
      {"negative size", With("size 1048576", "size -1"), "line 2: the size"},
      {"size too large", With("size 1048576", "size 9223372036854775808"), "line 2: the size"},
      {"uppercase digest",
       With(signature_.Sha256Hex,
            [&] {
              // Uppercase hex digits are refused, so the digest must be lowercase.
              std::string upper = signature_.Sha256Hex;
              for (char& c : upper) c = static_cast<char>(toupper(c));
              return upper;
            }()),
       "line 3"},
      {"short digest", With(signature_.Sha256Hex, signature_.Sha256Hex.substr(1)), "line 3"},
      {"sequence over 64 bits", With("sequence 1765550000", "sequence 18446744073709551616"),
       "line 4"},
      {"lines swapped",
       With("size 1048576\nsha256 " + signature_.Sha256Hex,
            "sha256 " + signature_.Sha256Hex + "\nsize 1048576"),
       "line 2 must begin with \"size \""},
      {"key id short", With("key-id " + signature_.KeyId, "key-id " + signature_.KeyId.substr(2)),
       "line 5"},
      {"signature short", With("\nsignature ", "\nsignature AAAA"), "line 6"},
      {"blank before a value", With("sequence ", "sequence  "), "line 4"},
      {"something after line 6", text_ + "\n", "after line 6"},
      {"too long", text_ + std::string(5000, 'x'), "at most 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSignatureFile read;
    read.Sequence = 99;
    std::string error;
    EXPECT_FALSE(ParseSignatureFile(c.text, read, &error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // A refused parse must leave the record exactly as it was.
    EXPECT_EQ(read.Sequence, 99u) << "untouched";
  }
}

}  // namespace
