// The publisher's cryptography: Ed25519 keys and signatures and SHA-256
// digests, on the system's crypto library. Nothing here is written by hand.
//
// Keys travel in two forms: a private key as a PEM text (PKCS#8, what
// GenerateEd25519Key writes), a public key as its 32 raw bytes. Functions
// that can refuse return false and put a short English message into error
// (base/error.h); none throws except TSha256, which throws std::runtime_error only when the
// library itself fails (out of memory). All are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kSha256Size = 32;

// SHA-256 over bytes that arrive in parts: Update as often as needed, then
// Finish once, which gives the 32 digest bytes.
class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;

  void Update(const void* data, size_t size);
  std::string Finish();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// The 32 bytes of SHA-256 over bytes.
std::string Sha256(std::string_view bytes);

// A new key pair from the system's random source: the private key as PEM
// text, the public key as 32 raw bytes.
bool GenerateEd25519Key(std::string& private_pem, std::string& public_key, std::string* error);

// The raw public key of a PEM text that holds an Ed25519 private key or an
// Ed25519 public key. Refuses a text that is no PEM key, or a key of
// another type (the message names the type).
bool Ed25519PublicKeyOfPem(const std::string& pem, std::string& public_key, std::string* error);

// The 64-byte Ed25519 signature of message with the private key in
// private_pem (refused like Ed25519PublicKeyOfPem when it is not one).
bool SignEd25519(const std::string& private_pem, std::string_view message, std::string& signature,
                 std::string* error);

// True when signature is a valid Ed25519 signature of message under the 32
// raw bytes of public_key. Wrong sizes give false.
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature);
