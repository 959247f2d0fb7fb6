#include "net/response_reader.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/utf.h"
#include "net/answer_parser.h"
#include "net/link_settings.h"
#include "pack/text_encodings.h"
#include "platform/code_page.h"

namespace {

// One read takes at most this much of what the transport holds; the rest
// comes with the next turn of the loop.
constexpr uint32_t kLargestRead = 256u << 10;
constexpr int kMaxRetries = 3;

int64_t SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// The pause after a failed read, or after an empty pass that follows a
// prefix text.
void PauseAfterEmptyRead() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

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

 private:
  std::unique_ptr<char[]> bytes_;
  uint32_t capacity_ = 0;
};

// One answer being read: bytes pulled from the request pass by pass and
// taken apart by the parser, the length field first, then the body; the
// payload then unpacked and the prefix text judged.
class TAnswerReader {
 public:
  TAnswerReader(TTransportRequest* request, int32_t time_limit, TCheckConnectThread* worker,
                std::u16string& error_text, const TAnswerLimits& limits)
      : request_(request),
        time_limit_(time_limit <= kRaisedLimitAtOrBelow ? kRaisedTimeLimit : time_limit),
        worker_(worker),
        error_text_(error_text),
        parser_(limits) {
    parser_.SetHttpStatus(request_->HttpStatus());
  }

  bool Run(TStream& response) {
    if (!ReadLength()) return false;
    if (parser_.State() == TAnswerParser::TState::kFailed) return Fail(parser_.Error());
    if (!ReadBody()) return false;
    return parser_.Finish(response, error_text_);
  }

 private:
  // What one pass of the body phase leads to.
  enum class TPass { kGoOn, kStop, kFailed };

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
    while (!parser_.LengthKnown()) {
      const int64_t before = parser_.LengthBytesSeen();
      ReadAtMost(kLengthSize - before);
      if (parser_.LengthBytesSeen() > before) {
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
        ReadAtMost(kLengthSize - before);
        if (parser_.LengthBytesSeen() == before) {
          return Fail(
              u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
              u"lpdwNumberOfBytesRead=0：回應在長度欄位收到 " +
              DecimalText(before) + u"/4 位元組時結束" + TransportCause());
        }
        continue;
      }
      std::this_thread::yield();
    }
    return true;
  }

  // Reads at most count bytes of the length field and hands them on.
  void ReadAtMost(int64_t count) {
    char buffer[kLengthSize];
    const uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(count, kLengthSize));
    uint32_t got = 0;
    std::string cause;
    if (!request_->Read(buffer, wanted, got, &cause)) NoteTransportFailure(cause);
    parser_.Push(std::string_view(buffer, std::min(got, wanted)));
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
             parser_.FramingState() + TransportCause());
        return TPass::kFailed;
      }
    }
    if (available == 0) return NothingRead();
    uint32_t got = 0;
    std::string cause;
    if (!read_buffer_.Read(request_, std::min(available, kLargestRead), got, &cause)) {
      NoteTransportFailure(cause);
      if (++retries_ > kMaxRetries) return TPass::kStop;
      PauseAfterEmptyRead();
      return TPass::kGoOn;
    }
    if (got == 0) return NothingRead();
    idle_since_ = std::chrono::steady_clock::now();
    return TakeIn(std::string_view(read_buffer_.Data(), got));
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

  // What the transport said about the failure, in brackets, or nothing.
  std::u16string TransportCause() const {
    return transport_cause_.empty() ? std::u16string() : u"（" + transport_cause_ + u"）";
  }

  TPass NothingRead() {
    if (IdleTooLong()) return TPass::kStop;
    if (parser_.PrefixSeen()) {
      if (++retries_ > kMaxRetries) return TPass::kStop;
      PauseAfterEmptyRead();
    }
    return TPass::kGoOn;
  }

  // Bytes of one read, to the parser.
  TPass TakeIn(std::string_view chunk) {
    const TAnswerParser::TState state = parser_.Push(chunk);
    if (parser_.PrefixGrew()) retries_ = 0;
    if (state == TAnswerParser::TState::kFailed) {
      Fail(parser_.Error());
      return TPass::kFailed;
    }
    return state == TAnswerParser::TState::kComplete ? TPass::kStop : TPass::kGoOn;
  }

  static constexpr int64_t kLengthSize = 4;
  // A time limit at or below this is raised to kRaisedTimeLimit seconds.
  static constexpr int32_t kRaisedLimitAtOrBelow = 60;
  static constexpr int32_t kRaisedTimeLimit = 180;

  TTransportRequest* request_;
  const int32_t time_limit_;
  TCheckConnectThread* worker_;
  std::u16string& error_text_;
  TAnswerParser parser_;
  TReadBuffer read_buffer_;
  std::u16string transport_cause_;
  int retries_ = 0;
  std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace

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
