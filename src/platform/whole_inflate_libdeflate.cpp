#include <libdeflate.h>

#include <memory>
#include <new>

#include "platform/whole_inflate.h"

namespace {

// CMF byte of the zlib header: deflate (8) with a 32 KiB window (7 << 4).
constexpr unsigned char kDeflateWindow32K = 0x78;

struct TFreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

bool WholeInflateAvailable() { return true; }

TWholeInflate InflateWhole(const char* in, size_t in_size, char* out, size_t capacity,
                           size_t& in_used, size_t& out_size) {
  in_used = 0;
  out_size = 0;
  if (in_size == 0 || static_cast<unsigned char>(in[0]) != kDeflateWindow32K)
    return TWholeInflate::kNotDecodable;
  // Made per call: about half a microsecond against the milliseconds of a
  // piece, and no memory kept between answers.
  const std::unique_ptr<libdeflate_decompressor, TFreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  size_t used = 0;
  size_t size = 0;
  switch (
      libdeflate_zlib_decompress_ex(decompressor.get(), in, in_size, out, capacity, &used, &size)) {
    case LIBDEFLATE_SUCCESS:
      in_used = used;
      out_size = size;
      return TWholeInflate::kDone;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return TWholeInflate::kDidNotFit;
    default:
      return TWholeInflate::kNotDecodable;
  }
}
