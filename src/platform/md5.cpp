#include "platform/md5.h"

#include "platform/md5_context.h"

namespace {

std::string DigestText(const uint8_t (&digest)[kMd5Size]) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(kMd5Size * 2);
  for (const uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

}  // namespace

struct TMd5::TImpl {
  TMd5Context ctx;
};

TMd5::TMd5() : impl_(std::make_unique<TImpl>()) {}
TMd5::~TMd5() = default;
void TMd5::Update(const void* data, size_t size) { impl_->ctx.Update(data, size); }

std::string TMd5::FinishHex() {
  uint8_t digest[kMd5Size];
  impl_->ctx.Finish(digest);
  return DigestText(digest);
}

std::string Md5Hex(const void* data, size_t size) {
  TMd5Context ctx;
  ctx.Update(data, size);
  uint8_t digest[kMd5Size];
  ctx.Finish(digest);
  return DigestText(digest);
}
