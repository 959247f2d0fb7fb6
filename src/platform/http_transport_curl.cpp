// The HTTP transport over libcurl's multi interface: Send drives the transfer
// on the calling thread until the answer's header is complete; the answer
// body is then pulled by QueryDataAvailable/Read on whichever thread reads.
// Connections are kept alive in one process-wide cache shared by all
// sessions, so that a repeat or the next call can reuse them.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rate_floor.h"
#include "platform/curl_shared.h"
#include "platform/http_transport.h"

namespace {

using TClock = std::chrono::steady_clock;

// Answer bytes held in memory before the transport stops pulling from the
// socket until the reader has taken some.
constexpr size_t kReceiveBufferCap = 1 << 20;
// Longest single sleep inside a transport call while waiting for the socket;
// Close and arriving bytes end it earlier, and the cancellation check is
// asked after each one.
constexpr int kPollSliceMs = kHttpCancelPollMs;
// How long QueryDataAvailable/Read wait for bytes before answering 0.
constexpr int kReadWaitMs = 20;
// A gap between two turns of the transfer longer than this is the reader's
// own (busy elsewhere), not a slow network: the rate floor starts anew.
constexpr auto kAwayFromTheSocket = std::chrono::seconds(1);
// Idle connections the process keeps for reuse (several requests may run
// at once, each on a connection of its own): a download keeps up to 64
// digest and 3 data requests in flight, and every connection closed for
// want of room costs the next request a new one, a round trip on a far link.
constexpr long kKeptConnections = 72;

// libcurl's global state, set up once per process before the first handle
// and never torn down: requests on other threads (a send thread, a pooled
// handle) may still use the share object while static objects are destroyed
// at exit.
class TCurlGlobal {
 public:
  static TCurlGlobal& Get() {
    static TCurlGlobal* global = new TCurlGlobal;  // lives as long as the process
    return *global;
  }
  bool ok() const { return ok_; }
  CURLSH* share() const { return share_; }

 private:
  TCurlGlobal() {
    ok_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ok_) return;
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &TCurlGlobal::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &TCurlGlobal::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<TCurlGlobal*>(user)->mutexes_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<TCurlGlobal*>(user)->mutexes_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    const auto index = static_cast<size_t>(data);
    return index < kLocks ? index : kLocks - 1;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  bool ok_ = false;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
};

struct TSessionState {
  std::string user_agent;
  THttpAccess access = THttpAccess::Preconfigured;
  int32_t connect_timeout_ms = 60000;
  int32_t send_timeout_ms = 180000;
  int32_t receive_timeout_ms = 180000;
  int32_t data_send_timeout_ms = 180000;
  int32_t data_receive_timeout_ms = 180000;
  int32_t min_rate_bytes_per_second = 0;
  int32_t min_rate_window_ms = 0;
  std::atomic<THttpStatusCallback> callback{nullptr};
  std::atomic<THttpCancelCheck> cancel_check{nullptr};
};

// A libcurl easy handle with the multi handle that drives it. Released pairs
// are reset and kept in a small process-wide pool, so that a call does not
// pay for setting them up again.
struct TCurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class TCurlHandlePool {
 public:
  static TCurlHandlePool& Get() {
    static TCurlHandlePool* pool = new TCurlHandlePool;  // lives as long as the process
    return *pool;
  }
  TCurlHandles Acquire() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        TCurlHandles handles = idle_.back();
        idle_.pop_back();
        return handles;
      }
    }
    TCurlHandles handles{curl_easy_init(), curl_multi_init()};
    if (handles.easy == nullptr || handles.multi == nullptr) {
      Destroy(handles);
      return TCurlHandles{};
    }
    // Each request has a multi handle of its own, whose default limit of
    // kept connections (4 per easy handle) would close the shared cache's
    // idle connections down to 4: requests made in parallel then pay a new
    // connection each time.
    curl_multi_setopt(handles.multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return handles;
  }
  // The easy handle must no longer be in the multi handle.
  void Release(TCurlHandles handles) {
    if (handles.easy == nullptr || handles.multi == nullptr) {
      Destroy(handles);
      return;
    }
    curl_easy_reset(handles.easy);
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kKept) {
      idle_.push_back(handles);
      return;
    }
    Destroy(handles);
  }

 private:
  static void Destroy(TCurlHandles handles) {
    if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
    if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
  }
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::vector<TCurlHandles> idle_;
};

struct TCurlHandlesHolder {
  TCurlHandles handles = TCurlHandlePool::Get().Acquire();
  ~TCurlHandlesHolder() { TCurlHandlePool::Get().Release(handles); }
};

