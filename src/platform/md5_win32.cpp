// MD5 through the system's CNG provider.
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <stdexcept>

#include "platform/md5.h"

namespace {

constexpr size_t kDigestSize = 16;

// The MD5 algorithm provider, opened once for the process (a provider
// handle may be shared by threads; each digest has its own hash object).
BCRYPT_ALG_HANDLE Md5Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return handle;
  }();
  if (!provider) throw std::runtime_error("MD5: cannot open the system's MD5 provider");
  return provider;
}

// Owns one hash object.
class TDigestContext {
 public:
  TDigestContext() {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(Md5Provider(), &hash_, nullptr, 0, nullptr, 0, 0)))
      throw std::runtime_error("MD5: cannot create a digest context");
  }
  ~TDigestContext() {
    if (hash_) BCryptDestroyHash(hash_);
  }
  TDigestContext(const TDigestContext&) = delete;
  TDigestContext& operator=(const TDigestContext&) = delete;

  void Update(const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ULONG part = static_cast<ULONG>(size > 0x40000000 ? 0x40000000 : size);
      if (!BCRYPT_SUCCESS(BCryptHashData(hash_, const_cast<PUCHAR>(p), part, 0)))
        throw std::runtime_error("MD5: digest computation failed");
      p += part;
      size -= part;
    }
  }

  std::string FinishHex() {
    unsigned char digest[kDigestSize];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_, digest, kDigestSize, 0)))
      throw std::runtime_error("MD5: digest computation failed");
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kDigestSize * 2);
    for (unsigned char byte : digest) {
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    }
    return text;
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

struct TMd5::TImpl {
  TDigestContext ctx;
};

TMd5::TMd5() : impl_(std::make_unique<TImpl>()) {}
TMd5::~TMd5() = default;
void TMd5::Update(const void* data, size_t size) { impl_->ctx.Update(data, size); }
std::string TMd5::FinishHex() { return impl_->ctx.FinishHex(); }

std::string Md5Hex(const void* data, size_t size) {
  TDigestContext ctx;
  ctx.Update(data, size);
  return ctx.FinishHex();
}
