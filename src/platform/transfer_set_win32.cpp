// The transfer set over WinINet in asynchronous mode (INTERNET_FLAG_ASYNC).
//
// Why WinINet and not WinHTTP: the rest of the link is WinINet, so the set
// reads the same proxy settings (INTERNET_OPEN_TYPE_PRECONFIG, the user's
// Internet settings; WinHTTP's default proxy is a separate machine setting),
// gives the same system texts for the same failures, and adds no DLL to the
// programs' imports. Under wine, which runs the Windows tests, WinINet's
// asynchronous mode keeps every request to one server in flight at once,
// where wine's WinHTTP held part of them back until others had ended.
//
// How it runs: WinINet performs each call on a thread of its own and reports
// the end of a call that went pending (ERROR_IO_PENDING) as
// INTERNET_STATUS_REQUEST_COMPLETE to the session's status callback, on
// whatever thread it likes. The callback does nothing but put a notice
// (transfer id, result) into the set's inbox and signal the inbox's event;
// Poll waits on that event (Wake signals it too), takes the notices and
// makes every next call itself. Handlers therefore run on the polling
// thread only.
//
// A request handle's context is a TWire: what WinINet may touch after the
// call that was given it has returned (the header block and body of the
// send, the read buffer and count). WinINet holds a wire from the moment its
// handle is opened until INTERNET_STATUS_HANDLE_CLOSING, the last report it
// makes for a handle, so a call still running inside WinINet when the set
// closes the handle never writes into freed memory; the polling thread
// holds it too while a handler looks at bytes in its buffer. The inbox and
// the session handle are held the same way, so the set's destructor never
// waits for WinINet.
//
// The answer body is pulled with InternetQueryDataAvailable (which goes
// pending until bytes are there) and then read with InternetReadFile for
// no more than is available, which completes at once. Pausing a transfer is
// not asking for more: nothing is pending in WinINet, so no inactivity limit
// runs, and the server stops once the buffers on the way are full.
//
// A request handle whose answer was not read to its end (cancelled,
// removed, failed) is closed on a thread of the system's pool: wine's
// WinINet reads the rest of such an answer inside InternetCloseHandle, which
// would hold the polling thread for as long as a large answer takes.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/rate_floor.h"
#include "platform/http_transport.h"
#include "platform/transfer_set.h"
#include "platform/wininet_util.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr char kCancelledText[] = "The call was cancelled";
// Answer bytes read per call, and read for one transfer in one Poll before
// the others get their turn.
constexpr DWORD kReadBufferSize = 64 * 1024;
constexpr int64_t kBytesPerTurn = 1024 * 1024;
// A longer gap between two Polls restarts the rate floors.
constexpr auto kAwayFromTheSet = std::chrono::seconds(1);

TTransferEnd EndOfCode(DWORD code) {
  switch (code) {
    case ERROR_INTERNET_CANNOT_CONNECT:
      return TTransferEnd::Refused;
    case ERROR_INTERNET_TIMEOUT:
      return TTransferEnd::TimedOut;
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
      return TTransferEnd::Reset;
    default:
      return TTransferEnd::Failed;
  }
}

// A time-out for WinINet: 0 (no limit) is its "infinite".
DWORD WinInetTimeout(int32_t milliseconds) {
  return milliseconds > 0 ? static_cast<DWORD>(milliseconds) : INFINITE;
}

int AnswerStatus(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                      nullptr))
    return 0;
  return static_cast<int>(status);
}

// The end of one WinINet call that went pending, as the callback saw it.
struct TNotice {
  uint64_t id;
  DWORD error;  // 0: the call succeeded
};

// What WinINet's threads share with the polling thread: the notices and the
// event Poll waits on. Held by the set and by every wire WinINet has not
// given back; the last of them frees it, so the set never waits for
// WinINet to finish a call on a handle it has closed.
class TInbox {
 public:
  TInbox() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~TInbox() {
    if (event_) CloseHandle(event_);
  }
  TInbox(const TInbox&) = delete;
  TInbox& operator=(const TInbox&) = delete;