struct THeaderListHolder {
  curl_slist* list = nullptr;
  ~THeaderListHolder() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Splits the raw header block into its CR LF-ended lines (a last line
// without CR LF counts too).
std::vector<std::string> SplitHeaderBlock(const std::string& block) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find("\r\n", start);
    const size_t next = end == std::string::npos ? block.size() : end + 2;
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    start = next;
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

class TCurlRequest final : public TTransportRequest {
 public:
  TCurlRequest(std::shared_ptr<TSessionState> session, std::string host, std::string host_port,
               std::string url, std::vector<std::string> accept_types, void* context)
      : session_(std::move(session)),
        host_(std::move(host)),
        host_port_(std::move(host_port)),
        url_(std::move(url)),
        accept_types_(std::move(accept_types)),
        context_(context),
        rate_floor_(session_->min_rate_bytes_per_second,
                    std::chrono::milliseconds(session_->min_rate_window_ms)) {
    error_buffer_[0] = '\0';
  }

  ~TCurlRequest() override {
    if (added_) curl_multi_remove_handle(handles_.handles.multi, handles_.handles.easy);
  }

  bool ok() const { return handles_.handles.easy != nullptr && handles_.handles.multi != nullptr; }

  bool Send(const std::string& header_block, const char* body, int64_t body_size,
            std::string* error) override {
    if (closed_.load()) return Fail(error, "The request was closed");
    if (sent_) return Fail(error, "The request was already sent");
    sent_ = true;

    const std::vector<std::string> lines = SplitHeaderBlock(header_block);
    TakeBody(body, body_size, HeaderBlockContentLength(header_block));
    if (!BuildHeaderList(lines)) return Fail(error, "Out of memory");
    SetTransferOptions();
    if (curl_multi_add_handle(handles_.handles.multi, handles_.handles.easy) != CURLM_OK) {
      return Fail(error, "Cannot start the transfer");
    }
    added_ = true;
    last_activity_ = TClock::now();
    return DriveUntilAnswerHeader(error);
  }

  void Close() override {
    closed_.store(true);
    if (handles_.handles.multi != nullptr) curl_multi_wakeup(handles_.handles.multi);
  }

  int HttpStatus() const override { return static_cast<int>(status_code_); }

  bool QueryDataAvailable(uint32_t& count, std::string* error) override {
    count = 0;
    if (!Pump(error)) return false;
    count =
        static_cast<uint32_t>(std::min<size_t>(received_.size() - received_offset_, UINT32_MAX));
    return true;
  }

  bool Read(void* buffer, uint32_t count, uint32_t& count_read, std::string* error) override {
    count_read = 0;
    if (count == 0) return true;
    if (!Pump(error)) return false;
    const size_t n = std::min<size_t>(count, received_.size() - received_offset_);
    if (n > 0) {
      std::memcpy(buffer, received_.data() + received_offset_, n);
      received_offset_ += n;
      if (received_offset_ == received_.size()) {
        received_.clear();
        received_offset_ = 0;
      } else if (received_offset_ > kReceiveBufferCap) {
        received_.erase(0, received_offset_);
        received_offset_ = 0;
      }
      last_activity_ = TClock::now();
    }
    count_read = static_cast<uint32_t>(n);
    return true;
  }

 private:
  static constexpr char kCancelledText[] = "The call was cancelled";

  bool Cancelled() const {
    const THttpCancelCheck check = session_->cancel_check.load();
    return check != nullptr && check();
  }

  // The body goes out straight from the caller's memory, cut to the length
  // the header block announces.
  void TakeBody(const char* body, int64_t body_size, int64_t announced) {
    body_ = body;
    body_size_ = std::max<int64_t>(0, body_size);
    if (announced >= 0) body_size_ = std::min(body_size_, announced);
    if (body_ == nullptr) body_size_ = 0;
    body_sent_ = 0;
  }

  // Accept first, then the block's lines as they stand; libcurl's own
  // additions to a POST switched off.
  bool BuildHeaderList(const std::vector<std::string>& lines) {
    if (!accept_types_.empty()) {
      std::string accept = "Accept: ";
      for (size_t i = 0; i < accept_types_.size(); ++i) {
        if (i > 0) accept += ", ";
        accept += accept_types_[i];
      }
      if (!headers_.Append(accept)) return false;
    }
    for (const std::string& line : lines) {
      if (!headers_.Append(line)) return false;
    }
    return headers_.Append("Expect:") && headers_.Append("Content-Type:");
  }

  void SetTransferOptions() {
    CURL* e = handles_.handles.easy;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // A small body goes out in the same packet as the header.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size_));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_size_ > 0 ? body_ : "");
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &TCurlRequest::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TCurlRequest::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TCurlRequest::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.list);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, session_->user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max(1, session_->connect_timeout_ms)));
    if (session_->access == THttpAccess::Direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (CURLSH* share = TCurlGlobal::Get().share()) curl_easy_setopt(e, CURLOPT_SHARE, share);
    send_idle_limit_ = std::max(session_->send_timeout_ms, session_->data_send_timeout_ms);
    receive_idle_limit_ = std::max(session_->receive_timeout_ms, session_->data_receive_timeout_ms);
  }

