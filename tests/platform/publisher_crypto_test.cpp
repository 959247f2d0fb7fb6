// The publisher's cryptography: known answers for SHA-256 and Ed25519, and
// the refusals of keys that are not Ed25519 keys.
#include "platform/publisher_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "pack/signature_file.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// An EC P-256 private key: a PEM key of another type.
constexpr char kEcPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg4UohFrqpfsUVsXOf\n"
    "gkLwER6gCi9fqk1skqoLl3WuoVyhRANCAAREglKRzxNrGkl/3hmyQzuxJZFOrk0f\n"
    "NR0PDhTN98fuyRkxNMxSEXpBcE6/9qYcc0rkp5ObS3rB8DLafE8Tjxco\n"
    "-----END PRIVATE KEY-----\n";

TEST(Sha256Test, KnownAnswersWholeAndInParts) {
  const struct {
    std::string input, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerHex(Sha256(c.input)), c.hex) << c.input;
    TSha256 parts;
    for (const char ch : c.input) parts.Update(&ch, 1);
    EXPECT_EQ(LowerHex(parts.Finish()), c.hex) << c.input;
  }
}

// RFC 8032, section 7.1, test 2 (one-byte message).
TEST(Ed25519Test, VerifiesTheStandardVectorAndNothingAltered) {
  const std::string public_key =
      FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string message = FromHex("72");
  const std::string signature = FromHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(VerifyEd25519(public_key, message, signature));

  std::string other_message = message;
  other_message[0] ^= 1;
  EXPECT_FALSE(VerifyEd25519(public_key, other_message, signature));
  std::string other_signature = signature;
  other_signature[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(public_key, message, other_signature));
  EXPECT_FALSE(VerifyEd25519(public_key.substr(1), message, signature));
  EXPECT_FALSE(VerifyEd25519(public_key, message, signature.substr(1)));
}

TEST(Ed25519Test, GeneratedKeySignsAndItsPemGivesThePublicKey) {
  std::string pem, public_key, error;
  ASSERT_TRUE(GenerateEd25519Key(pem, public_key, &error)) << error;
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  ASSERT_EQ(public_key.size(), kEd25519PublicKeySize);
  std::string from_pem;
  ASSERT_TRUE(Ed25519PublicKeyOfPem(pem, from_pem, &error)) << error;
  EXPECT_EQ(from_pem, public_key);

  std::string signature;
  ASSERT_TRUE(SignEd25519(pem, "publication", signature, &error)) << error;
  EXPECT_EQ(signature.size(), kEd25519SignatureSize);
  EXPECT_TRUE(VerifyEd25519(public_key, "publication", signature));

  std::string second_pem, second_key;
  ASSERT_TRUE(GenerateEd25519Key(second_pem, second_key, &error));
  EXPECT_NE(second_key, public_key);
  EXPECT_FALSE(VerifyEd25519(second_key, "publication", signature));
}

TEST(Ed25519Test, RefusesKeysOfAnotherTypeAndNonKeys) {
  std::string out, error;
  EXPECT_FALSE(SignEd25519(kEcPrivateKey, "x", out, &error));
  EXPECT_EQ(error, "a key of type EC, not Ed25519");
  EXPECT_FALSE(Ed25519PublicKeyOfPem(kEcPrivateKey, out, &error));
  EXPECT_EQ(error, "a key of type EC, not Ed25519");
  EXPECT_FALSE(SignEd25519("not a key", "x", out, &error));
  EXPECT_EQ(error, "not a PEM private key");
  EXPECT_FALSE(Ed25519PublicKeyOfPem("", out, &error));
  EXPECT_EQ(error, "not a PEM key");
}

}  // namespace
