#include "platform/zlib_codec.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/kept_pool.h"

static_assert(kZlibOk == Z_OK && kZlibStreamEnd == Z_STREAM_END && kZlibNeedDict == Z_NEED_DICT &&
              kZlibBufError == Z_BUF_ERROR);

namespace {

Bytef* AsBytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

// z_streams kept between uses, shared by all threads. A deflate state is
// large (its window and hash tables), an inflate state smaller; taking them
// anew for every small request made each request pay for the allocation and
// for the page faults after the memory went back to the system. A stream is
// held only while a codec works with it, so many threads that each pack a
// small request now and then share a few streams instead of keeping one
// each. A kept stream is reset before its next use, which gives the same
// bytes as a fresh one.
struct TKeptStream {
  z_stream z;
  bool initialised = false;  // zlib holds memory for it
  int level = 0;             // deflate: the level it was last set to
  const bool deflating;

  explicit TKeptStream(bool for_deflate) : deflating(for_deflate) { std::memset(&z, 0, sizeof(z)); }
  ~TKeptStream() { Release(); }
  // Gives zlib's memory back; the stream can be initialised again.
  void Release() {
    if (!initialised) return;
    if (deflating)
      deflateEnd(&z);
    else
      inflateEnd(&z);
    std::memset(&z, 0, sizeof(z));
    initialised = false;
  }
  TKeptStream(const TKeptStream&) = delete;
  TKeptStream& operator=(const TKeptStream&) = delete;
};

// Idle streams kept per direction: enough for every core packing or
// unpacking at once, with room to spare.
constexpr size_t kIdleStreams = 8;

TKeptPool<TKeptStream>& StreamPool(bool deflating) {
  // Live as long as the process: codecs may end during exit.
  static auto* deflate_pool = new TKeptPool<TKeptStream>(kIdleStreams);
  static auto* inflate_pool = new TKeptPool<TKeptStream>(kIdleStreams);
  return deflating ? *deflate_pool : *inflate_pool;
}

}  // namespace

uint64_t ZlibCompressBound(uint64_t size) {
  // zlib's uLong is 32 bits wide on Windows; beyond it, zlib's own formula.
  constexpr uint64_t kLargestULong = 0xFFFF0000u;
  if (size <= kLargestULong) return compressBound(static_cast<uLong>(size));
  return size + (size >> 12) + (size >> 14) + (size >> 25) + 13;
}

std::string ZlibCodeText(int code) {
  switch (code) {
    case Z_ERRNO:
      return "file error";
    case Z_STREAM_ERROR:
      return "stream error";
    case Z_DATA_ERROR:
      return "data error";
    case Z_MEM_ERROR:
      return "insufficient memory";
    case Z_BUF_ERROR:
      return "buffer error";
    case Z_VERSION_ERROR:
      return "incompatible version";
    case Z_NEED_DICT:
      return "need dictionary";
    default:
      return "unknown error " + std::to_string(code);
  }
}

// The stream in use, taken from the pool (or made) by Start and given back
// by End.
struct TZlibStream::TState {
  std::unique_ptr<TKeptStream> stream;
  z_stream idle;  // stands in before Start() and after End()

  TState() { std::memset(&idle, 0, sizeof(idle)); }
  z_stream& z() { return stream ? stream->z : idle; }
  const z_stream& z() const { return stream ? stream->z : idle; }

  // Takes an idle stream of the direction (reset() readies it) or a new one
  // (init() starts it).
  template <typename Reset, typename Init>
  int Acquire(bool deflating, Reset reset, Init init) {
    std::unique_ptr<TKeptStream> taken = StreamPool(deflating).Take();
    if (!taken) taken = std::make_unique<TKeptStream>(deflating);
    if (taken->initialised && reset(*taken) != Z_OK) {
      taken->Release();  // unusable for some reason: start it afresh below
    }
    if (!taken->initialised) {
      const int rc = init(*taken);
      if (rc != Z_OK) {
        taken->Release();
        return rc;
      }
      taken->initialised = true;
    }
    stream = std::move(taken);
    return Z_OK;
  }
};

TZlibStream::TZlibStream() : state_(std::make_unique<TState>()) {}
TZlibStream::~TZlibStream() { End(); }

void TZlibStream::SetInput(const char* data, size_t size) {
  state_->z().next_in = AsBytes(data);
  state_->z().avail_in = static_cast<uInt>(size);
}
size_t TZlibStream::InputLeft() const { return state_->z().avail_in; }

void TZlibStream::SetOutput(char* buffer, size_t size) {
  state_->z().next_out = AsBytes(buffer);
  state_->z().avail_out = static_cast<uInt>(size);
}
size_t TZlibStream::OutputLeft() const { return state_->z().avail_out; }

std::string TZlibStream::Message() const {
  const char* msg = state_->z().msg;
  return msg ? std::string(msg) : std::string();
}

void TZlibStream::End() {
  if (!state_ || !state_->stream) return;
  // Drop the caller's buffers; the state itself stays for the next use.
  z_stream& z = state_->stream->z;
  z.next_in = Z_NULL;
  z.avail_in = 0;
  z.next_out = Z_NULL;
  z.avail_out = 0;
  StreamPool(state_->stream->deflating).Give(std::move(state_->stream));
}

int TDeflater::Start(int level) {
  End();
  return state_->Acquire(
      true,
      [level](TKeptStream& k) {
        int rc = deflateReset(&k.z);
        if (rc == Z_OK && k.level != level) {
          rc = deflateParams(&k.z, level, Z_DEFAULT_STRATEGY);
          if (rc == Z_OK) k.level = level;
        }
        return rc;
      },
      [level](TKeptStream& k) {
        k.level = level;
        return deflateInit2(&k.z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
      });
}

int TDeflater::Deflate(bool finish) {
  if (!state_->stream) return Z_STREAM_ERROR;
  return deflate(&state_->z(), finish ? Z_FINISH : Z_NO_FLUSH);
}

int TInflater::Start() {
  End();
  return state_->Acquire(
      false, [](TKeptStream& k) { return inflateReset(&k.z); },
      [](TKeptStream& k) { return inflateInit2(&k.z, 15); });
}

int TInflater::Inflate() {
  if (!state_->stream) return Z_STREAM_ERROR;
  return inflate(&state_->z(), Z_NO_FLUSH);
}
