// TTransferSet over one libcurl multi handle: every transfer is an easy
// handle of that multi handle, driven by curl_multi_perform from Poll and
// woken by curl_multi_wakeup. The multi handle keeps its own cache of idle
// connections, so a transfer to a host reuses the connection an earlier one
// left open.
//
// libcurl calls the header and write callbacks from inside
// curl_multi_perform (and curl_easy_pause), where no multi call may be made.
// So the set changes the multi handle only between those calls: a handler's
// Add, Resume, Cancel and Remove are noted and carried out by Settle, which
// Poll runs before and after each round of libcurl's work. Pausing needs no
// call at all: the write callback of a transfer marked paused answers
// CURL_WRITEFUNC_PAUSE, and libcurl keeps the bytes for after the resume.
//
// The cap on connections per host is the set's own: a transfer waits in the
// set (not in libcurl) until fewer than the cap are in flight to its host,
// so its time limits start when it is handed to libcurl.

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rate_floor.h"
#include "platform/curl_shared.h"
#include "platform/transfer_set.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr char kCancelledText[] = "The call was cancelled";
// The longest wait inside Poll while transfers are in flight: the time
// limits and the rate floor are judged at least this often.
constexpr int kLimitCheckMs = 100;
// Idle connections the multi handle keeps per host allowed in flight.
constexpr long kKeptPerHostConnection = 2;

// libcurl's global state, set up once per process and never torn down.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct TSlistHolder {
  curl_slist* list = nullptr;
  ~TSlistHolder() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

class TCurlTransferSet;

// One exchange. Owned by the set; kept until the end of the Poll in which it
// ended or was removed, so that pointers held across handler calls stay good.
struct TTransfer {
  TCurlTransferSet* set = nullptr;
  uint64_t id = 0;
  TTransferHandler* handler = nullptr;  // null once removed
  CURL* easy = nullptr;
  TSlistHolder headers;
  std::string host;
  std::string host_port;  // "host:port", for messages and the per-host cap
  std::string url;
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::string head;  // status line and header lines of the last answer
  int status = 0;
  bool head_done = false;
  bool head_reported = false;

  bool added = false;        // in the multi handle
  bool ended = false;        // OnEnd called or removed
  bool want_paused = false;  // Pause, or the handler held bytes back
  bool curl_paused = false;  // the write callback answered CURL_WRITEFUNC_PAUSE
  bool resume_due = false;   // curl_easy_pause(CONT) to be made in Settle
  bool cancel_due = false;

  int64_t body_sent = 0;
  TClock::time_point last_activity;
  TRateFloor rate_floor{0, std::chrono::milliseconds(0)};
  bool answer_begun = false;