  // Drives the transfer until the answer's header is complete (true) or the
  // transfer has ended without one, or the request was closed (false).
  bool DriveUntilAnswerHeader(std::string* error) {
    while (!headers_done_ && !transfer_done_) {
      if (closed_.load()) {
        Abort("The request was closed");
        break;
      }
      if (Cancelled()) {
        Abort(kCancelledText);
        break;
      }
      Drive(kPollSliceMs);
    }
    if (headers_done_) return true;
    return Fail(error,
                failure_text_.empty() ? "The transfer ended without an answer" : failure_text_);
  }

  void Report(int32_t status) {
    if (THttpStatusCallback callback = session_->callback.load()) callback(context_, status);
  }

  // Makes bytes available to the reader when the buffer is empty: pulls from
  // the socket, waiting up to kReadWaitMs. False when the request is closed,
  // or the transfer failed and nothing is left to read.
  bool Pump(std::string* error) {
    if (closed_.load()) return Fail(error, "The request was closed");
    if (Cancelled()) {
      Abort(kCancelledText);
      return Fail(error, kCancelledText);
    }
    if (!sent_ || (!added_ && !transfer_done_)) return Fail(error, "The request was not sent");
    if (received_offset_ < received_.size()) return true;
    if (!reading_) {
      reading_ = true;
      last_activity_ = TClock::now();
    }
    const auto deadline = TClock::now() + std::chrono::milliseconds(kReadWaitMs);
    while (!transfer_done_ && received_offset_ == received_.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
      Drive(static_cast<int>(std::max<int64_t>(0, left.count())));
      if (closed_.load()) return Fail(error, "The request was closed");
      if (TClock::now() >= deadline) break;
    }
    if (received_offset_ < received_.size()) return true;
    if (transfer_done_ && transfer_result_ != CURLE_OK) return Fail(error, failure_text_);
    return true;
  }

