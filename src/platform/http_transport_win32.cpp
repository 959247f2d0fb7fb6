// The HTTP transport over WinINet, in blocking mode: one Internet handle per
// session, one connection handle per host, one request handle per request.
//
// WinINet reports its progress to one callback per Internet handle, with the
// context value of the connection or request it concerns. The context handed
// to WinINet is a TContext owned by the connection or request object, which
// carries the session's callback slot and the caller's context; only the
// statuses the transport promises (40, 41, 51) are passed on.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/rate_floor.h"
#include "platform/http_transport.h"
#include "platform/wininet_util.h"

namespace {

// Puts the message for code into error; false.
bool FailWithCode(std::string* error, DWORD code) {
  return Fail(error, WinInetText(AsWinInetCode(code)));
}

// The same for the calling thread's last system error code.
bool FailWithLastError(std::string* error) {
  const DWORD code = GetLastError();
  return FailWithCode(error, code != 0 ? code : ERROR_INTERNET_INTERNAL_ERROR);
}

// The time-outs set on a session, by option number; -1: not set. Each
// request gets them on its own handle too: the session's values do not reach
// the sockets of every WinINet (wine's ignores them), the request's do.
struct TTimeouts {
  static constexpr THttpOption kOptions[] = {
      THttpOption::ConnectTimeout, THttpOption::SendTimeout, THttpOption::ReceiveTimeout,
      THttpOption::DataSendTimeout, THttpOption::DataReceiveTimeout};
  // Indexed by option number; the largest of kOptions is 8.
  static constexpr int kSlots = 9;
  std::atomic<int32_t> milliseconds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
  // The answer's rate floor (SetMinimumRate); 0: none.
  std::atomic<int32_t> min_rate_bytes_per_second{0};
  std::atomic<int32_t> min_rate_window_ms{0};
  static_assert(static_cast<int>(THttpOption::DataReceiveTimeout) < kSlots);

  void ApplyTo(HINTERNET handle) const {
    for (const THttpOption option : kOptions) {
      DWORD value = static_cast<DWORD>(milliseconds[static_cast<int>(option)].load());
      if (static_cast<int32_t>(value) < 0) continue;
      InternetSetOptionA(handle, static_cast<DWORD>(option), &value, sizeof(value));
    }
  }
};

// What WinINet gets as the context value of a connection or request.
struct TContext {
  const std::atomic<THttpStatusCallback>* callback;
  void* user_context;
};

void ReportStatus(const TContext& context, int32_t status) {
  const THttpStatusCallback callback = context.callback->load();
  if (callback) callback(context.user_context, status);
}

void CALLBACK StatusTrampoline(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (context == 0) return;
  if (status != INTERNET_STATUS_RECEIVING_RESPONSE && status != INTERNET_STATUS_RESPONSE_RECEIVED &&
      status != INTERNET_STATUS_CONNECTION_CLOSED)
    return;
  ReportStatus(*reinterpret_cast<const TContext*>(context), static_cast<int32_t>(status));
}

// False when the answer carried no HTTP status line: some WinINets (wine's)
// take a connection closed without an answer for an answer with no header.
bool HasStatusLine(const std::string& head) { return head.compare(0, 5, "HTTP/") == 0; }

// The watch of one request: a thread that lives as long as the request and,
// every kWatchTickMs, asks the session's cancellation check; once it answers
// true the watch closes the request handle, which makes a blocking WinINet
// call on it return with failure, and every later call fail at once.
class TRequestWatch {
 public:
  TRequestWatch(const std::atomic<THttpCancelCheck>* check, std::atomic<HINTERNET>& handle)
      : check_(check), handle_(handle), thread_([this] { Run(); }) {}
  ~TRequestWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  TRequestWatch(const TRequestWatch&) = delete;
  TRequestWatch& operator=(const TRequestWatch&) = delete;

  // Why the watch closed the handle: ERROR_INTERNET_OPERATION_CANCELLED, or 0
  // while it has not.
  DWORD EndCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return end_code_;
  }

 private:
  static constexpr int kWatchTickMs = 50;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      wake_.wait_for(lock, std::chrono::milliseconds(kWatchTickMs));
      if (done_ || end_code_ != 0) continue;
      const THttpCancelCheck check = check_ ? check_->load() : nullptr;
      if (check && check()) End(lock, ERROR_INTERNET_OPERATION_CANCELLED);
    }
  }

  void End(std::unique_lock<std::mutex>& lock, DWORD code) {
    end_code_ = code;
    const HINTERNET h = handle_.exchange(nullptr);
    if (!h) return;
    lock.unlock();
    InternetCloseHandle(h);
    lock.lock();
  }

  const std::atomic<THttpCancelCheck>* check_;  // the session's
  std::atomic<HINTERNET>& handle_;              // the request's
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  DWORD end_code_ = 0;
  std::thread thread_;  // last: starts once the members above are ready
};

