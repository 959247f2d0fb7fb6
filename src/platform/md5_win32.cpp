// MD5 through the system's CNG provider.
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <stdexcept>

#include "platform/md5.h"

namespace {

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

}  // namespace

TMd5::TMd5() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Md5Provider(), &hash, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error("MD5: cannot create a digest context");
  handle_ = hash;
}

TMd5::~TMd5() {
  if (handle_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(handle_));
}

void TMd5::Update(const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG part = static_cast<ULONG>(size > 0x40000000 ? 0x40000000 : size);
    if (!BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(handle_),
                                       const_cast<PUCHAR>(p), part, 0)))
      throw std::runtime_error("MD5: digest computation failed");
    p += part;
    size -= part;
  }
}

void TMd5::Finish(uint8_t (&digest)[kSize]) {
  if (!BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(handle_), digest, kSize, 0)))
    throw std::runtime_error("MD5: digest computation failed");
}