  // One round: let libcurl work, collect a finished transfer, enforce the
  // inactivity limits and the rate floor, then wait for the socket (at most
  // wait_ms).
  void Drive(int wait_ms) {
    int running = 0;
    const TClock::time_point before = TClock::now();
    // A reader that was away (waiting for its turn, unpacking) does not make
    // the network slow.
    if (before - last_drive_ > kAwayFromTheSocket) rate_floor_.Restart(before);
    if (received_.size() - received_offset_ < kReceiveBufferCap) {
      curl_multi_perform(handles_.handles.multi, &running);
      CollectDone();
    } else {
      last_activity_ = before;  // the reader is behind, not the network
      rate_floor_.Restart(before);
    }
    if (transfer_done_) return;
    last_drive_ = TClock::now();
    if (answer_begun_ && rate_floor_.TooSlow(last_drive_)) {
      Abort(RateFloorText(rate_floor_.BytesPerSecond(), rate_floor_.Window(),
                          rate_floor_.WindowBytes(), host_port_));
      return;
    }
    const bool sending = body_sent_ < body_size_;
    const int32_t limit = sending ? send_idle_limit_ : receive_idle_limit_;
    const auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - last_activity_);
    if (limit > 0 && idle.count() >= limit) {
      std::string cause = sending         ? "request not taken by the server within "
                          : headers_done_ ? "answer stalled: nothing received for "
                                          : "no answer within ";
      Abort(cause + DurationText(limit) + " (" + host_port_ + ")");
      return;
    }
    if (wait_ms <= 0 || closed_.load()) return;
    long curl_wait = -1;
    curl_multi_timeout(handles_.handles.multi, &curl_wait);
    int wait = wait_ms;
    if (curl_wait >= 0 && curl_wait < wait) wait = static_cast<int>(curl_wait);
    if (limit > 0) {
      wait = static_cast<int>(std::min<int64_t>(wait, std::max<int64_t>(1, limit - idle.count())));
    }
    if (wait > 0) curl_multi_poll(handles_.handles.multi, nullptr, 0, wait, nullptr);
  }

  void CollectDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handles_.handles.multi, &left)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != handles_.handles.easy) continue;
      transfer_result_ = message->data.result;
      // An answer complete on a connection kept alive leaves the
      // connection open: no closing report then.
      if (transfer_result_ == CURLE_OK && AnswerKeepsConnection(answer_head_)) {
        transfer_done_ = true;
        continue;
      }
      if (transfer_result_ != CURLE_OK) {
        // libcurl sets the OS error only for socket failures; for any other
        // result the figure may be left over from an earlier transfer of this
        // (reused) handle.
        long os_errno = 0;
        if (transfer_result_ == CURLE_COULDNT_CONNECT || transfer_result_ == CURLE_SEND_ERROR ||
            transfer_result_ == CURLE_RECV_ERROR) {
          curl_easy_getinfo(handles_.handles.easy, CURLINFO_OS_ERRNO, &os_errno);
        }
        failure_text_ = CauseOf(transfer_result_, os_errno);
      }
      Finish();
    }
  }

  // A failed transfer's cause in words: what went wrong and with whom.
  std::string CauseOf(CURLcode result, long os_errno) const {
    const std::string curl_text =
        error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(result);
    // Only the connect phase is timed by libcurl; the rest by Drive.
    return CurlCauseText(result, curl_text, os_errno, host_, host_port_,
                         session_->connect_timeout_ms);
  }

  // Gives the transfer up: the connection is dropped, not kept for reuse.
  void Abort(const std::string& text) {
    if (transfer_done_) return;
    if (added_) {
      curl_multi_remove_handle(handles_.handles.multi, handles_.handles.easy);
      added_ = false;
    }
    transfer_result_ = CURLE_ABORTED_BY_CALLBACK;
    failure_text_ = text;
    Finish();
  }

  void Finish() {
    transfer_done_ = true;
    Report(kHttpStatusConnectionClosed);
  }

  void NoteReceived(size_t bytes) {
    last_activity_ = TClock::now();
    if (!answer_begun_) {
      answer_begun_ = true;
      rate_floor_.Restart(last_activity_);
    }
    rate_floor_.Note(static_cast<int64_t>(bytes));
    Report(kHttpStatusReceivingResponse);
    Report(kHttpStatusResponseReceived);
  }

  // Upload progress: every byte taken by the socket counts as activity.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* self = static_cast<TCurlRequest*>(user);
    if (uploaded > self->body_sent_) {
      self->body_sent_ = uploaded;
      self->last_activity_ = TClock::now();
    }
    return 0;
  }

  static size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<TCurlRequest*>(user);
    const size_t n = size * count;
    std::string_view line(buffer, n);
    self->NoteReceived(n);
    if (line.substr(0, 5) == "HTTP/") {
      self->headers_done_ = false;
      self->answer_head_.clear();
      const size_t space = line.find(' ');
      self->status_code_ = 0;
      if (space != std::string_view::npos) {
        for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          self->status_code_ = self->status_code_ * 10 + (line[i] - '0');
        }
      }
    }
    if (line != "\r\n" && line != "\n") {
      self->answer_head_.append(line.substr(0, line.find_last_not_of("\r\n") + 1));
      self->answer_head_.append("\r\n");
    } else {
      // An interim answer (100 Continue) is followed by the real one.
      if (self->status_code_ < 100 || self->status_code_ >= 200) self->headers_done_ = true;
    }
    return n;
  }

  static size_t OnWrite(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<TCurlRequest*>(user);
    const size_t n = size * count;
    self->headers_done_ = true;
    if (self->received_offset_ > 0 && self->received_offset_ == self->received_.size()) {
      self->received_.clear();
      self->received_offset_ = 0;
    }
    self->received_.append(buffer, n);
    self->NoteReceived(n);
    return n;
  }

  std::shared_ptr<TSessionState> session_;
  std::string host_;
  std::string host_port_;  // "host:port", for messages
  std::string url_;
  std::vector<std::string> accept_types_;
  void* context_;

  TCurlHandlesHolder handles_;
  THeaderListHolder headers_;
  char error_buffer_[CURL_ERROR_SIZE];

  std::atomic<bool> closed_{false};
  bool sent_ = false;
  bool added_ = false;
  bool reading_ = false;
  bool headers_done_ = false;
  bool transfer_done_ = false;
  long status_code_ = 0;
  std::string answer_head_;  // the status line and header lines of the last answer
  CURLcode transfer_result_ = CURLE_OK;
  std::string failure_text_;

  const char* body_ = nullptr;
  int64_t body_size_ = 0;
  int64_t body_sent_ = 0;
  int32_t send_idle_limit_ = 0;
  int32_t receive_idle_limit_ = 0;
  TClock::time_point last_activity_;
  // The answer's bytes (header and body) against the session's floor,
  // from the first one on.
  TRateFloor rate_floor_;
  bool answer_begun_ = false;
  TClock::time_point last_drive_;

  std::string received_;
  size_t received_offset_ = 0;
};