// The answer body's end: WinINet in blocking mode reports it as a read of 0
// bytes (or nothing available). The transport then reports
// kHttpStatusConnectionClosed itself when that end is the connection's (the
// answer does not keep it alive), and an answer that ends before its
// Content-Length has arrived counts as a dropped connection, not as complete.
// Every failure ends the transfer: the same report, and later calls fail with
// the same error.
class TWinInetRequest final : public TTransportRequest {
 public:
  TWinInetRequest(HINTERNET handle, std::unique_ptr<TContext> context,
                  const std::atomic<THttpCancelCheck>* cancel_check, int32_t receive_timeout_ms,
                  TRateFloor rate_floor, std::string host_port)
      : handle_(handle),
        context_(std::move(context)),
        watch_(cancel_check, handle_),
        receive_timeout_ms_(receive_timeout_ms),
        rate_floor_(rate_floor),
        host_port_(std::move(host_port)) {}
  ~TWinInetRequest() override { Close(); }

  bool Send(const std::string& header_block, const char* body, int64_t body_size,
            std::string* error) override {
    const HINTERNET h = handle_.load();
    if (!h) return FailEnded(error);
    int64_t length = body ? std::max<int64_t>(0, body_size) : 0;
    const int64_t announced = HeaderBlockContentLength(header_block);
    if (announced >= 0 && announced < length) length = announced;
    if (length > 0xFFFFFFFF) return FailWithCode(error, ERROR_INVALID_PARAMETER);
    const auto start = std::chrono::steady_clock::now();
    if (!HttpSendRequestA(h, header_block.empty() ? nullptr : header_block.data(),
                          static_cast<DWORD>(header_block.size()),
                          length > 0 ? const_cast<char*>(body) : nullptr,
                          static_cast<DWORD>(length))) {
      failure_ = FailureOfCall();
      // A server silent past the receive time-out: some WinINets (wine's)
      // report the connection as terminated.
      const bool silent =
          receive_timeout_ms_ >= 0 && std::chrono::steady_clock::now() - start >=
                                          std::chrono::milliseconds(receive_timeout_ms_);
      if (silent && failure_ == ERROR_INTERNET_CONNECTION_ABORTED)
        failure_ = ERROR_INTERNET_TIMEOUT;
      return Failed(error);
    }
    const std::string head = AnswerHead(h);
    if (!HasStatusLine(head)) {
      failure_ = ERROR_INTERNET_CONNECTION_ABORTED;  // closed without an answer
      return Failed(error);
    }
    content_length_ = AnswerContentLength(h);
    keeps_connection_ = AnswerKeepsConnection(head);
    return true;
  }

  void Close() override {
    const HINTERNET h = handle_.exchange(nullptr);
    // Closing the handle makes a blocking call on it return with failure.
    if (h) InternetCloseHandle(h);
  }

