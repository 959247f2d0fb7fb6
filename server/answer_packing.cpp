/*
 * Builds length-prefixed answer frames and unpacks request parts. Packing uses the zlib format
 * through libdeflate, with one compressor per thread; a payload larger than kLargeDataThreshold
 * gets kLargeDataMarker in front of its packed bytes. Every frame is a 32-bit length that counts
 * what follows it, then either kAnswerStartMarker with packed data or kAnswerErrorMarker with
 * plain text.
 */
#include "answer_packing.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/coding.h"
#include "base/wire_format.h"
#include "platform/zlib_codec.h"

namespace {

constexpr int kPackLevel = 6;

struct TCompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Each thread allocates its compressor on its first call and reuses it, so threads never share
// one; a null allocation throws std::bad_alloc.
libdeflate_compressor* ThreadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, TCompressorDeleter> compressor(
      libdeflate_alloc_compressor(kPackLevel));
  if (!compressor) throw std::bad_alloc();
  return compressor.get();
}

}  // namespace

std::string PackPayload(std::string_view raw) {
  libdeflate_compressor* compressor = ThreadCompressor();
  const bool large = raw.size() > static_cast<size_t>(kLargeDataThreshold);
  const size_t prefix = large ? kLargeDataMarkerSize : 0;
  // The bound is libdeflate's worst case for this size, so a zero result is treated as an error.
  const size_t bound = libdeflate_zlib_compress_bound(compressor, raw.size());
  std::string out(prefix + bound, '\0');
  if (large) std::memcpy(out.data(), kLargeDataMarker, kLargeDataMarkerSize);
  const size_t written =
      libdeflate_zlib_compress(compressor, raw.data(), raw.size(), out.data() + prefix, bound);
  if (written == 0) throw std::runtime_error("Compression error: output buffer too small");
  out.resize(prefix + written);
  return out;
}

std::string FramePackedAnswer(std::string_view packed) {
  std::string out;
  out.reserve(4 + kAnswerStartMarker.size() + packed.size());
  // The length counts the marker and the packed bytes, not its own four.
  PutFixed32(&out, static_cast<uint32_t>(kAnswerStartMarker.size() + packed.size()));
  out.append(kAnswerStartMarker);
  out.append(packed);
  return out;
}

// Packs behind a reserved head: 4 length bytes, 7 bytes for kAnswerStartMarker at offset 4, and,
// for large payloads, kLargeDataMarker at offset 11. The length is filled in last, once the packed
// size is known.
std::string FrameAnswer(std::string_view raw) {
  // Packs straight behind the frame header to avoid copying the packed bytes.
  libdeflate_compressor* compressor = ThreadCompressor();
  const bool large = raw.size() > static_cast<size_t>(kLargeDataThreshold);
  const size_t head = 4 + 7 + (large ? kLargeDataMarkerSize : 0);
  const size_t bound = libdeflate_zlib_compress_bound(compressor, raw.size());
  std::string out(head + bound, '\0');
  std::memcpy(out.data() + 4, kAnswerStartMarker.data(), kAnswerStartMarker.size());
  if (large) std::memcpy(out.data() + 11, kLargeDataMarker, kLargeDataMarkerSize);
  const size_t written =
      libdeflate_zlib_compress(compressor, raw.data(), raw.size(), out.data() + head, bound);
  if (written == 0) throw std::runtime_error("Compression error: output buffer too small");
  out.resize(head + written);
  const uint32_t length = static_cast<uint32_t>(out.size() - 4);
  EncodeFixed32(out.data(), length);
  return out;
}

std::string FrameError(std::string_view utf8_text) {
  std::string out;
  out.reserve(4 + kAnswerErrorMarker.size() + utf8_text.size());
  PutFixed32(&out, static_cast<uint32_t>(kAnswerErrorMarker.size() + utf8_text.size()));
  out.append(kAnswerErrorMarker);
  out.append(utf8_text);
  return out;
}

// An output_limit below zero means no limit. Empty input, or the large marker alone, gives an
// empty part. On failure *out is cleared and *error is set.
bool UnpackRequestPart(std::string_view packed, int64_t output_limit, std::string* out,
                       std::string* error) {
  out->clear();
  if (packed.empty()) return true;
  if (packed.size() >= kLargeDataMarkerSize &&
      std::memcmp(packed.data(), kLargeDataMarker, kLargeDataMarkerSize) == 0) {
    packed.remove_prefix(kLargeDataMarkerSize);
    if (packed.empty()) return true;
  }
  TInflater inflater;
  const int started = inflater.Start();
  if (started != kZlibOk) {
    *error = "Decompression error: " + ZlibCodeText(started);
    return false;
  }
  // Request parts are far below 4 GiB (the body limit sees to that).
  inflater.SetInput(packed.data(), packed.size());

  constexpr size_t kChunk = size_t{64} * 1024;
  for (;;) {
    const size_t used = out->size();
    size_t room = kChunk;
    // Example: a limit of 100000 with 65536 bytes already out gives room 34465, so at most 100001
    // bytes exist, and a stream that fills them is over the limit.
    if (output_limit >= 0 && used + room > static_cast<uint64_t>(output_limit) + 1) {
      room = static_cast<size_t>(output_limit) + 1 - used;  // one byte more detects excess
    }
    out->resize(used + room);
    inflater.SetOutput(out->data() + used, room);
    const int rc = inflater.Inflate();
    out->resize(used + (room - inflater.OutputLeft()));
    if (output_limit >= 0 && out->size() > static_cast<uint64_t>(output_limit)) {
      out->clear();
      *error = "Decompression error: output exceeds " + std::to_string(output_limit) + " bytes";
      return false;
    }
    if (rc == kZlibStreamEnd) break;
    // No progress and no input left: the data stops before the end of the stream.
    if (rc == kZlibBufError && inflater.InputLeft() == 0) {
      out->clear();
      *error = "Decompression error: data ends before the end of the stream";
      return false;
    }
    // A buffer error with input left only means the output room ran out, and the loop gives it
    // more.
    if (rc != kZlibOk && rc != kZlibBufError) {
      out->clear();
      *error = "Decompression error: " + ZlibCodeText(rc);
      const std::string detail = inflater.Message();
      if (!detail.empty()) *error += " (" + detail + ")";
      return false;
    }
  }
  // Bytes after the end of the stream are refused, not ignored.
  if (inflater.InputLeft() != 0) {
    out->clear();
    *error = "Decompression error: bytes after the end of the stream";
    return false;
  }
  return true;
}