  bool Ready() const { return event_ != nullptr; }
  HANDLE Event() const { return event_; }
  void Signal() { SetEvent(event_); }

  // A WinINet thread: the end of a call.
  void Post(const TNotice& notice) {
    TMutexLock lock(mutex_);
    notices_.push_back(notice);
    SetEvent(event_);
  }
  std::vector<TNotice> Take() {
    TMutexLock lock(mutex_);
    return std::exchange(notices_, {});
  }

  void HoldForWire() {
    TMutexLock lock(mutex_);
    ++holders_;
  }
  // The set or a wire lets go; the last one frees the inbox.
  static void Drop(TInbox* inbox) {
    bool last = false;
    {
      TMutexLock lock(inbox->mutex_);
      last = --inbox->holders_ == 0;
    }
    if (last) delete inbox;
  }

 private:
  const HANDLE event_;  // auto-reset: a notice or Wake
  TMutex mutex_;
  std::vector<TNotice> notices_ GUARDED_BY(mutex_);
  int holders_ GUARDED_BY(mutex_) = 1;  // the set
};

// The context of one request handle (see the file's comment). WinINet
// holds it until HANDLE_CLOSING; the polling thread holds it too while a
// handler looks at bytes in its buffer, since the handler may close the
// handle meanwhile.
struct TWire {
  TInbox* inbox;
  uint64_t id;
  std::string header_block;
  std::string body;
  DWORD bytes_read = 0;
  char buffer[kReadBufferSize];
  std::atomic<int> holders{1};  // WinINet

  static void Drop(TWire* wire) {
    if (wire->holders.fetch_sub(1) == 1) delete wire;
  }
};

// The polling thread's hold on a wire for one handler call.
class TWireHold {
 public:
  explicit TWireHold(TWire* wire) : wire_(wire) { wire_->holders.fetch_add(1); }
  ~TWireHold() { TWire::Drop(wire_); }
  TWireHold(const TWireHold&) = delete;
  TWireHold& operator=(const TWireHold&) = delete;

 private:
  TWire* wire_;
};

void CALLBACK StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (context == 0) return;
  TWire* wire = reinterpret_cast<TWire*>(context);
  if (status == INTERNET_STATUS_REQUEST_COMPLETE && info != nullptr) {
    const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(info);
    const DWORD error =
        result->dwResult == 0 && result->dwError != ERROR_SUCCESS ? result->dwError : ERROR_SUCCESS;
    wire->inbox->Post({wire->id, error});
  } else if (status == INTERNET_STATUS_HANDLE_CLOSING) {
    // WinINet's last report for the handle: it touches the wire no more.
    TInbox* inbox = wire->inbox;
    TWire::Drop(wire);
    TInbox::Drop(inbox);
  }
}

// The session and connection handles, held by the set and by every request
// handle being closed aside; the last of them closes these, so that no
// request outlives its session and no handle is closed twice.
class TSessionKeeper {
 public:
  explicit TSessionKeeper(HINTERNET session) : session_(session) {}
  TSessionKeeper(const TSessionKeeper&) = delete;
  TSessionKeeper& operator=(const TSessionKeeper&) = delete;

  HINTERNET Session() const { return session_; }
  void Hold() { holders_.fetch_add(1); }
  // The set lets go and hands over its connection handles.
  static void DropBySet(TSessionKeeper* keeper, std::vector<HINTERNET> connections) {
    keeper->connections_ = std::move(connections);
    Drop(keeper);
  }
  static void Drop(TSessionKeeper* keeper) {
    if (keeper->holders_.fetch_sub(1) != 1) return;
    for (const HINTERNET connection : keeper->connections_) InternetCloseHandle(connection);
    InternetCloseHandle(keeper->session_);
    delete keeper;
  }

