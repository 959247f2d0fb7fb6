#include "net/answer_parser.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/coding.h"
#include "base/utf.h"
#include "base/wire_format.h"
#include "pack/compression.h"
#include "pack/text_encodings.h"
#include "platform/whole_inflate.h"

namespace {

const std::string kStartMarker(kAnswerStartMarker);
const std::string kErrorMarker(kAnswerErrorMarker);
// Room reserved at once for the body when its length is announced; a longer
// body grows from there.
constexpr int64_t kLargestReserve = 64 << 20;
// Bounds of the output buffer tried for decoding an answer in one call. The
// answers that come in bulk are the download's pieces of 512 KiB; a buffer a
// little larger than one holds one piece whole.
constexpr size_t kWholeSmallest = 64u << 10;
constexpr size_t kWholeLargest = 576u << 10;
static_assert(kWholeLargest <= static_cast<size_t>(kMaxAnswerBytes));

// Bytes in memory read as a stream, in place (the packed answer handed to
// unpacking without moving it out of its kept buffer).
class TBytesReader final : public TStream {
 public:
  explicit TBytesReader(std::string_view bytes) : bytes_(bytes) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override {
    if (position < 0) throw EStreamError("Stream position out of range");
    position_ = position;
  }
  void SetSize(int64_t) override { throw EStreamError("Stream write error"); }
  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || position_ >= Size()) return 0;
    const int64_t n = std::min(count, Size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw EStreamError("Stream write error"); }

 private:
  std::string_view bytes_;
  int64_t position_ = 0;
};

// The unpacked payload while it is being decoded: appended in blocks, so that
// growing never holds an old and a new copy at once, and handed to the
// caller's stream only once decoding succeeded. A payload that fails (a bomb
// refused at kMaxAnswerBytes) costs at most the cap and leaves the caller's
// stream untouched. Blocks of kBlockBytes are above the allocator's largest
// mmap threshold, so each one goes back to the system when freed; smaller
// payloads stay in one block of their own size.
class TPayloadBlocks final : public TStream {
 public:
  int64_t Size() const override { return size_; }
  int64_t Position() const override { return size_; }
  void SetPosition(int64_t position) override {
    if (position != size_) throw EStreamError("Stream position out of range");
  }
  void SetSize(int64_t) override { throw EStreamError("Stream write error"); }
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    const char* bytes = static_cast<const char*>(buffer);
    int64_t left = count;
    while (left > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlockBytes) blocks_.emplace_back();
      std::string& block = blocks_.back();
      const size_t n = std::min<size_t>(static_cast<size_t>(left), kBlockBytes - block.size());
      // A small payload grows as usual; past kSmallBytes its block is
      // reserved whole (pages become resident only as they are written), so
      // that it never moves again.
      if (block.size() + n > kSmallBytes && block.capacity() < kBlockBytes) {
        block.reserve(kBlockBytes);
      }
      block.append(bytes, n);
      bytes += n;
      left -= static_cast<int64_t>(n);
    }
    size_ += count;
    return count;
  }

  // Moves the payload into dest from position 0, freeing each block once it
  // has been copied; dest is left at position 0.
  void MoveInto(TStream& dest) {
    if (TMemoryStream* memory = dest.AsMemoryStream()) {
      std::string all;
      all.reserve(static_cast<size_t>(size_));
      for (std::string& block : blocks_) {
        all.append(block);
        std::string().swap(block);
      }
      *memory = TMemoryStream(std::move(all));
    } else {
      dest.SetPosition(0);
      for (std::string& block : blocks_) {
        dest.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
        std::string().swap(block);
      }
    }
    blocks_.clear();
    size_ = 0;
    dest.SetPosition(0);
  }

 private:
  static constexpr size_t kBlockBytes = 32u << 20;
  static constexpr size_t kSmallBytes = 1u << 20;
  std::vector<std::string> blocks_;
  int64_t size_ = 0;
};

std::u16string TooLargeText(int64_t size, int64_t bound) {
  return u"接收主機回傳資料時，資料超過上限：" + DecimalText(size) + u" > " + DecimalText(bound);
}