  int HttpStatus() const override {
    const HINTERNET h = handle_.load();
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!h || !HttpQueryInfoW(h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                              nullptr))
      return 0;
    return static_cast<int>(status);
  }

  bool QueryDataAvailable(uint32_t& count, std::string* error) override {
    count = 0;
    const HINTERNET h = handle_.load();
    if (failure_ != 0 || !h) return FailEnded(error);
    DWORD available = 0;
    BeforeBlockingCall();
    if (!InternetQueryDataAvailable(h, &available, 0, 0)) return FailCall(error);
    if (!KeepsTheRate(0)) return Failed(error);
    if (available == 0) return AtEnd(error);
    count = available;
    return true;
  }

  bool Read(void* buffer, uint32_t count, uint32_t& count_read, std::string* error) override {
    count_read = 0;
    const HINTERNET h = handle_.load();
    if (failure_ != 0 || !h) return FailEnded(error);
    DWORD got = 0;
    BeforeBlockingCall();
    if (!InternetReadFile(h, buffer, count, &got)) return FailCall(error);
    if (!KeepsTheRate(got)) return Failed(error);
    if (got == 0 && count > 0) return AtEnd(error);
    received_ += got;
    count_read = got;
    return true;
  }

 private:
  // A call after the transfer failed, or on a handle that Close or the watch
  // has closed.
  bool FailEnded(std::string* error) {
    if (failure_ == 0) {
      const DWORD code = watch_.EndCode();
      failure_ = code != 0 ? code : ERROR_INTERNET_OPERATION_CANCELLED;
    }
    return Failed(error);
  }

  // The error of a WinINet call that returned failure: the watch's reason
  // when it closed the handle during the call, else WinINet's.
  DWORD FailureOfCall() {
    const DWORD last = GetLastError();
    const DWORD code = watch_.EndCode();
    return AsWinInetCode(code != 0 ? code : last != 0 ? last : ERROR_INTERNET_INTERNAL_ERROR);
  }

  bool FailCall(std::string* error) {
    failure_ = FailureOfCall();
    return Failed(error);
  }

  bool AtEnd(std::string* error) {
    if (content_length_ >= 0 && received_ < content_length_) {
      failure_ = ERROR_INTERNET_CONNECTION_ABORTED;
      return Failed(error);
    }
    // The end of an answer on a connection kept alive is no closing.
    if (!keeps_connection_) ReportStatus(*context_, kHttpStatusConnectionClosed);
    return true;
  }

  bool Failed(std::string* error) {
    ReportStatus(*context_, kHttpStatusConnectionClosed);
    if (!failure_text_.empty()) return Fail(error, failure_text_);
    return FailWithCode(error, failure_);
  }

  // The rate floor counts the time spent in WinINet's reads; a longer gap
  // between two of them is the reader's own and starts the floor anew.
  void BeforeBlockingCall() {
    const auto now = std::chrono::steady_clock::now();
    if (!reading_ || now - last_call_end_ > kAwayFromTheSocket) rate_floor_.Restart(now);
    reading_ = true;
  }

  // False (the transfer ended, the cause kept) when the answer fell below
  // the rate floor.
  bool KeepsTheRate(DWORD bytes) {
    last_call_end_ = std::chrono::steady_clock::now();
    rate_floor_.Note(bytes);
    if (!rate_floor_.TooSlow(last_call_end_)) return true;
    failure_ = ERROR_INTERNET_TIMEOUT;
    failure_text_ = RateFloorText(rate_floor_.BytesPerSecond(), rate_floor_.Window(),
                                  rate_floor_.WindowBytes(), host_port_);
    return false;
  }

  static constexpr auto kAwayFromTheSocket = std::chrono::seconds(1);

  std::atomic<HINTERNET> handle_;
  std::unique_ptr<TContext> context_;  // outlives the handle
  TRequestWatch watch_;                // ends before the handle's context
  const int32_t receive_timeout_ms_;   // -1: not set
  int64_t content_length_ = -1;        // of the answer; -1: none
  int64_t received_ = 0;               // answer body bytes read
  bool keeps_connection_ = false;      // the answer's end leaves its connection open
  DWORD failure_ = 0;                  // the error that ended the transfer
  std::string failure_text_;           // its cause, when not WinINet's text
  TRateFloor rate_floor_;              // of the answer body
  const std::string host_port_;        // "host:port", for messages
  bool reading_ = false;
  std::chrono::steady_clock::time_point last_call_end_;
};

class TWinInetConnection final : public TTransportConnection {
 public:
  TWinInetConnection(HINTERNET handle, const std::atomic<THttpStatusCallback>* callback,
                     std::unique_ptr<TContext> context,
                     const std::atomic<THttpCancelCheck>* cancel_check, const TTimeouts* timeouts,
                     std::string host_port)
      : handle_(handle),
        callback_(callback),
        context_(std::move(context)),
        cancel_check_(cancel_check),
        timeouts_(timeouts),
        host_port_(std::move(host_port)) {}
  ~TWinInetConnection() override { InternetCloseHandle(handle_); }

  std::unique_ptr<TTransportRequest> OpenRequest(const std::string& verb,
                                                 const std::string& object_name,
                                                 const std::vector<std::string>& accept_types,
                                                 void* context, std::string* error) override {
    std::vector<const char*> accept;
    for (const std::string& type : accept_types) accept.push_back(type.c_str());
    accept.push_back(nullptr);
    auto request_context =
        std::make_unique<TContext>(TContext{callback_, context ? context : context_->user_context});
    const HINTERNET h = HttpOpenRequestA(
        handle_, verb.c_str(), object_name.c_str(), nullptr, nullptr, accept.data(),
        INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_CACHE_WRITE,
        reinterpret_cast<DWORD_PTR>(request_context.get()));
    if (!h) {
      FailWithLastError(error);
      return nullptr;
    }
    timeouts_->ApplyTo(h);
    try {
      return std::make_unique<TWinInetRequest>(
          h, std::move(request_context), cancel_check_,
          timeouts_->milliseconds[static_cast<int>(THttpOption::ReceiveTimeout)].load(),
          TRateFloor(timeouts_->min_rate_bytes_per_second.load(),
                     std::chrono::milliseconds(timeouts_->min_rate_window_ms.load())),
          host_port_);
    } catch (const std::exception& e) {
      // No watch thread: the handle is not left open behind a throw. Its
      // context went with the throw, so it reports nothing while it closes.
      DWORD_PTR no_context = 0;
      InternetSetOptionA(h, INTERNET_OPTION_CONTEXT_VALUE, &no_context, sizeof(no_context));
      InternetCloseHandle(h);
      Fail(error, std::string("cannot watch the request: ") + e.what());
      return nullptr;
    }
  }

