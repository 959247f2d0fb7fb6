#include "net/response_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/coding.h"
#include "base/utf.h"
#include "base/wire_format.h"
#include "net/answer_turns.h"
#include "net/link_settings.h"
#include "pack/compression.h"
#include "pack/text_encodings.h"
#include "platform/code_page.h"
#include "platform/kept_pool.h"
#include "platform/whole_inflate.h"

namespace {

const std::string kStartMarker(kAnswerStartMarker);
const std::string kErrorMarker(kAnswerErrorMarker);
// Room reserved at once for the body when its length is announced; a longer
// body grows from there.
constexpr int64_t kLargestReserve = 64 << 20;
// One read takes at most this much of what the transport holds; the rest
// comes with the next turn of the loop. The read buffer is kept between answers,
// so its size counts in the launcher's memory.
constexpr uint32_t kLargestRead = 256u << 10;
constexpr int kMaxRetries = 3;
// Bounds of the output buffer tried for decoding an answer in one call. The
// answers that come in bulk are the download's pieces of 512 KiB; a buffer a
// little larger than one is reused from one piece to the next, where a
// buffer much larger than a piece raised the download's peak.
constexpr size_t kWholeSmallest = 64u << 10;
constexpr size_t kWholeLargest = 576u << 10;
static_assert(kWholeLargest <= static_cast<size_t>(kMaxAnswerBytes));

int64_t SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// The pause after a failed read, or after an empty pass that follows a
// prefix text.
void PauseAfterEmptyRead() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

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

// The buffer the body is read into: grown to the largest read asked for and
// kept for the rest of the answer, never zero-filled (the transport
// overwrites what it reports).
class TReadBuffer {
 public:
  // Reads up to count bytes; the bytes read are Data()[0, got).
  bool Read(TTransportRequest* request, uint32_t count, uint32_t& got, std::string* error) {
    if (count > capacity_) {
      bytes_.reset(new char[count]);
      capacity_ = count;
    }
    got = 0;
    const bool ok = request->Read(bytes_.get(), count, got, error);
    got = std::min(got, count);
    return ok;
  }
  const char* Data() const { return bytes_.get(); }
  void ReleaseAbove(uint32_t size) {
    if (capacity_ <= size) return;
    bytes_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  uint32_t capacity_ = 0;
};

// The memory of one answer being read: the read buffer and the packed body.
// Kept from one answer to the next (up to kKeptBytes each) and shared by all
// threads, so that a download of many pieces does not take and return these
// blocks, and pay the page faults, for every piece, while a download with
// many requests in flight holds only as many as are being read at once.
constexpr size_t kKeptBytes = 2u << 20;
constexpr size_t kIdleAnswerMemories = 4;

struct TAnswerMemory {
  TReadBuffer read_buffer;
  std::string body;
};

class TAnswerMemoryLease {
 public:
  TAnswerMemoryLease() : memory_(Pool().Take()) {
    if (!memory_) memory_ = std::make_unique<TAnswerMemory>();
  }
  ~TAnswerMemoryLease() {
    memory_->body.clear();
    if (memory_->body.capacity() > kKeptBytes) std::string().swap(memory_->body);
    memory_->read_buffer.ReleaseAbove(kKeptBytes);
    Pool().Give(std::move(memory_));
  }
  TAnswerMemoryLease(const TAnswerMemoryLease&) = delete;
  TAnswerMemoryLease& operator=(const TAnswerMemoryLease&) = delete;

  TAnswerMemory& operator*() const { return *memory_; }

 private:
  static TKeptPool<TAnswerMemory>& Pool() {
    // Lives as long as the process: answers may be read during exit.
    static auto* pool = new TKeptPool<TAnswerMemory>(kIdleAnswerMemories);
    return *pool;
  }
  std::unique_ptr<TAnswerMemory> memory_;
};

// One answer being read: the length phase, then the body phase pass by pass,
// then the payload unpacked and the prefix text judged.
class TAnswerReader {
 public:
  TAnswerReader(TTransportRequest* request, int32_t time_limit, TCheckConnectThread* worker,
                std::u16string& error_text, const TAnswerLimits& limits)
      : request_(request),
        time_limit_(time_limit <= kRaisedLimitAtOrBelow ? kRaisedTimeLimit : time_limit),
        worker_(worker),
        error_text_(error_text),
        max_payload_(std::clamp<int64_t>(limits.MaxPayload, 0, kMaxAnswerBytes)),
        bound_(AnswerLengthBound(limits)) {}