std::string OutputExceedsText(int64_t limit) {
  return "Decompression error: output exceeds " + std::to_string(limit) + " bytes";
}

}  // namespace

int64_t AnswerLengthBound(const TAnswerLimits& limits) {
  if (limits.MaxPayload >= kMaxAnswerBytes) return kMaxAnswerBytes;
  const int64_t packed =
      static_cast<int64_t>(kStartMarker.size()) + PackedStreamBound(limits.MaxPayload);
  return std::clamp<int64_t>(packed, kSmallAnswerBytes, kMaxAnswerBytes);
}

TAnswerParser::TAnswerParser(const TAnswerLimits& limits)
    : max_payload_(std::clamp<int64_t>(limits.MaxPayload, 0, kMaxAnswerBytes)),
      bound_(AnswerLengthBound(limits)) {}

TAnswerParser::TState TAnswerParser::Fail(std::u16string text) {
  error_ = std::move(text);
  state_ = TState::kFailed;
  return state_;
}

void TAnswerParser::TakeLength(std::string_view& bytes) {
  while (length_bytes_ < kLengthSize && !bytes.empty()) {
    length_field_[length_bytes_++] = bytes.front();
    bytes.remove_prefix(1);
  }
  if (length_bytes_ == kLengthSize) length_ = DecodeFixed32(length_field_);
}

TAnswerParser::TState TAnswerParser::Push(std::string_view bytes) {
  prefix_grew_ = false;
  if (state_ != TState::kNeedMore) return state_;
  if (!LengthKnown()) {
    TakeLength(bytes);
    if (!LengthKnown()) return state_;
    if (length_ > bound_) {
      // "<htm" or "HTTP" read as a length: a page of an ordinary web server.
      return Fail(TooLargeText(length_, bound_) +
                  (LengthLooksLikeText() || NotOk() ? NotFramedHint() : std::u16string()));
    }
    body_.reserve(static_cast<size_t>(std::min<int64_t>(length_, kLargestReserve)));
    if (bytes.empty()) return state_;
  }
  if (marker_found_) {
    body_.append(bytes);
  } else {
    LookForMarker(bytes);
  }
  const int64_t collected = static_cast<int64_t>(body_.size());
  const int64_t prefix_size = static_cast<int64_t>(prefix_.size());
  if (collected > bound_ || prefix_size > bound_) {
    return Fail(TooLargeText(std::max(collected, prefix_size), bound_));
  }
  const int64_t marker_size = static_cast<int64_t>(kStartMarker.size());
  if (length_ != 0 && (collected + marker_size >= length_ || prefix_size >= length_)) {
    state_ = TState::kComplete;
  }
  return state_;
}

void TAnswerParser::LookForMarker(std::string_view chunk) {
  // The marker may straddle two pushes: look in the end of the prefix text
  // collected so far together with this push.
  const size_t tail = std::min(prefix_.size(), kStartMarker.size() - 1);
  std::string window = prefix_.substr(prefix_.size() - tail);
  window.append(chunk);
  const size_t at = window.find(kStartMarker);
  if (at == std::string::npos) {
    prefix_ += chunk;
    prefix_seen_ = true;
    prefix_grew_ = true;
    return;
  }
  marker_found_ = true;
  prefix_.resize(prefix_.size() - tail);
  prefix_.append(window, 0, at);
  // Marker bytes that came one push early are no prefix text.
  prefix_seen_ = prefix_seen_ && !prefix_.empty();
  if (!prefix_seen_) prefix_grew_ = true;
  body_.append(window, at + kStartMarker.size(), std::string::npos);
}

