/*
 * Implements the publisher cryptography on OpenSSL's EVP interface. Each library object is held in
 * a unique_ptr with a matching deleter, so every early return frees it. ReadPemKey parses a PEM
 * text and rejects any key that is not Ed25519, and RawPublicKey turns a key into its 32 raw bytes
 * for both key generation and PEM conversion. After each failing library call the thread's OpenSSL
 * error queue is cleared before false is returned. TSha256 keeps one digest context, fed by Update
 * and closed by a single Finish.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "base/error.h"
#include "platform/publisher_crypto.h"

namespace {

// These deleters let std::unique_ptr release each OpenSSL object type with its own free function.
struct TKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct TKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TBio = std::unique_ptr<BIO, TBioFree>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TKeyCtx = std::unique_ptr<EVP_PKEY_CTX, TKeyCtxFree>;

// The library's queued errors are of no use to our callers; they are
// dropped so that they cannot show up in a later, unrelated call.
void DropLibraryErrors() { ERR_clear_error(); }

// The BIO reads text's bytes in place without copying them, so it must not outlive text. A null
// result means the library could not make one.
TBio MemoryBio(const std::string& text) {
  return TBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The key a PEM text holds: a private key first, else a public key.
TKey ReadPemKey(const std::string& pem, bool need_private, std::string* error) {
  TKey key;
  // Each attempt gets its own BIO, because a read moves the BIO past whatever it consumed.
  if (TBio bio = MemoryBio(pem))
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key && !need_private) {
    if (TBio bio = MemoryBio(pem))
      key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  // This also drops the errors of a failed private-key attempt when the public-key attempt then
  // succeeds.
  DropLibraryErrors();
  if (!key) {
    Fail(error, need_private ? "not a PEM private key" : "not a PEM key");
    return key;
  }
  // A key of another type ends as an empty key, and the message carries the library's name for its
  // type.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    Fail(error, std::string("a key of type ") + (type ? type : "unknown") + ", not Ed25519");
    key.reset();
  }
  return key;
}

bool RawPublicKey(EVP_PKEY* key, std::string& public_key, std::string* error) {
  std::string raw(kEd25519PublicKeySize, '\0');
  size_t size = raw.size();
  // size goes in as the buffer's capacity and comes back as the count written; any count but 32 is
  // refused. public_key changes only through the swap on success.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != kEd25519PublicKeySize) {
    DropLibraryErrors();
    return Fail(error, "cannot take the public key");
  }
  public_key.swap(raw);
  return true;
}

}  // namespace

struct TSha256::TImpl {
  TMdCtx ctx{EVP_MD_CTX_new()};
};

TSha256::TSha256() : impl_(std::make_unique<TImpl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256: cannot create a digest context");
}
TSha256::~TSha256() = default;

void TSha256::Update(const void* data, size_t size) {
  if (EVP_DigestUpdate(impl_->ctx.get(), data, size) != 1)
    throw std::runtime_error("SHA-256: digest computation failed");
}

std::string TSha256::Finish() {
  // The buffer starts at the library's largest digest size and is cut to the size the final call
  // reports, which is 32 for SHA-256.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), reinterpret_cast<unsigned char*>(digest.data()),
                         &size) != 1)
    throw std::runtime_error("SHA-256: digest computation failed");
  digest.resize(size);
  return digest;
}

std::string Sha256(std::string_view bytes) {
  TSha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.Finish();
}

bool GenerateEd25519Key(std::string& private_pem, std::string& public_key, std::string* error) {
  TKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* made = nullptr;
  // made stays null on failure, so there is nothing to free before key takes it.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    DropLibraryErrors();
    return Fail(error, "cannot generate an Ed25519 key");
  }
  TKey key(made);
  TBio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    DropLibraryErrors();
    return Fail(error, "cannot write the private key as PEM");
  }
  char* data = nullptr;
  // data points into the BIO's memory, so it is copied into private_pem before bio is freed. Both
  // outputs are set only after the public key is taken, so a failure leaves them untouched.
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string raw;
  if (!RawPublicKey(key.get(), raw, error)) return false;
  private_pem.assign(data, static_cast<size_t>(size));
  public_key.swap(raw);
  return true;
}

bool Ed25519PublicKeyOfPem(const std::string& pem, std::string& public_key, std::string* error) {
  TKey key = ReadPemKey(pem, false, error);
  return key && RawPublicKey(key.get(), public_key, error);
}

bool SignEd25519(const std::string& private_pem, std::string_view message, std::string& signature,
                 std::string* error) {
  TKey key = ReadPemKey(private_pem, true, error);
  if (!key) return false;
  TMdCtx ctx(EVP_MD_CTX_new());
  std::string made(kEd25519SignatureSize, '\0');
  size_t size = made.size();
  // Ed25519 signs in one shot through EVP_DigestSign with a null digest, with no update step.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(made.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    DropLibraryErrors();
    return Fail(error, "signing failed");
  }
  signature.swap(made);
  return true;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // Wrong sizes return before any library call, so they queue no errors.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  TKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key.data()),
                                       public_key.size()));
  TMdCtx ctx(EVP_MD_CTX_new());
  const bool valid =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // The queue is cleared after a pass or a rejection alike, since a rejected signature may also
  // leave errors behind.
  DropLibraryErrors();
  return valid;
}