 private:
  const HINTERNET session_;
  std::vector<HINTERNET> connections_;  // written by the set before its Drop
  std::atomic<int> holders_{1};         // the set
};

// Closing a request handle whose answer has not been read to its end may
// take a while: some WinINets (wine's) read the rest of the answer first to
// keep the connection. That happens on a thread of the system's pool, not
// on the polling thread.
struct TAsideClose {
  HINTERNET request;
  TSessionKeeper* keeper;
};

void CALLBACK CloseAside(PTP_CALLBACK_INSTANCE, void* context) {
  const std::unique_ptr<TAsideClose> close(static_cast<TAsideClose*>(context));
  InternetCloseHandle(close->request);
  TSessionKeeper::Drop(close->keeper);
}

void CloseRequestAside(HINTERNET request, TSessionKeeper* keeper) {
  keeper->Hold();
  auto close = std::make_unique<TAsideClose>(TAsideClose{request, keeper});
  if (TrySubmitThreadpoolCallback(&CloseAside, close.get(), nullptr)) {
    close.release();
  } else {
    CloseAside(nullptr, close.release());
  }
}

enum class TStage {
  Waiting,  // for a connection to its host to come free
  Sending,  // HttpSendRequest pending: the request goes out, the head comes
  Reading,  // the answer body
};

struct TTransfer {
  uint64_t id = 0;
  TTransferHandler* handler = nullptr;
  std::string host_port;  // "host:port": the key of its connection slots
  TTransferRequest request;
  TStage stage = TStage::Waiting;
  HINTERNET handle = nullptr;
  TWire* wire = nullptr;      // valid while handle is open
  bool holds_slot = false;    // counts against its host's connections
  bool pending = false;       // a WinINet call went pending; its notice is due
  bool read_pending = false;  // that call is a read into the wire's buffer
  bool paused = false;
  bool cancelled = false;
  std::string held;  // answer bytes the handler did not take
  int64_t content_length = -1;
  int64_t received = 0;
  bool keeps_connection = false;
  bool read_to_end = false;  // the whole answer came
  TClock::time_point last_activity;
  TRateFloor rate_floor{0, std::chrono::milliseconds(0)};
};

class TWinInetTransferSet final : public TTransferSet {
 public:
  TWinInetTransferSet(const TTransferSetOptions& options, HINTERNET session, TInbox* inbox)
      : options_(options), keeper_(new TSessionKeeper(session)), inbox_(inbox) {}
  ~TWinInetTransferSet() override;

  uint64_t Add(const TTransferRequest& request, TTransferHandler* handler,
               std::string* error) override;
  void Pause(uint64_t id) override;
  void Resume(uint64_t id) override;
  void Cancel(uint64_t id) override;
  void Remove(uint64_t id) override;
  void Poll(int max_wait_ms) override;
  void Wake() override { inbox_->Signal(); }
  size_t Count() const override { return transfers_.size(); }

 private:
  TTransfer* Find(uint64_t id);
  bool Work();
  bool HasWorkNow() const;
  DWORD WaitLimit(int max_wait_ms) const;
  bool StartWaiting();
  bool Start(TTransfer& transfer);
  HINTERNET ConnectionTo(const TTransfer& transfer, DWORD* code);
  bool TakeNotices();
  void OnNotice(const TNotice& notice);
  void OnSent(uint64_t id);
  bool PullAll();
  void Pull(uint64_t id);
  bool Arrived(TTransfer& transfer, std::string_view bytes);
  void AtBodyEnd(TTransfer& transfer);
  bool EndCancelled();
  bool JudgeRateFloors();
  void FailWith(TTransfer& transfer, DWORD code);
  void End(TTransfer& transfer, TTransferEnd end, const std::string& message);
  void Release(TTransfer& transfer);