 private:
  HINTERNET handle_;
  const std::atomic<THttpStatusCallback>* callback_;
  std::unique_ptr<TContext> context_;
  const std::atomic<THttpCancelCheck>* cancel_check_;  // the session's
  const TTimeouts* timeouts_;                          // the session's
  const std::string host_port_;                        // "host:port", for messages
};

class TWinInetSession final : public TTransportSession {
 public:
  explicit TWinInetSession(HINTERNET handle) : handle_(handle) {}
  ~TWinInetSession() override {
    InternetSetStatusCallback(handle_, nullptr);
    InternetCloseHandle(handle_);
  }

  bool SetOption(THttpOption option, int32_t milliseconds, std::string* error) override {
    if (milliseconds < 0) return FailWithCode(error, ERROR_INVALID_PARAMETER);
    switch (option) {
      case THttpOption::ConnectTimeout:
      case THttpOption::SendTimeout:
      case THttpOption::ReceiveTimeout:
      case THttpOption::DataSendTimeout:
      case THttpOption::DataReceiveTimeout:
        break;
      default:
        return FailWithCode(error, ERROR_INTERNET_INVALID_OPTION);
    }
    DWORD value = static_cast<DWORD>(milliseconds);
    if (!InternetSetOptionA(handle_, static_cast<DWORD>(option), &value, sizeof(value))) {
      return FailWithLastError(error);
    }
    timeouts_.milliseconds[static_cast<int>(option)].store(milliseconds);
    return true;
  }

  void SetStatusCallback(THttpStatusCallback callback) override {
    callback_.store(callback);
    InternetSetStatusCallback(handle_, callback ? &StatusTrampoline : nullptr);
  }

  void SetCancelCheck(THttpCancelCheck check) override { cancel_check_.store(check); }

  void SetMinimumRate(int32_t bytes_per_second, int32_t window_ms) override {
    timeouts_.min_rate_bytes_per_second.store(bytes_per_second);
    timeouts_.min_rate_window_ms.store(window_ms);
  }

  std::unique_ptr<TTransportConnection> Connect(const std::string& host, uint16_t port,
                                                void* context, std::string* error) override {
    // WinINet takes any text and fails only when the request is sent.
    if (!CheckHttpHost(host, error)) return nullptr;
    auto connection_context = std::make_unique<TContext>(TContext{&callback_, context});
    const HINTERNET h = InternetConnectA(
        handle_, host.c_str(), port == 0 ? INTERNET_DEFAULT_HTTP_PORT : port, "", "",
        INTERNET_SERVICE_HTTP, 0, reinterpret_cast<DWORD_PTR>(connection_context.get()));
    if (!h) {
      FailWithLastError(error);
      return nullptr;
    }
    const int effective_port = port == 0 ? INTERNET_DEFAULT_HTTP_PORT : port;
    return std::make_unique<TWinInetConnection>(h, &callback_, std::move(connection_context),
                                                &cancel_check_, &timeouts_,
                                                host + ":" + std::to_string(effective_port));
  }

 private:
  HINTERNET handle_;
  std::atomic<THttpStatusCallback> callback_{nullptr};
  std::atomic<THttpCancelCheck> cancel_check_{nullptr};
  TTimeouts timeouts_;
};

}  // namespace

std::unique_ptr<TTransportSession> OpenHttpSession(const std::string& user_agent,
                                                   THttpAccess access, std::string* error) {
  const DWORD access_type =
      access == THttpAccess::Direct ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PRECONFIG;
  const HINTERNET h = InternetOpenA(user_agent.c_str(), access_type, nullptr, nullptr,
                                    INTERNET_FLAG_NO_CACHE_WRITE);
  if (!h) {
    FailWithLastError(error);
    return nullptr;
  }
  return std::make_unique<TWinInetSession>(h);
}