bool TAnswerParser::Finish(TStream& response, std::u16string& error) {
  if (state_ == TState::kFailed) {
    error = error_;
    return false;
  }
  if (!body_.empty()) {
    try {
      Unpack(response);
    } catch (const std::exception& e) {
      std::string().swap(body_);
      error = ByteTextToWide(e.what());
      return false;
    }
  }
  std::string().swap(body_);
  if (prefix_.compare(0, kErrorMarker.size(), kErrorMarker) == 0) {
    error = ByteTextToWide(prefix_.substr(kErrorMarker.size()));
    return false;
  }
  // Bytes came, but neither marker among them: not an answer of this
  // system's (a proxy's error page, an ordinary web server). Taking it for
  // an empty answer would report a failure as success.
  if (!marker_found_ && !prefix_.empty()) {
    error = u"接收主機回傳資料時，回答沒有 KVSTART 標記：收到 " +
            DecimalText(static_cast<int64_t>(prefix_.size()) + 4) + u" 位元組" + NotFramedHint();
    return false;
  }
  return true;
}

// The payload unpacked into response. An answer that decodes whole within
// WholeCapacity() is decoded in one call; every other one (a marked large
// answer, a cut-off or damaged stream, a dictionary header, more output
// than the capacity, no whole-buffer decoder) is unpacked by the streaming
// path, which gives its bytes or its message exactly as it always has.
void TAnswerParser::Unpack(TStream& response) {
  TMemoryStream* memory = response.AsMemoryStream();
  if (memory != nullptr && WholeInflateAvailable() && UnpackWhole(*memory)) return;
  TBytesReader payload(body_);
  TPayloadBlocks unpacked;
  UnpackStream(payload, unpacked, nullptr, max_payload_);
  unpacked.MoveInto(response);
}

// The output capacity tried: eight times the packed size holds nearly every
// packed piece; an answer that needs more takes the streaming path.
size_t TAnswerParser::WholeCapacity() const {
  return std::clamp<size_t>(body_.size() * 8, kWholeSmallest, kWholeLargest);
}

// The payload decoded whole into a block of WholeCapacity(), handed over cut
// to the decoded size: as it is when the output filled most of it, copied
// into a block of its own size when it did not.
bool TAnswerParser::UnpackWhole(TMemoryStream& response) {
  std::string out(WholeCapacity(), '\0');
  size_t used = 0;
  size_t size = 0;
  if (InflateWhole(body_.data(), body_.size(), out.data(), out.size(), used, size) !=
      TWholeInflate::kDone)
    return false;
  if (static_cast<int64_t>(size) > max_payload_) {
    throw ECompressionError(OutputExceedsText(max_payload_));
  }
  out.resize(size);
  if (size < out.capacity() / 2) out.shrink_to_fit();
  response = TMemoryStream(std::move(out));
  return true;
}

std::u16string TAnswerParser::NotFramedHint() const {
  return u"（" +
         (http_status_ != 0 && http_status_ != 200 ? u"HTTP " + DecimalText(http_status_) + u"，"
                                                   : u"") +
         u"回答不是本系統的格式：位址是一般的網頁伺服器或代理伺服器？）";
}

// The four length bytes are printable ASCII ("<htm", "HTTP").
bool TAnswerParser::LengthLooksLikeText() const {
  for (int shift = 0; shift < 32; shift += 8) {
    const int64_t byte = (length_ >> shift) & 0xff;
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

// Received bytes are counted as the end test counts them: the marker and the
// payload after it; bytes before the marker are named apart.
std::u16string TAnswerParser::FramingState() const {
  const int64_t received =
      marker_found_ ? static_cast<int64_t>(kStartMarker.size() + body_.size()) : 0;
  std::u16string text =
      length_ != 0
          ? u"回應不完整：宣告 " + DecimalText(length_) + u" 位元組，收到 " + DecimalText(received)
          : u"回應未宣告長度，收到 " + DecimalText(received) + u" 位元組後連線關閉";
  const int64_t prefix_size = static_cast<int64_t>(prefix_.size());
  if (marker_found_ && prefix_size > 0) {
    text += u"，KVSTART 之前另有 " + DecimalText(prefix_size) + u" 位元組";
  } else if (!marker_found_) {
    text += prefix_size > 0 ? u"，另有 " + DecimalText(prefix_size) + u" 位元組不含 KVSTART 標記"
                            : u"，沒有 KVSTART 標記";
  }
  return text;
}