class TCurlConnection final : public TTransportConnection {
 public:
  TCurlConnection(std::shared_ptr<TSessionState> session, std::string host, uint16_t port,
                  void* context)
      : session_(std::move(session)),
        host_(std::move(host)),
        host_port_(host_ + ":" + std::to_string(port)),
        context_(context) {
    const bool ipv6 = host_.find(':') != std::string::npos && host_[0] != '[';
    origin_ = "http://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port);
  }

  std::unique_ptr<TTransportRequest> OpenRequest(const std::string& verb,
                                                 const std::string& object_name,
                                                 const std::vector<std::string>& accept_types,
                                                 void* context, std::string* error) override {
    if (verb != "POST") {
      Fail(error, "Only POST requests are supported");
      return nullptr;
    }
    if (HasControlOrSpace(object_name)) {
      Fail(error, "The object name cannot be sent: it holds blanks or control characters");
      return nullptr;
    }
    std::string url = origin_;
    if (object_name.empty() || object_name[0] != '/') url += '/';
    url += object_name;
    auto request =
        std::make_unique<TCurlRequest>(session_, host_, host_port_, std::move(url), accept_types,
                                       context != nullptr ? context : context_);
    if (!request->ok()) {
      Fail(error, "Cannot create a transfer handle");
      return nullptr;
    }
    return request;
  }

 private:
  std::shared_ptr<TSessionState> session_;
  std::string host_;
  std::string host_port_;
  std::string origin_;
  void* context_;  // for requests opened without one of their own
};

class TCurlSession final : public TTransportSession {
 public:
  explicit TCurlSession(std::shared_ptr<TSessionState> state) : state_(std::move(state)) {}

  bool SetOption(THttpOption option, int32_t milliseconds, std::string* error) override {
    if (milliseconds < 0) return Fail(error, "A time-out cannot be negative");
    switch (option) {
      case THttpOption::ConnectTimeout:
        state_->connect_timeout_ms = milliseconds;
        return true;
      case THttpOption::SendTimeout:
        state_->send_timeout_ms = milliseconds;
        return true;
      case THttpOption::ReceiveTimeout:
        state_->receive_timeout_ms = milliseconds;
        return true;
      case THttpOption::DataSendTimeout:
        state_->data_send_timeout_ms = milliseconds;
        return true;
      case THttpOption::DataReceiveTimeout:
        state_->data_receive_timeout_ms = milliseconds;
        return true;
    }
    return Fail(error, "Unknown option");
  }

  void SetStatusCallback(THttpStatusCallback callback) override {
    state_->callback.store(callback);
  }

  void SetCancelCheck(THttpCancelCheck check) override { state_->cancel_check.store(check); }

  void SetMinimumRate(int32_t bytes_per_second, int32_t window_ms) override {
    state_->min_rate_bytes_per_second = bytes_per_second;
    state_->min_rate_window_ms = window_ms;
  }

  std::unique_ptr<TTransportConnection> Connect(const std::string& host, uint16_t port,
                                                void* context, std::string* error) override {
    if (!CheckHttpHost(host, error)) return nullptr;
    return std::make_unique<TCurlConnection>(state_, host, port == 0 ? 80 : port, context);
  }

 private:
  std::shared_ptr<TSessionState> state_;
};

}  // namespace

CURLSH* CurlSharedConnections() {
  const TCurlGlobal& global = TCurlGlobal::Get();
  return global.ok() ? global.share() : nullptr;
}

std::unique_ptr<TTransportSession> OpenHttpSession(const std::string& user_agent,
                                                   THttpAccess access, std::string* error) {
  if (!TCurlGlobal::Get().ok()) {
    Fail(error, "libcurl could not be initialised");
    return nullptr;
  }
  auto state = std::make_shared<TSessionState>();
  state->user_agent = user_agent;
  state->access = access;
  return std::make_unique<TCurlSession>(std::move(state));
}