  const TTransferSetOptions options_;
  TSessionKeeper* keeper_;
  TInbox* inbox_;
  std::map<uint64_t, std::unique_ptr<TTransfer>> transfers_;
  std::map<std::string, HINTERNET> connections_;  // by "host:port"
  std::map<std::string, int> busy_;               // transfers holding a connection, by host
  uint64_t next_id_ = 1;
  TClock::time_point last_poll_end_ = TClock::now();
};

TWinInetTransferSet::~TWinInetTransferSet() {
  for (auto& [id, transfer] : transfers_) Release(*transfer);
  transfers_.clear();
  std::vector<HINTERNET> connections;
  for (const auto& [key, connection] : connections_) connections.push_back(connection);
  TSessionKeeper::DropBySet(keeper_, std::move(connections));
  TInbox::Drop(inbox_);
}

TTransfer* TWinInetTransferSet::Find(uint64_t id) {
  const auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second.get();
}

uint64_t TWinInetTransferSet::Add(const TTransferRequest& request, TTransferHandler* handler,
                                  std::string* error) {
  if (!CheckHttpHost(request.host, error)) return 0;
  if (HasControlOrSpace(request.object_name)) {
    Fail(error, "The object name cannot be sent: it holds blanks or control characters");
    return 0;
  }
  auto transfer = std::make_unique<TTransfer>();
  transfer->id = next_id_++;
  transfer->handler = handler;
  transfer->request = request;
  const uint16_t port = request.port == 0 ? INTERNET_DEFAULT_HTTP_PORT : request.port;
  transfer->request.port = port;
  transfer->host_port = request.host + ":" + std::to_string(port);
  const uint64_t id = transfer->id;
  transfers_.emplace(id, std::move(transfer));
  return id;
}

void TWinInetTransferSet::Pause(uint64_t id) {
  if (TTransfer* transfer = Find(id)) transfer->paused = true;
}

void TWinInetTransferSet::Resume(uint64_t id) {
  TTransfer* transfer = Find(id);
  if (!transfer || !transfer->paused) return;
  transfer->paused = false;
  // Time spent paused is not the server's.
  transfer->last_activity = TClock::now();
  transfer->rate_floor.Restart(transfer->last_activity);
}

void TWinInetTransferSet::Cancel(uint64_t id) {
  TTransfer* transfer = Find(id);
  if (!transfer || transfer->cancelled) return;
  transfer->cancelled = true;
  // The handle goes at once, and with it the transfer's hold on its
  // connection (some WinINets, wine's, read the rest of an answer with a
  // length first and keep the connection).
  Release(*transfer);
}

void TWinInetTransferSet::Remove(uint64_t id) {
  TTransfer* transfer = Find(id);
  if (!transfer) return;
  Release(*transfer);
  transfers_.erase(id);
}

void TWinInetTransferSet::Poll(int max_wait_ms) {
  // Time the caller spent away from the set is not the servers': bytes that
  // came meanwhile are counted only now.
  const TClock::time_point start = TClock::now();
  if (start - last_poll_end_ > kAwayFromTheSet) {
    for (auto& [id, transfer] : transfers_) transfer->rate_floor.Restart(start);
  }
  if (!Work() && !HasWorkNow() && max_wait_ms > 0) {
    WaitForSingleObject(inbox_->Event(), WaitLimit(max_wait_ms));
    Work();
  }
  last_poll_end_ = TClock::now();
}

// One round over everything that can move without waiting; true when
// anything did.
bool TWinInetTransferSet::Work() {
  bool moved = EndCancelled();
  moved |= StartWaiting();
  moved |= TakeNotices();
  moved |= PullAll();
  moved |= JudgeRateFloors();
  moved |= EndCancelled();
  return moved;
}