  bool Run(TStream& response) {
    if (!ReadLength()) return false;
    if (length_ > bound_) {
      // "<htm" or "HTTP" read as a length: a page of an ordinary web server.
      return Fail(TooLargeText(length_, bound_) +
                  (LengthLooksLikeText() || NotOk() ? NotFramedHint() : std::u16string()));
    }
    // A large answer of a download may wait in the connection for its turn;
    // its memory is taken after the wait.
    if (!TAnswerTurnScope::WaitOnThisThread(length_)) return Fail(kLinkCancelledText);
    memory_.emplace();
    body_ = &(**memory_).body;
    read_buffer_ = &(**memory_).read_buffer;
    body_->reserve(static_cast<size_t>(std::min<int64_t>(length_, kLargestReserve)));
    if (!ReadBody()) return false;
    if (!body_->empty()) Unpack(response);
    if (prefix_.compare(0, kErrorMarker.size(), kErrorMarker) == 0) {
      return Fail(ByteTextToWide(prefix_.substr(kErrorMarker.size())));
    }
    // Bytes came, but neither marker among them: not an answer of this
    // system's (a proxy's error page, an ordinary web server). Taking it for
    // an empty answer would report a failure as success.
    if (!marker_found_ && !prefix_.empty()) {
      return Fail(u"接收主機回傳資料時，回答沒有 KVSTART 標記：收到 " +
                  DecimalText(static_cast<int64_t>(prefix_.size()) + 4) + u" 位元組" +
                  NotFramedHint());
    }
    return true;
  }

 private:
  // What one pass of the body phase leads to.
  enum class TPass { kGoOn, kStop, kFailed };

  // The payload unpacked into response. An answer that decodes whole within
  // WholeCapacity() is decoded in one call; every other one (a marked large
  // answer, a cut-off or damaged stream, a dictionary header, more output
  // than the capacity, no whole-buffer decoder) is unpacked by the streaming
  // path, which gives its bytes or its message exactly as it always has.
  void Unpack(TStream& response) {
    TMemoryStream* memory = response.AsMemoryStream();
    if (memory != nullptr && WholeInflateAvailable() && UnpackWhole(*memory)) return;
    TBytesReader payload(*body_);
    TPayloadBlocks unpacked;
    UnpackStream(payload, unpacked, nullptr, max_payload_);
    unpacked.MoveInto(response);
  }

  // The output capacity tried: eight times the packed size holds nearly
  // every packed piece; an answer that needs more takes the streaming path.
  size_t WholeCapacity() const {
    return std::clamp<size_t>(body_->size() * 8, kWholeSmallest, kWholeLargest);
  }