  ~TTransfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

class TCurlTransferSet final : public TTransferSet {
 public:
  TCurlTransferSet(const TTransferSetOptions& options, CURLM* multi)
      : options_(options), multi_(multi) {
    options_.max_connections_per_host = std::max(1, options_.max_connections_per_host);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(options_.max_connections_per_host));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      kKeptPerHostConnection * options_.max_connections_per_host + 4);
  }

  ~TCurlTransferSet() override {
    for (auto& [id, transfer] : transfers_) {
      if (transfer->added) curl_multi_remove_handle(multi_, transfer->easy);
    }
    transfers_.clear();
    for (auto& transfer : finished_) {
      if (transfer->added) curl_multi_remove_handle(multi_, transfer->easy);
    }
    finished_.clear();
    curl_multi_cleanup(multi_);
  }

  uint64_t Add(const TTransferRequest& request, TTransferHandler* handler,
               std::string* error) override {
    if (handler == nullptr) return FailId(error, "A transfer needs a handler");
    if (!CheckHttpHost(request.host, error)) return 0;
    if (HasControlOrSpace(request.object_name)) {
      return FailId(error, "The object name cannot be sent: it holds blanks or control characters");
    }
    auto transfer = std::make_unique<TTransfer>();
    transfer->set = this;
    transfer->id = next_id_++;
    transfer->handler = handler;
    transfer->host = request.host;
    const uint16_t port = request.port == 0 ? 80 : request.port;
    transfer->host_port = request.host + ":" + std::to_string(port);
    const bool ipv6 = request.host.find(':') != std::string::npos && request.host[0] != '[';
    transfer->url =
        "http://" + (ipv6 ? "[" + request.host + "]" : request.host) + ":" + std::to_string(port);
    if (request.object_name.empty() || request.object_name[0] != '/') transfer->url += '/';
    transfer->url += request.object_name;
    transfer->body = request.body;
    const int64_t announced = HeaderBlockContentLength(request.header_block);
    if (announced >= 0 && announced < static_cast<int64_t>(transfer->body.size())) {
      transfer->body.resize(static_cast<size_t>(announced));
    }
    transfer->rate_floor = TRateFloor(options_.min_rate_bytes_per_second,
                                      std::chrono::milliseconds(options_.min_rate_window_ms));
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr || !BuildHeaders(*transfer, request)) {
      return FailId(error, "Cannot create a transfer handle");
    }
    SetTransferOptions(*transfer);
    const uint64_t id = transfer->id;
    waiting_.push_back(transfer.get());
    transfers_.emplace(id, std::move(transfer));
    return id;
  }

  void Pause(uint64_t id) override {
    if (TTransfer* transfer = Find(id)) transfer->want_paused = true;
  }

  void Resume(uint64_t id) override {
    TTransfer* transfer = Find(id);
    if (transfer == nullptr || !transfer->want_paused) return;
    transfer->want_paused = false;
    if (transfer->curl_paused) transfer->resume_due = true;
    transfer->rate_floor.Restart(TClock::now());
    transfer->last_activity = TClock::now();
  }

  void Cancel(uint64_t id) override {
    if (TTransfer* transfer = Find(id)) transfer->cancel_due = true;
  }

  void Remove(uint64_t id) override {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return;
    TTransfer* transfer = found->second.get();
    transfer->handler = nullptr;
    transfer->ended = true;
    Retire(found);
  }

  void Poll(int max_wait_ms) override {
    activity_ = false;
    Settle();
    Perform();
    if (!activity_ && max_wait_ms > 0) {
      int wait = max_wait_ms;
      long curl_wait = -1;
      curl_multi_timeout(multi_, &curl_wait);
      if (curl_wait >= 0 && curl_wait < wait) wait = static_cast<int>(curl_wait);
      if (!transfers_.empty()) wait = std::min(wait, kLimitCheckMs);
      if (wait > 0) curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
      Perform();
    }
    finished_.clear();
  }

  void Wake() override { curl_multi_wakeup(multi_); }

  size_t Count() const override { return transfers_.size(); }

 private:
  using TTransfers = std::map<uint64_t, std::unique_ptr<TTransfer>>;

  static uint64_t FailId(std::string* error, const std::string& text) {
    Fail(error, text);
    return 0;
  }

  TTransfer* Find(uint64_t id) {
    auto found = transfers_.find(id);
    return found == transfers_.end() || found->second->ended ? nullptr : found->second.get();
  }

  bool BuildHeaders(TTransfer& transfer, const TTransferRequest& request) {
    if (!request.accept_types.empty()) {
      std::string accept = "Accept: ";
      for (size_t i = 0; i < request.accept_types.size(); ++i) {
        if (i > 0) accept += ", ";
        accept += request.accept_types[i];
      }
      if (!transfer.headers.Append(accept)) return false;
    }
    const std::string& block = request.header_block;
    size_t start = 0;
    while (start < block.size()) {
      size_t end = block.find("\r\n", start);
      const size_t next = end == std::string::npos ? block.size() : end + 2;
      if (end == std::string::npos) end = block.size();
      if (end > start && !transfer.headers.Append(block.substr(start, end - start))) return false;
      start = next;
    }
    // libcurl's own additions to a POST switched off.
    return transfer.headers.Append("Expect:") && transfer.headers.Append("Content-Type:");
  }

  void SetTransferOptions(TTransfer& transfer) {
    CURL* e = transfer.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(e, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, transfer.body.data());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &TCurlTransferSet::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TCurlTransferSet::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TCurlTransferSet::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, transfer.headers.list);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.connect_timeout_ms > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout_ms));
    }
    if (options_.access == THttpAccess::Direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (CURLSH* share = CurlSharedConnections()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  }

  // Carries out what was noted for the multi handle: resumes, cancels, the
  // removal of retired transfers and the start of waiting ones.
  void Settle() {
    for (int round = 0; round < 4; ++round) {
      bool again = false;
      std::vector<TTransfer*> due;
      for (auto& [id, transfer] : transfers_) {
        if (transfer->cancel_due || transfer->resume_due) due.push_back(transfer.get());
      }
      for (TTransfer* transfer : due) {
        if (transfer->ended) continue;
        if (transfer->cancel_due) {
          End(*transfer, TTransferEnd::Cancelled, kCancelledText);
          continue;
        }
        transfer->resume_due = false;
        transfer->curl_paused = false;
        // Delivers the bytes held back at once, through the write callback.
        in_curl_ = true;
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        in_curl_ = false;
        again = true;
      }
      DropRetired();
      Admit();
      if (!again) break;
    }
  }

  // Hands waiting transfers to libcurl while their host has room.
  void Admit() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      TTransfer* transfer = *it;
      if (transfer->ended) {
        it = waiting_.erase(it);
        continue;
      }
      int& in_flight = in_flight_[transfer->host_port];
      if (in_flight >= options_.max_connections_per_host) {
        ++it;
        continue;
      }
      it = waiting_.erase(it);
      if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
        End(*transfer, TTransferEnd::Failed,
            "Cannot start the transfer (" + transfer->host_port + ")");
        continue;
      }
      transfer->added = true;
      ++in_flight;
      transfer->last_activity = TClock::now();
    }
  }

  // Transfers whose end was noted: out of the multi handle.
  void DropRetired() {
    for (auto& transfer : finished_) Detach(*transfer);
  }

  void Detach(TTransfer& transfer) {
    if (!transfer.added || in_curl_) return;
    curl_multi_remove_handle(multi_, transfer.easy);
    transfer.added = false;
    int& in_flight = in_flight_[transfer.host_port];
    if (in_flight > 0) --in_flight;
  }

  // One round of libcurl's work, then the ends, the limits and the notes
  // handlers left.
  void Perform() {
    int running = 0;
    in_curl_ = true;
    curl_multi_perform(multi_, &running);
    in_curl_ = false;
    CollectDone();
    CheckLimits();
    Settle();
  }

  void CollectDone() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      TTransfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer == nullptr || transfer->ended) continue;
      const CURLcode result = message->data.result;
      if (result == CURLE_OK) {
        ReportHead(*transfer);
        End(*transfer,
            AnswerKeepsConnection(transfer->head) ? TTransferEnd::Complete : TTransferEnd::Closed,
            std::string());
        continue;
      }
      // libcurl sets the OS error only for socket failures.
      long os_errno = 0;
      if (result == CURLE_COULDNT_CONNECT || result == CURLE_SEND_ERROR ||
          result == CURLE_RECV_ERROR) {
        curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &os_errno);
      }
      End(*transfer, KindOf(result, os_errno), CauseOf(*transfer, result, os_errno));
    }
  }

  static TTransferEnd KindOf(CURLcode result, long os_errno) {
    switch (result) {
      case CURLE_COULDNT_CONNECT:
        if (os_errno == ECONNREFUSED) return TTransferEnd::Refused;
        if (os_errno == ETIMEDOUT) return TTransferEnd::TimedOut;
        return TTransferEnd::Failed;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return TTransferEnd::Reset;
      case CURLE_OPERATION_TIMEDOUT:
        return TTransferEnd::TimedOut;
      default:
        return TTransferEnd::Failed;
    }
  }

  // A failed transfer's cause in words: what went wrong and with whom (the
  // texts of the blocking transport).
  std::string CauseOf(const TTransfer& transfer, CURLcode result, long os_errno) const {
    const std::string curl_text = transfer.error_buffer[0] != '\0'
                                      ? std::string(transfer.error_buffer)
                                      : curl_easy_strerror(result);
    return CurlCauseText(result, curl_text, os_errno, transfer.host, transfer.host_port,
                         options_.connect_timeout_ms);
  }

  // The inactivity limits and the rate floor of every transfer in flight.
  void CheckLimits() {
    const TClock::time_point now = TClock::now();
    std::vector<std::pair<TTransfer*, std::string>> too_slow;
    for (auto& [id, holder] : transfers_) {
      TTransfer& transfer = *holder;
      if (!transfer.added || transfer.ended) continue;
      if (transfer.curl_paused || transfer.want_paused) {
        // Held back by the owner, not slow: the clocks start anew.
        transfer.last_activity = now;
        transfer.rate_floor.Restart(now);
        continue;
      }
      if (transfer.answer_begun && transfer.rate_floor.TooSlow(now)) {
        too_slow.emplace_back(
            &transfer,
            RateFloorText(transfer.rate_floor.BytesPerSecond(), transfer.rate_floor.Window(),
                          transfer.rate_floor.WindowBytes(), transfer.host_port));
        continue;
      }
      const bool sending = transfer.body_sent < static_cast<int64_t>(transfer.body.size());
      const int32_t limit = sending ? options_.send_timeout_ms : options_.receive_timeout_ms;
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.last_activity);
      if (limit <= 0 || idle.count() < limit) continue;
      const std::string cause = sending                 ? "request not taken by the server within "
                                : transfer.answer_begun ? "answer stalled: nothing received for "
                                                        : "no answer within ";
      too_slow.emplace_back(&transfer,
                            cause + DurationText(limit) + " (" + transfer.host_port + ")");
    }
    for (auto& [transfer, text] : too_slow) End(*transfer, TTransferEnd::TimedOut, text);
  }

  void ReportHead(TTransfer& transfer) {
    if (transfer.head_reported || transfer.handler == nullptr) return;
    transfer.head_reported = true;
    activity_ = true;
    transfer.handler->OnHead(transfer.id, transfer.status, transfer.head);
  }

  // The transfer's one end: out of the multi handle, forgotten, reported.
  void End(TTransfer& transfer, TTransferEnd end, const std::string& message) {
    if (transfer.ended) return;
    transfer.ended = true;
    TTransferHandler* handler = transfer.handler;
    transfer.handler = nullptr;
    const uint64_t id = transfer.id;
    auto found = transfers_.find(id);
    if (found != transfers_.end()) Retire(found);
    activity_ = true;
    if (handler != nullptr) handler->OnEnd(id, end, message);
  }

  // Moves the transfer to the retired ones (dropped at the end of Poll) and
  // out of the multi handle unless libcurl is running.
  void Retire(TTransfers::iterator found) {
    TTransfer& transfer = *found->second;
    finished_.push_back(std::move(found->second));
    transfers_.erase(found);
    Detach(transfer);
  }

  void NoteReceived(TTransfer& transfer, size_t bytes) {
    transfer.last_activity = TClock::now();
    if (!transfer.answer_begun) {
      transfer.answer_begun = true;
      transfer.rate_floor.Restart(transfer.last_activity);
    }
    transfer.rate_floor.Note(static_cast<int64_t>(bytes));
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<TTransfer*>(user);
    if (uploaded > transfer->body_sent) {
      transfer->body_sent = uploaded;
      transfer->last_activity = TClock::now();
    }
    return 0;
  }

  static TCurlTransferSet* SetOf(TTransfer* transfer) { return transfer->set; }

  static size_t OnHeader(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    const size_t n = size * count;
    std::string_view line(buffer, n);
    SetOf(transfer)->NoteReceived(*transfer, n);
    if (line.substr(0, 5) == "HTTP/") {
      transfer->head_done = false;
      transfer->head.clear();
      transfer->status = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          transfer->status = transfer->status * 10 + (line[i] - '0');
        }
      }
    }
    if (line != "\r\n" && line != "\n") {
      transfer->head.append(line.substr(0, line.find_last_not_of("\r\n") + 1));
      transfer->head.append("\r\n");
    } else if (transfer->status < 100 || transfer->status >= 200) {
      // An interim answer (100 Continue) is followed by the real one.
      transfer->head_done = true;
      SetOf(transfer)->ReportHead(*transfer);
    }
    return n;
  }

  static size_t OnWrite(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    TCurlTransferSet* set = SetOf(transfer);
    const size_t n = size * count;
    set->ReportHead(*transfer);
    if (transfer->handler == nullptr || transfer->cancel_due) {
      // Removed or about to be cancelled: hold the bytes until the handle goes.
      transfer->curl_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (transfer->want_paused || !transfer->handler->OnData(transfer->id, {buffer, n})) {
      transfer->want_paused = true;
      transfer->curl_paused = true;
      set->activity_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    set->activity_ = true;
    set->NoteReceived(*transfer, n);
    return n;
  }

  TTransferSetOptions options_;
  CURLM* multi_;
  uint64_t next_id_ = 1;
  TTransfers transfers_;
  std::deque<TTransfer*> waiting_;
  std::map<std::string, int> in_flight_;  // transfers in the multi handle per host
  std::vector<std::unique_ptr<TTransfer>> finished_;
  bool in_curl_ = false;   // inside a libcurl call that runs callbacks
  bool activity_ = false;  // a handler was called in this Poll
};

}  // namespace

std::unique_ptr<TTransferSet> OpenTransferSet(const TTransferSetOptions& options,
                                              std::string* error) {
  if (!CurlReady()) {
    Fail(error, "libcurl could not be initialised");
    return nullptr;
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    Fail(error, "Cannot create a transfer set");
    return nullptr;
  }
  return std::make_unique<TCurlTransferSet>(options, multi);
}