// True when a transfer can move without waiting for WinINet: one to start
// or to pull from, or one cancelled and not yet told.
bool TWinInetTransferSet::HasWorkNow() const {
  for (const auto& [id, transfer] : transfers_) {
    const TTransfer& t = *transfer;
    if (t.cancelled) return true;
    if (t.stage == TStage::Reading && !t.pending && !t.paused) return true;
    if (t.stage == TStage::Waiting) {
      const auto busy = busy_.find(t.host_port);
      if (busy == busy_.end() || busy->second < std::max(1, options_.max_connections_per_host))
        return true;
    }
  }
  return false;
}

// The wait of an idle Poll: the caller's, but short enough that a rate
// floor is judged in time.
DWORD TWinInetTransferSet::WaitLimit(int max_wait_ms) const {
  int64_t limit = max_wait_ms;
  if (options_.min_rate_bytes_per_second > 0 && options_.min_rate_window_ms > 0) {
    for (const auto& [id, transfer] : transfers_) {
      if (transfer->stage != TStage::Reading || transfer->paused) continue;
      limit = std::min<int64_t>(limit, std::clamp(options_.min_rate_window_ms / 10, 10, 1000));
      break;
    }
  }
  return static_cast<DWORD>(limit);
}

bool TWinInetTransferSet::StartWaiting() {
  bool moved = false;
  std::vector<uint64_t> waiting;
  for (const auto& [id, transfer] : transfers_) {
    if (transfer->stage == TStage::Waiting && !transfer->cancelled) waiting.push_back(id);
  }
  for (const uint64_t id : waiting) {
    TTransfer* transfer = Find(id);
    if (!transfer) continue;
    int& busy = busy_[transfer->host_port];
    if (busy >= std::max(1, options_.max_connections_per_host)) continue;
    ++busy;
    transfer->holds_slot = true;
    transfer->stage = TStage::Sending;
    moved = true;
    if (!Start(*transfer)) continue;  // ended
  }
  return moved;
}

HINTERNET TWinInetTransferSet::ConnectionTo(const TTransfer& transfer, DWORD* code) {
  const auto it = connections_.find(transfer.host_port);
  if (it != connections_.end()) return it->second;
  // No context: the connection handle reports nothing of its own.
  const HINTERNET connection =
      InternetConnectA(keeper_->Session(), transfer.request.host.c_str(), transfer.request.port, "",
                       "", INTERNET_SERVICE_HTTP, 0, 0);
  if (!connection) {
    *code = GetLastError();
    return nullptr;
  }
  connections_.emplace(transfer.host_port, connection);
  return connection;
}

void ApplyTimeouts(HINTERNET handle, const TTransferSetOptions& options) {
  const std::pair<DWORD, int32_t> timeouts[] = {
      {INTERNET_OPTION_CONNECT_TIMEOUT, options.connect_timeout_ms},
      {INTERNET_OPTION_SEND_TIMEOUT, options.send_timeout_ms},
      {INTERNET_OPTION_DATA_SEND_TIMEOUT, options.send_timeout_ms},
      {INTERNET_OPTION_RECEIVE_TIMEOUT, options.receive_timeout_ms},
      {INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, options.receive_timeout_ms},
  };
  for (const auto& [option, milliseconds] : timeouts) {
    DWORD value = WinInetTimeout(milliseconds);
    InternetSetOptionA(handle, option, &value, sizeof(value));
  }
}

// The wire of a transfer about to start: its request's header block, and
// its body cut to the block's "Content-Length:" figure.
std::unique_ptr<TWire> WireFor(TTransfer& transfer, TInbox* inbox) {
  auto wire = std::make_unique<TWire>();
  wire->inbox = inbox;
  wire->id = transfer.id;
  wire->header_block = transfer.request.header_block;
  wire->body = std::move(transfer.request.body);
  const int64_t announced = HeaderBlockContentLength(wire->header_block);
  if (announced >= 0 && static_cast<uint64_t>(announced) < wire->body.size())
    wire->body.resize(static_cast<size_t>(announced));
  return wire;
}

