// The publisher's cryptography on Windows: SHA-256 through the system's CNG
// provider. CNG has no Ed25519, and the Windows build carries no other
// crypto library, so every Ed25519 operation refuses here: a launcher with a
// publisher key stamped in refuses every publication (it never starts an
// unchecked browser), one without a key is not affected.
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <stdexcept>

#include "base/error.h"
#include "platform/publisher_crypto.h"

namespace {

constexpr char kNoEd25519[] = "Ed25519 signatures are not available in the Windows build";

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return handle;
  }();
  if (!provider) throw std::runtime_error("SHA-256: cannot open the system's SHA-256 provider");
  return provider;
}

}  // namespace

struct TSha256::TImpl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~TImpl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

TSha256::TSha256() : impl_(std::make_unique<TImpl>()) {
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error("SHA-256: cannot create a digest context");
}

TSha256::~TSha256() = default;

void TSha256::Update(const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG part = static_cast<ULONG>(size > 0x40000000 ? 0x40000000 : size);
    if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), part, 0)))
      throw std::runtime_error("SHA-256: digest computation failed");
    p += part;
    size -= part;
  }
}

std::string TSha256::Finish() {
  std::string digest(kSha256Size, '\0');
  if (!BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, reinterpret_cast<PUCHAR>(digest.data()),
                                       static_cast<ULONG>(digest.size()), 0)))
    throw std::runtime_error("SHA-256: digest computation failed");
  return digest;
}

std::string Sha256(std::string_view bytes) {
  TSha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.Finish();
}

bool GenerateEd25519Key(std::string&, std::string&, std::string* error) {
  return Fail(error, kNoEd25519);
}

bool Ed25519PublicKeyOfPem(const std::string&, std::string&, std::string* error) {
  return Fail(error, kNoEd25519);
}

bool SignEd25519(const std::string&, std::string_view, std::string&, std::string* error) {
  return Fail(error, kNoEd25519);
}

bool VerifyEd25519(std::string_view, std::string_view, std::string_view) { return false; }