  // The payload decoded whole into a block of WholeCapacity(), which is
  // then handed over cut to the decoded size: as it is when the output
  // filled most of it (a piece: no second block and no copy while a download
  // has several answers unpacked at once), copied into a block of its own
  // size when it did not (a confirmation or a text answer would otherwise
  // hold the 64 KiB block).
  bool UnpackWhole(TMemoryStream& response) {
    std::string out(WholeCapacity(), '\0');
    size_t used = 0;
    size_t size = 0;
    if (InflateWhole(body_->data(), body_->size(), out.data(), out.size(), used, size) !=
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

  bool Fail(std::u16string text) {
    error_text_ = std::move(text);
    return false;
  }
  bool ConnectionClosed() const {
    return worker_ != nullptr && worker_->FLastStatus.load() == kHttpStatusConnectionClosed;
  }
  bool IdleTooLong() const { return SecondsSince(idle_since_) > time_limit_; }

  // The four bytes of L, however many reads they take.
  bool ReadLength() {
    idle_since_ = std::chrono::steady_clock::now();
    std::string length_bytes;
    while (length_bytes.size() < kLengthSize) {
      const size_t before = length_bytes.size();
      ReadAtMost(length_bytes, kLengthSize - before);
      if (length_bytes.size() > before) {
        idle_since_ = std::chrono::steady_clock::now();
        continue;
      }
      if (LinkCancelled()) return Fail(kLinkCancelledText);
      const int64_t elapsed = SecondsSince(idle_since_);
      if (elapsed > time_limit_) {
        return Fail(u"接收主機回傳資料時，通訊失敗(01):(" + DecimalText(elapsed) + u"/" +
                    DecimalText(time_limit_) + u")");
      }
      if (ConnectionClosed()) {
        ReadAtMost(length_bytes, kLengthSize - before);
        if (length_bytes.size() == before) {
          return Fail(
              u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
              u"lpdwNumberOfBytesRead=0：回應在長度欄位收到 " +
              DecimalText(static_cast<int64_t>(before)) + u"/4 位元組時結束" + TransportCause());
        }
        continue;
      }
      std::this_thread::yield();
    }
    length_ = DecodeFixed32(length_bytes.data());
    return true;
  }

  void ReadAtMost(std::string& into, size_t count) {
    char buffer[kLengthSize];
    const uint32_t wanted = static_cast<uint32_t>(std::min(count, sizeof(buffer)));
    uint32_t got = 0;
    std::string cause;
    if (!request_->Read(buffer, wanted, got, &cause)) NoteTransportFailure(cause);
    into.append(buffer, std::min(got, wanted));
  }

  bool ReadBody() {
    idle_since_ = std::chrono::steady_clock::now();
    for (;;) {
      const TPass pass = ReadPass();
      if (pass == TPass::kFailed) return false;
      if (pass == TPass::kStop) return true;
      std::this_thread::yield();
    }
  }

  // One pass: ask what is available, read it, take it in.
  TPass ReadPass() {
    if (LinkCancelled()) {
      Fail(kLinkCancelledText);
      return TPass::kFailed;
    }
    uint32_t available = 0;
    QueryAvailable(available);
    if (available == 0 && ConnectionClosed()) {
      QueryAvailable(available);
      if (available == 0) {
        Fail(u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0：" +
             FramingState() + TransportCause());
        return TPass::kFailed;
      }
    }
    if (available == 0) return NothingRead();
    uint32_t got = 0;
    std::string cause;
    if (!read_buffer_->Read(request_, std::min(available, kLargestRead), got, &cause)) {
      NoteTransportFailure(cause);
      if (++retries_ > kMaxRetries) return TPass::kStop;
      PauseAfterEmptyRead();
      return TPass::kGoOn;
    }
    if (got == 0) return NothingRead();
    idle_since_ = std::chrono::steady_clock::now();
    return TakeIn(std::string_view(read_buffer_->Data(), got));
  }

  // The availability query; a failure's transport text goes into ErrorText
  // (and stays there even when reading goes on) and is kept as the cause.
  void QueryAvailable(uint32_t& available) {
    std::string cause;
    const bool failed = !request_->QueryDataAvailable(available, &cause);
    if (!WinInetErrorText(failed, cause, error_text_)) transport_cause_ = error_text_;
  }

  void NoteTransportFailure(const std::string& cause) {
    if (!cause.empty()) transport_cause_ = AnsiToWide(cause);
  }

  // Said of an answer that is not in this system's framing: the HTTP status
  // when it is not 200, and what such an answer usually is.
  std::u16string NotFramedHint() const {
    const int status = request_->HttpStatus();
    return u"（" + (status != 0 && status != 200 ? u"HTTP " + DecimalText(status) + u"，" : u"") +
           u"回答不是本系統的格式：位址是一般的網頁伺服器或代理伺服器？）";
  }
  bool NotOk() const {
    const int status = request_->HttpStatus();
    return status != 0 && status != 200;
  }
  // The four length bytes are printable ASCII ("<htm", "HTTP").
  bool LengthLooksLikeText() const {
    for (int shift = 0; shift < 32; shift += 8) {
      const int64_t byte = (length_ >> shift) & 0xff;
      if (byte < 0x20 || byte > 0x7e) return false;
    }
    return true;
  }

  // What the transport said about the failure, in brackets, or nothing.
  std::u16string TransportCause() const {
    return transport_cause_.empty() ? std::u16string() : u"（" + transport_cause_ + u"）";
  }

  // How far the framing got when the connection closed. Received bytes are
  // counted as the stop test counts them: the marker and the payload after
  // it; bytes before the marker are named apart.
  std::u16string FramingState() const {
    const int64_t received =
        marker_found_ ? static_cast<int64_t>(kStartMarker.size() + body_->size()) : 0;
    std::u16string text =
        length_ != 0 ? u"回應不完整：宣告 " + DecimalText(length_) + u" 位元組，收到 " +
                           DecimalText(received)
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

  TPass NothingRead() {
    if (IdleTooLong()) return TPass::kStop;
    if (prefix_seen_) {
      if (++retries_ > kMaxRetries) return TPass::kStop;
      PauseAfterEmptyRead();
    }
    return TPass::kGoOn;
  }

  // Bytes of one read: prefix text until the marker, payload after it.
  TPass TakeIn(std::string_view chunk) {
    if (marker_found_) {
      body_->append(chunk);
    } else {
      LookForMarker(chunk);
    }
    const int64_t collected = static_cast<int64_t>(body_->size());
    const int64_t prefix_size = static_cast<int64_t>(prefix_.size());
    if (collected > bound_ || prefix_size > bound_) {
      Fail(TooLargeText(std::max(collected, prefix_size), bound_));
      return TPass::kFailed;
    }
    const int64_t marker_size = static_cast<int64_t>(kStartMarker.size());
    if (length_ != 0 && (collected + marker_size >= length_ || prefix_size >= length_)) {
      return TPass::kStop;
    }
    return TPass::kGoOn;
  }

  void LookForMarker(std::string_view chunk) {
    // The marker may straddle two reads: look in the end of the prefix text
    // collected so far together with this read.
    const size_t tail = std::min(prefix_.size(), kStartMarker.size() - 1);
    std::string window = prefix_.substr(prefix_.size() - tail);
    window.append(chunk);
    const size_t at = window.find(kStartMarker);
    if (at == std::string::npos) {
      prefix_ += chunk;
      prefix_seen_ = true;
      retries_ = 0;
      return;
    }
    marker_found_ = true;
    prefix_.resize(prefix_.size() - tail);
    prefix_.append(window, 0, at);
    // Marker bytes that came one read early are no prefix text.
    prefix_seen_ = prefix_seen_ && !prefix_.empty();
    if (!prefix_seen_) retries_ = 0;
    body_->append(window, at + kStartMarker.size(), std::string::npos);
  }

  static constexpr size_t kLengthSize = 4;
  // A time limit at or below this is raised to kRaisedTimeLimit seconds.
  static constexpr int32_t kRaisedLimitAtOrBelow = 60;
  static constexpr int32_t kRaisedTimeLimit = 180;

  TTransportRequest* request_;
  const int32_t time_limit_;
  TCheckConnectThread* worker_;
  std::u16string& error_text_;
  const int64_t max_payload_;                 // the unpacked payload's limit
  const int64_t bound_;                       // of the announced length and the collected bytes
  std::optional<TAnswerMemoryLease> memory_;  // taken once the body is read
  std::string* body_ = nullptr;               // the packed answer after the marker, in one piece
  TReadBuffer* read_buffer_ = nullptr;
  uint32_t length_ = 0;
  std::string prefix_;
  std::u16string transport_cause_;
  bool marker_found_ = false;
  bool prefix_seen_ = false;
  int retries_ = 0;
  std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace

int64_t AnswerLengthBound(const TAnswerLimits& limits) {
  if (limits.MaxPayload >= kMaxAnswerBytes) return kMaxAnswerBytes;
  const int64_t packed =
      static_cast<int64_t>(kStartMarker.size()) + PackedStreamBound(limits.MaxPayload);
  return std::clamp<int64_t>(packed, kSmallAnswerBytes, kMaxAnswerBytes);
}

bool ReadServerResponse(TTransportRequest* Request, TStream& Response, int32_t TimeLimit,
                        TCheckConnectThread* Worker, std::u16string& ErrorText,
                        const TAnswerLimits& Limits) {
  try {
    if (Request == nullptr) {
      ErrorText = u"資料讀取失敗";
      return false;
    }
    return TAnswerReader(Request, TimeLimit, Worker, ErrorText, Limits).Run(Response);
  } catch (const std::exception& e) {
    ErrorText = ByteTextToWide(e.what());
  } catch (...) {
    ErrorText = u"Unknown exception";
  }
  return false;
}

bool WinInetErrorText(bool failed, const std::string& message, std::u16string& text) {
  if (!failed || message.empty()) return true;
  std::string cut = message.substr(0, message.find('\0'));
  while (!cut.empty() && (cut.back() == '\n' || cut.back() == '\r')) cut.pop_back();
  text = AnsiToWide(cut);
  return false;
}
