// The publisher's cryptography on Windows: SHA-256 through the system's CNG
// provider, Ed25519 verification through libgcrypt (linked in statically;
// CNG has no Ed25519). A launcher only verifies: making keys and signing
// belong to the publisher's tool, which runs on Linux, so they refuse here.
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <gcrypt.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "base/error.h"
#include "platform/publisher_crypto.h"

namespace {

constexpr char kNoEd25519Signing[] =
    "making Ed25519 keys and signatures is not available in the Windows build (it verifies only)";

// libgcrypt wants to be set up once, before any other call of it; a
// function-local static makes that once and thread-safe. No secure memory:
// only public keys and signatures pass through it here.
bool GcryptReady() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

struct TSexpFree {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using TSexp = std::unique_ptr<gcry_sexp, TSexpFree>;

// gcry_sexp_build with the %b arguments (length, bytes) of the texts.
template <typename... TArgs>
TSexp BuildSexp(const char* format, TArgs... args) {
  gcry_sexp_t made = nullptr;
  if (gcry_sexp_build(&made, nullptr, format, args...) != 0) return nullptr;
  return TSexp(made);
}

// The order L of the group, 2^252 + 27742317777372353535851937790883648493,
// as 32 little-endian bytes.
constexpr unsigned char kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S < L, as Ed25519 requires of a signature's second half. libgcrypt does
// not check it, and without it a second valid signature could be made from
// any signature (S + L).
bool ScalarIsReduced(std::string_view s) {
  for (int i = 31; i >= 0; --i) {
    const unsigned char byte = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (byte != kGroupOrder[i]) return byte < kGroupOrder[i];
  }
  return false;  // S == L
}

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
  return Fail(error, kNoEd25519Signing);
}

bool Ed25519PublicKeyOfPem(const std::string&, std::string&, std::string* error) {
  return Fail(error, kNoEd25519Signing);
}

bool SignEd25519(const std::string&, std::string_view, std::string&, std::string* error) {
  return Fail(error, kNoEd25519Signing);
}

// Pure EdDSA over the message itself (no prehash, no context), as RFC 8032
// defines Ed25519: the key is the 32-byte encoded point, the signature R || S.
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  const int half = static_cast<int>(kEd25519SignatureSize / 2);
  if (message.size() > static_cast<size_t>(INT_MAX) || !ScalarIsReduced(signature.substr(half)) ||
      !GcryptReady())
    return false;
  const TSexp key = BuildSexp("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                              static_cast<int>(public_key.size()), public_key.data());
  const TSexp data = BuildSexp("(data (flags eddsa) (hash-algo sha512) (value %b))",
                               static_cast<int>(message.size()), message.data());
  const TSexp sig = BuildSexp("(sig-val (eddsa (r %b) (s %b)))", half, signature.data(), half,
                              signature.data() + half);
  return key && data && sig && gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}
