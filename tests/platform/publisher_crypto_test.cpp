// The publisher's cryptography: known answers for SHA-256 and Ed25519, and
// the refusals of keys that are not Ed25519 keys. Runs in the Windows test
// program too, where only verification is available.
#include "platform/publisher_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "pack/signature_file.h"
#include "support/test_support.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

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

// RFC 8032, section 7.1, tests 1 to 3: the private key (as the PKCS#8 PEM
// of its 32-byte seed), the public key, the message and its signature.
struct TEd25519Vector {
  const char* private_pem;
  const char* public_key_hex;
  const char* message_hex;
  const char* signature_hex;
};

constexpr TEd25519Vector kRfc8032Vectors[] = {
    {"-----BEGIN PRIVATE KEY-----\n"
     "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
     "-----END PRIVATE KEY-----\n",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46"
     "bd25bf5f0595bbe24655141438e7a100b"},
    {"-----BEGIN PRIVATE KEY-----\n"
     "MC4CAQAwBQYDK2VwBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7\n"
     "-----END PRIVATE KEY-----\n",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8"
     "c387b2eaeb4302aeeb00d291612bb0c00"},
    {"-----BEGIN PRIVATE KEY-----\n"
     "MC4CAQAwBQYDK2VwBCIEIMWqjfQ/n4N77bdELzHct7Fm04U1B28JS4XOOi4LRFj3\n"
     "-----END PRIVATE KEY-----\n",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "65"
     "94a7c15e9716ed28dc027beceea1ec40a"},
};

std::string FlipBit(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 1);
  return bytes;
}

TEST(Ed25519Test, VerifiesTheStandardVectorsAndNothingAltered) {
  for (const TEd25519Vector& v : kRfc8032Vectors) {
    SCOPED_TRACE(v.public_key_hex);
    const std::string key = FromHex(v.public_key_hex);
    const std::string message = FromHex(v.message_hex);
    const std::string signature = FromHex(v.signature_hex);
    EXPECT_TRUE(VerifyEd25519(key, message, signature));

    // One bit of the message (the empty one gains a byte), of R, of S, of
    // the key.
    EXPECT_FALSE(VerifyEd25519(key, message.empty() ? std::string(1, '\0') : FlipBit(message, 0),
                               signature));
    EXPECT_FALSE(VerifyEd25519(key, message, FlipBit(signature, 10)));
    EXPECT_FALSE(VerifyEd25519(key, message, FlipBit(signature, 40)));
    EXPECT_FALSE(VerifyEd25519(FlipBit(key, 5), message, signature));
    // Wrong sizes.
    EXPECT_FALSE(VerifyEd25519(key.substr(1), message, signature));
    EXPECT_FALSE(VerifyEd25519(key, message, signature.substr(1)));
    EXPECT_FALSE(VerifyEd25519(key, message, signature + '\0'));
  }
}

// The signature of test 1 with S + L in place of S: the same point
// equation holds, but S is not reduced, so the signature is not the one
// Ed25519 defines.
TEST(Ed25519Test, RefusesAnUnreducedS) {
  const TEd25519Vector& v = kRfc8032Vectors[0];
  const std::string unreduced = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013fbf2"
      "9"
      "380d25bf5f0595bbe24655141438e7a101b");
  EXPECT_FALSE(VerifyEd25519(FromHex(v.public_key_hex), FromHex(v.message_hex), unreduced));
}

#ifndef _WIN32
// Ed25519 signing is deterministic: the standard's keys give its signatures.
TEST(Ed25519Test, SignsTheStandardVectors) {
  for (const TEd25519Vector& v : kRfc8032Vectors) {
    SCOPED_TRACE(v.public_key_hex);
    std::string public_key, signature, error;
    ASSERT_TRUE(Ed25519PublicKeyOfPem(v.private_pem, public_key, &error)) << error;
    EXPECT_EQ(LowerHex(public_key), v.public_key_hex);
    ASSERT_TRUE(SignEd25519(v.private_pem, FromHex(v.message_hex), signature, &error)) << error;
    EXPECT_EQ(LowerHex(signature), v.signature_hex);
  }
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

#else
// The Windows build verifies only: keys and signatures are made by the
// publisher's tool on Linux.
TEST(Ed25519Test, MakingKeysAndSignaturesRefusesWithAMessage) {
  const std::string refused =
      "making Ed25519 keys and signatures is not available in the Windows build (it verifies only)";
  std::string out, out2, error;
  EXPECT_FALSE(GenerateEd25519Key(out, out2, &error));
  EXPECT_EQ(error, refused);
  error.clear();
  EXPECT_FALSE(SignEd25519(kRfc8032Vectors[0].private_pem, "x", out, &error));
  EXPECT_EQ(error, refused);
  error.clear();
  EXPECT_FALSE(Ed25519PublicKeyOfPem(kRfc8032Vectors[0].private_pem, out, &error));
  EXPECT_EQ(error, refused);
}
#endif

}  // namespace