// Opens the request handle and sends; false when the transfer has ended.
bool TWinInetTransferSet::Start(TTransfer& transfer) {
  DWORD code = ERROR_INTERNET_INTERNAL_ERROR;
  const HINTERNET connection = ConnectionTo(transfer, &code);
  if (!connection) {
    FailWith(transfer, code);
    return false;
  }
  std::unique_ptr<TWire> wire = WireFor(transfer, inbox_);
  if (wire->body.size() > 0xFFFFFFFFu) {
    FailWith(transfer, ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<const char*> accept;
  for (const std::string& type : transfer.request.accept_types) accept.push_back(type.c_str());
  accept.push_back(nullptr);
  // The wire holds the inbox from before WinINet knows it: a handle that
  // fails while it is made may still report its closing.
  inbox_->HoldForWire();
  TWire* const raw_wire = wire.release();
  const HINTERNET handle =
      HttpOpenRequestA(connection, "POST", transfer.request.object_name.c_str(), nullptr, nullptr,
                       accept.data(), INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_CACHE_WRITE,
                       reinterpret_cast<DWORD_PTR>(raw_wire));
  if (!handle) {
    // Whether WinINet reported the closing is unknown: the wire (and with it
    // the inbox) is left to it rather than freed twice.
    FailWith(transfer, GetLastError());
    return false;
  }
  transfer.handle = handle;
  transfer.wire = raw_wire;
  ApplyTimeouts(handle, options_);
  transfer.last_activity = TClock::now();
  TWire& w = *transfer.wire;
  const BOOL sent =
      HttpSendRequestA(handle, w.header_block.empty() ? nullptr : w.header_block.data(),
                       static_cast<DWORD>(w.header_block.size()),
                       w.body.empty() ? nullptr : w.body.data(), static_cast<DWORD>(w.body.size()));
  if (sent) {
    OnSent(transfer.id);
    return Find(transfer.id) != nullptr;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    transfer.pending = true;
    return true;
  }
  FailWith(transfer, error);
  return false;
}

bool TWinInetTransferSet::TakeNotices() {
  const std::vector<TNotice> notices = inbox_->Take();
  for (const TNotice& notice : notices) OnNotice(notice);
  return !notices.empty();
}

void TWinInetTransferSet::OnNotice(const TNotice& notice) {
  TTransfer* transfer = Find(notice.id);
  // A notice of a handle already closed (cancelled, ended) is late news.
  if (!transfer || !transfer->pending || !transfer->handle) return;
  transfer->pending = false;
  const bool was_read = std::exchange(transfer->read_pending, false);
  if (notice.error != ERROR_SUCCESS) {
    FailWith(*transfer, notice.error);
  } else if (transfer->stage == TStage::Sending) {
    OnSent(notice.id);
  } else if (was_read) {
    // The read that went pending has filled the wire's buffer.
    const DWORD got = transfer->wire->bytes_read;
    if (got == 0) {
      AtBodyEnd(*transfer);
    } else {
      const TWireHold hold(transfer->wire);
      Arrived(*transfer, std::string_view(transfer->wire->buffer, got));
    }
  }
  // Else bytes are available: the next pull reads them.
}

// The status line and header have come: the handler hears of them and the
// body is read from now on.
void TWinInetTransferSet::OnSent(uint64_t id) {
  TTransfer& transfer = *Find(id);
  const std::string head = AnswerHead(transfer.handle);
  // Some WinINets (wine's) take a connection closed without an answer for an
  // answer with no header.
  if (head.compare(0, 5, "HTTP/") != 0) {
    FailWith(transfer, ERROR_INTERNET_CONNECTION_ABORTED);
    return;
  }
  transfer.content_length = AnswerContentLength(transfer.handle);
  transfer.keeps_connection = AnswerKeepsConnection(head);
  transfer.stage = TStage::Reading;
  transfer.last_activity = TClock::now();
  transfer.rate_floor = TRateFloor(options_.min_rate_bytes_per_second,
                                   std::chrono::milliseconds(options_.min_rate_window_ms));
  transfer.rate_floor.Restart(transfer.last_activity);
  transfer.handler->OnHead(id, AnswerStatus(transfer.handle), head);
}

bool TWinInetTransferSet::PullAll() {
  std::vector<uint64_t> ready;
  for (const auto& [id, transfer] : transfers_) {
    const TTransfer& t = *transfer;
    if (t.stage == TStage::Reading && !t.pending && !t.paused && !t.cancelled) ready.push_back(id);
  }
  for (const uint64_t id : ready) Pull(id);
  return !ready.empty();
}

// Hands one transfer's answer bytes to its handler until WinINet has none
// at hand (a query goes pending), the handler pauses, the answer ends or
// the transfer has had its turn.
void TWinInetTransferSet::Pull(uint64_t id) {
  int64_t turn = kBytesPerTurn;
  for (;;) {
    TTransfer* transfer = Find(id);
    if (!transfer || transfer->stage != TStage::Reading || transfer->pending || transfer->paused ||
        transfer->cancelled)
      return;
    if (!transfer->held.empty()) {
      const std::string held = std::move(transfer->held);
      transfer->held.clear();
      if (!transfer->handler->OnData(id, held)) {
        if ((transfer = Find(id)) != nullptr) {
          transfer->held = held;
          transfer->paused = true;
        }
      }
      continue;
    }
    if (turn <= 0) return;
    DWORD available = 0;
    if (!InternetQueryDataAvailable(transfer->handle, &available, 0, 0)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        transfer->pending = true;
      } else {
        FailWith(*transfer, error);
      }
      return;
    }
    if (available == 0) return AtBodyEnd(*transfer);
    TWire& wire = *transfer->wire;
    wire.bytes_read = 0;
    if (!InternetReadFile(transfer->handle, wire.buffer, std::min(available, kReadBufferSize),
                          &wire.bytes_read)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return FailWith(*transfer, error);
      transfer->pending = true;
      transfer->read_pending = true;
      return;
    }
    if (wire.bytes_read == 0) return AtBodyEnd(*transfer);
    turn -= wire.bytes_read;
    const TWireHold hold(&wire);
    Arrived(*transfer, std::string_view(wire.buffer, wire.bytes_read));
  }
}

// Bytes read from WinINet: counted, then handed over (or held while the
// transfer is paused). False when the handler did not take them.
bool TWinInetTransferSet::Arrived(TTransfer& transfer, std::string_view bytes) {
  const uint64_t id = transfer.id;
  transfer.received += static_cast<int64_t>(bytes.size());
  transfer.last_activity = TClock::now();
  transfer.rate_floor.Note(static_cast<int64_t>(bytes.size()));
  if (transfer.paused) {
    transfer.held.append(bytes);
    return false;
  }
  if (transfer.handler->OnData(id, bytes)) return true;
  if (TTransfer* still = Find(id)) {
    still->held.assign(bytes);
    still->paused = true;
  }
  return false;
}

// WinINet has no more body: complete by the answer's framing, or cut short.
void TWinInetTransferSet::AtBodyEnd(TTransfer& transfer) {
  if (transfer.content_length >= 0 && transfer.received < transfer.content_length) {
    return FailWith(transfer, ERROR_INTERNET_CONNECTION_ABORTED);
  }
  transfer.read_to_end = true;
  End(transfer, transfer.keeps_connection ? TTransferEnd::Complete : TTransferEnd::Closed,
      std::string());
}

bool TWinInetTransferSet::EndCancelled() {
  std::vector<uint64_t> cancelled;
  for (const auto& [id, transfer] : transfers_) {
    if (transfer->cancelled) cancelled.push_back(id);
  }
  for (const uint64_t id : cancelled) {
    if (TTransfer* transfer = Find(id)) End(*transfer, TTransferEnd::Cancelled, kCancelledText);
  }
  return !cancelled.empty();
}

bool TWinInetTransferSet::JudgeRateFloors() {
  const TClock::time_point now = TClock::now();
  std::vector<uint64_t> slow;
  for (const auto& [id, transfer] : transfers_) {
    TTransfer& t = *transfer;
    if (t.stage == TStage::Reading && !t.paused && !t.cancelled && t.rate_floor.TooSlow(now))
      slow.push_back(id);
  }
  for (const uint64_t id : slow) {
    TTransfer* transfer = Find(id);
    if (!transfer) continue;
    const TRateFloor& floor = transfer->rate_floor;
    End(*transfer, TTransferEnd::TimedOut,
        RateFloorText(floor.BytesPerSecond(), floor.Window(), floor.WindowBytes(),
                      transfer->host_port));
  }
  return !slow.empty();
}

void TWinInetTransferSet::FailWith(TTransfer& transfer, DWORD code) {
  code = AsWinInetCode(code);
  // A server silent past the receive time-out: some WinINets (wine's) report
  // the connection as terminated.
  if (code == ERROR_INTERNET_CONNECTION_ABORTED && options_.receive_timeout_ms > 0 &&
      TClock::now() - transfer.last_activity >=
          std::chrono::milliseconds(options_.receive_timeout_ms))
    code = ERROR_INTERNET_TIMEOUT;
  End(transfer, EndOfCode(code), WinInetText(code));
}

// Forgets the transfer, then tells its handler (which may add the next).
void TWinInetTransferSet::End(TTransfer& transfer, TTransferEnd end, const std::string& message) {
  const uint64_t id = transfer.id;
  TTransferHandler* handler = transfer.handler;
  Release(transfer);
  transfers_.erase(id);
  handler->OnEnd(id, end, message);
}

// Closes the transfer's request handle (WinINet gives its wire back), aside
// unless its answer was read to the end, and frees its connection slot.
void TWinInetTransferSet::Release(TTransfer& transfer) {
  if (transfer.handle) {
    if (transfer.read_to_end) {
      InternetCloseHandle(transfer.handle);
    } else {
      CloseRequestAside(transfer.handle, keeper_);
    }
    transfer.handle = nullptr;
    transfer.wire = nullptr;
  }
  transfer.pending = false;
  transfer.read_pending = false;
  if (transfer.holds_slot) {
    --busy_[transfer.host_port];
    transfer.holds_slot = false;
  }
}

}  // namespace

