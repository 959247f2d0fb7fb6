// MD5 through OpenSSL's EVP digests.
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "platform/md5.h"

namespace {

EVP_MD_CTX* Context(void* handle) { return static_cast<EVP_MD_CTX*>(handle); }

}  // namespace

TMd5::TMd5() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The constructor throws without setting handle_, and the destructor does not run after a throw,
  // so a context that fails to initialise is freed here.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("MD5: cannot create a digest context");
  }
  handle_ = ctx;
}

TMd5::~TMd5() { EVP_MD_CTX_free(Context(handle_)); }

void TMd5::Update(const void* data, size_t size) {
  if (EVP_DigestUpdate(Context(handle_), data, size) != 1)
    throw std::runtime_error("MD5: digest computation failed");
}

void TMd5::Finish(uint8_t (&digest)[kSize]) {
  // EVP_DigestFinal_ex may write up to EVP_MAX_MD_SIZE bytes, so it fills this buffer; only after
  // the length is checked to be 16 are those bytes copied out.
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(Context(handle_), bytes, &size) != 1 || size != kSize)
    throw std::runtime_error("MD5: digest computation failed");
  std::memcpy(digest, bytes, kSize);
}