std::unique_ptr<TTransferSet> OpenTransferSet(const TTransferSetOptions& options,
                                              std::string* error) {
  const DWORD access_type = options.access == THttpAccess::Direct ? INTERNET_OPEN_TYPE_DIRECT
                                                                  : INTERNET_OPEN_TYPE_PRECONFIG;
  const HINTERNET session =
      InternetOpenA(options.user_agent.c_str(), access_type, nullptr, nullptr, INTERNET_FLAG_ASYNC);
  if (!session) {
    Fail(error, WinInetText(GetLastError()));
    return nullptr;
  }
  if (InternetSetStatusCallback(session, &StatusCallback) == INTERNET_INVALID_STATUS_CALLBACK) {
    const DWORD code = GetLastError();
    InternetCloseHandle(session);
    Fail(error, WinInetText(code));
    return nullptr;
  }
  // WinINets that keep their own limit of connections per server queue
  // requests beyond it; the set keeps its own limit, so WinINet's must not
  // be lower. A WinINet that takes the limit only process-wide keeps it.
  DWORD connections = static_cast<DWORD>(std::max(1, options.max_connections_per_host));
  InternetSetOptionA(session, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &connections,
                     sizeof(connections));
  auto* inbox = new TInbox;
  if (!inbox->Ready()) {
    const DWORD code = GetLastError();
    TInbox::Drop(inbox);
    InternetCloseHandle(session);
    Fail(error, WinInetText(code));
    return nullptr;
  }
  return std::make_unique<TWinInetTransferSet>(options, session, inbox);
}
