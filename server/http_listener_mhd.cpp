// THttpListener over libmicrohttpd: internal thread pool with epoll, a
// listening socket of our own (so that a port in use gives a clear message),
// connection limits, and a watcher thread that cuts off slow connections.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/decimal.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/scoped_fd.h"
#include "forwarded_for.h"
#include "http_listener.h"
#include "listening_socket.h"
#include "memory_budget.h"
#include "server_log.h"
#include "socket_progress.h"
#include "work_pool.h"

namespace {

using TClock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now().time_since_epoch())
      .count();
}

// How often the watcher looks at the connections.
constexpr std::chrono::milliseconds kWatchInterval{200};
// Bodies up to this size are not counted against the body memory: the
// connection limit bounds them, and the cheapest requests must pass even when
// large bodies have taken all of it.
constexpr int64_t kUncountedBodyBytes = int64_t{64} * 1024;
// Bodies without a declared length take body memory in steps of this size.
constexpr int64_t kChunkedReserveStep = int64_t{256} * 1024;
// Connections closed with their answer still being taken that the watcher
// keeps watching at most (each holds a descriptor); beyond it the system
// carries on with the rest of such answers on its own, as it does without a
// watcher.
constexpr size_t kMaxLingering = 1024;
// Answers up to this size are not counted against the answer memory, for the
// same reason: refusals and short answers always go out.
constexpr int64_t kUncountedAnswerBytes = int64_t{64} * 1024;

// What the watcher knows of one open connection. Written by the worker that
// serves it, read by the watcher; cut belongs to the watcher alone. In
// kWork the server is making the answer: nothing is asked of the client.
struct TConnectionWatch {
  enum TPhase : int { kHead, kBody, kWork, kAnswer };
  int fd = -1;
  std::atomic<int> phase{kHead};
  std::atomic<int64_t> phase_start_ms{0};
  std::atomic<int64_t> body_bytes{0};
  // The last answer queued: when, and what the peer had acknowledged then
  // (-1: the system cannot tell). Kept after the answer is written out.
  std::atomic<int64_t> answer_start_ms{0};
  std::atomic<int64_t> acked_at_start{0};
  bool cut = false;
  std::string address;  // the peer's address, as the per-address limit counts it
};

// One request in progress on a connection.
struct TRequestState {
  std::string body;
  int64_t reserved = 0;  // body memory taken for this request
  bool too_large = false;
  bool not_post = false;
  bool busy = false;    // no body memory left
  bool is_get = false;  // also not_post: refused unless it names a plain page
  // The forwarded client this request is counted for (behind the trusted
  // proxy), or empty.
  std::string client;
  // Heavy work handed to the background pool: the connection is suspended
  // until it is done; then the answer is sent.
  bool deferred = false;
  std::shared_ptr<const std::string> deferred_answer;
};

// A connection the HTTP layer has closed while its peer had not yet taken
// all of the answer: the system still sends the rest, and the watcher, which
// owns this descriptor, still holds the peer to the answer rate.
struct TLingering {
  int fd = -1;
  int64_t answer_start_ms = 0;
  int64_t acked_at_start = 0;
};

// Keeps an answer, and the answer memory it holds, until libmicrohttpd has
// sent it or the connection has gone.
struct TAnswerHolder {
  std::shared_ptr<const std::string> bytes;
  TBudgetCharge charge;
};

void FreeAnswer(void* cls) { delete static_cast<TAnswerHolder*>(cls); }

// Makes the last close of a socket reset its connection: what the peer has
// not taken is dropped at once instead of being sent on by the system.
void ResetOnClose(int fd) {
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
}

std::string PeerText(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "-";
  const sockaddr* addr = info->client_addr;
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "-";
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                         const char* value, size_t value_size) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(std::string(key, key_size),
                        value ? std::string(value, value_size) : std::string());
  return MHD_YES;
}

}  // namespace

struct THttpListener::TImpl {
  TSettings settings;
  THttpHandler* handler = nullptr;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;

  // Limits that UpdateLimits may change while serving.
  std::atomic<int64_t> max_body_bytes{0};
  std::atomic<int> header_timeout_seconds{0};
  std::atomic<int64_t> min_body_rate{0};
  std::atomic<int64_t> min_answer_rate{0};

  // Request bodies held, and answers queued and not yet sent, by all
  // connections.
  TMemoryBudget body_memory{0};
  TMemoryBudget answer_memory{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> busy_refusals{0};
  std::atomic<uint64_t> answer_refusals{0};
  std::atomic<uint64_t> per_address_refusals{0};

  // The per-address limit: connections open from each peer address, and,
  // behind the trusted proxy (whose own connections it does not count),
  // requests in progress for each forwarded client.
  TMutex address_mutex;
  std::map<std::string, int> open_per_address GUARDED_BY(address_mutex);
  std::map<std::string, int> requests_per_client GUARDED_BY(address_mutex);

  // Counts a connection; false when its address already has as many open
  // as the limit allows.
  bool AdmitConnection(const std::string& address) EXCLUDES(address_mutex) {
    if (!settings.trusted_proxy.empty() && address == settings.trusted_proxy) return true;
    TMutexLock lock(address_mutex);
    int& open = open_per_address[address];
    if (open >= settings.max_connections_per_address) {
      if (open == 0) open_per_address.erase(address);
      return false;
    }
    ++open;
    return true;
  }
  void ForgetConnection(const std::string& address) EXCLUDES(address_mutex) {
    TMutexLock lock(address_mutex);
    auto it = open_per_address.find(address);
    if (it != open_per_address.end() && --it->second <= 0) open_per_address.erase(it);
  }
  bool AdmitRequest(const std::string& client) EXCLUDES(address_mutex) {
    TMutexLock lock(address_mutex);
    int& running = requests_per_client[client];
    if (running >= settings.max_connections_per_address) {
      if (running == 0) requests_per_client.erase(client);
      return false;
    }
    ++running;
    return true;
  }
  void ForgetRequest(const std::string& client) EXCLUDES(address_mutex) {
    TMutexLock lock(address_mutex);
    auto it = requests_per_client.find(client);
    if (it != requests_per_client.end() && --it->second <= 0) requests_per_client.erase(it);
  }
  std::string PerAddressText(const std::string& address) const {
    return "too many connections from " + address + " (limit " +
           std::to_string(settings.max_connections_per_address) +
           ", --max-connections-per-address)";
  }

  // Requests whose head is complete and whose answer is not yet sent.
  TMutex flight_mutex;
  std::condition_variable flight_cv;
  int in_flight GUARDED_BY(flight_mutex) = 0;
  std::atomic<int> handlers_running{0};
  std::atomic<int64_t> last_progress_ms{0};

  TMutex watch_mutex;
  std::condition_variable watch_cv;
  bool watch_stop GUARDED_BY(watch_mutex) = false;
  std::unordered_set<TConnectionWatch*> watched GUARDED_BY(watch_mutex);
  std::vector<TLingering> lingering GUARDED_BY(watch_mutex);
  std::thread watcher;

  std::atomic<int> heavy_in_flight{0};
  // Heavy jobs handed to the pool whose connection is not yet resumed.
  TMutex heavy_mutex;
  std::condition_variable heavy_cv;
  int heavy_jobs GUARDED_BY(heavy_mutex) = 0;

  // Takes bytes of body memory; false when they do not fit.
  bool ReserveBody(int64_t bytes) { return body_memory.Take(bytes); }
  void ReleaseBody(TRequestState* state) {
    body_memory.Give(state->reserved);
    state->reserved = 0;
  }

  // Queues an answer. One above kUncountedAnswerBytes takes answer memory
  // until it is sent; when that is spent, a 503 refusal goes instead.
  bool QueueBytes(MHD_Connection* connection, unsigned int status,
                  std::shared_ptr<const std::string> bytes, const char* content_type) {
    EnterAnswer(WatchOf(connection));
    auto* holder = new (std::nothrow) TAnswerHolder{std::move(bytes), TBudgetCharge()};
    if (!holder) return false;
    const auto size = static_cast<int64_t>(holder->bytes->size());
    if (size > kUncountedAnswerBytes && !holder->charge.Take(&answer_memory, size)) {
      ++answer_refusals;
      try {
        holder->bytes = handler->Refusal(Describe(connection, false), AnswerBusyText());
      } catch (...) {
        holder->bytes = nullptr;
      }
      if (!holder->bytes) {
        delete holder;
        return QueueStatus(connection, MHD_HTTP_SERVICE_UNAVAILABLE);
      }
      status = MHD_HTTP_SERVICE_UNAVAILABLE;
      content_type = "application/octet-stream";
    }
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        holder->bytes->size(), const_cast<char*>(holder->bytes->data()), &FreeAnswer, holder);
    if (!response) {
      delete holder;
      return false;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
  }
  bool QueueAnswer(MHD_Connection* connection, std::shared_ptr<const std::string> bytes,
                   unsigned int status = MHD_HTTP_OK) {
    return QueueBytes(connection, status, std::move(bytes), "application/octet-stream");
  }
  // An empty answer with a status, when even a refusal cannot be made.
  static bool QueueStatus(MHD_Connection* connection, unsigned int status) {
    EnterAnswer(WatchOf(connection));
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response) return false;
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
  }

  THttpRequest Describe(MHD_Connection* connection, bool with_headers) {
    THttpRequest request;
    request.peer = PeerText(connection);
    if (with_headers) {
      MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
    }
    return request;
  }

  static TConnectionWatch* WatchOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<TConnectionWatch*>(info->socket_context) : nullptr;
  }
  static void EnterPhase(TConnectionWatch* watch, int phase) {
    if (!watch) return;
    watch->phase_start_ms = NowMs();
    watch->body_bytes = 0;
    watch->phase = phase;
  }
  // The answer is queued: from here the client's rate of taking it counts.
  static void EnterAnswer(TConnectionWatch* watch) {
    if (!watch) return;
    int64_t acked = 0;
    if (watch->fd < 0 || !BytesAcknowledged(watch->fd, &acked)) acked = -1;  // cannot tell
    watch->acked_at_start = acked;
    watch->answer_start_ms = NowMs();
    EnterPhase(watch, TConnectionWatch::kAnswer);
  }

  // The first call for a request: the head is complete. Sorts out what
  // cannot be served and takes body memory for a declared length.
  MHD_Result BeginRequest(MHD_Connection* connection, const char* method, TRequestState* state)
      EXCLUDES(flight_mutex) {
    {
      TMutexLock lock(flight_mutex);
      ++in_flight;
    }
    last_progress_ms = NowMs();
    EnterPhase(WatchOf(connection), TConnectionWatch::kBody);
    state->is_get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (!settings.trusted_proxy.empty()) {
      const THttpRequest head = Describe(connection, true);
      if (PeerAddress(head.peer) == settings.trusted_proxy) {
        std::string client = ForwardedClient(head, settings.trusted_proxy);
        if (!client.empty()) {
          if (!AdmitRequest(client)) {
            ++per_address_refusals;
            return QueueAnswer(connection, handler->Refusal(head, PerAddressText(client)),
                               MHD_HTTP_SERVICE_UNAVAILABLE)
                       ? MHD_YES
                       : MHD_NO;
          }
          state->client = std::move(client);
        }
      }
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
      state->not_post = true;
      return MHD_YES;
    }
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length) return MHD_YES;
    // A length that is not a plain decimal, or too large to read, is refused
    // like one over the limit.
    uint64_t declared = 0;
    if (!ParseUnsignedDecimal(length, UINT64_MAX, declared) ||
        declared > static_cast<uint64_t>(max_body_bytes.load())) {
      state->too_large = true;
    } else if (static_cast<int64_t>(declared) > kUncountedBodyBytes &&
               !ReserveBody(static_cast<int64_t>(declared))) {
      state->busy = true;
    } else {
      if (static_cast<int64_t>(declared) > kUncountedBodyBytes) {
        state->reserved = static_cast<int64_t>(declared);
      }
      try {
        state->body.reserve(static_cast<size_t>(declared));
      } catch (const std::bad_alloc&) {
        state->busy = true;
      }
    }
    if (!state->too_large && !state->busy) return MHD_YES;
    // Answer at once; libmicrohttpd closes the connection afterwards
    // instead of reading the body.
    ReleaseBody(state);
    THttpRequest request = Describe(connection, false);
    if (state->busy) {
      ++busy_refusals;
      return QueueAnswer(connection, handler->Refusal(request, BusyText()),
                         MHD_HTTP_SERVICE_UNAVAILABLE)
                 ? MHD_YES
                 : MHD_NO;
    }
    return QueueAnswer(connection, handler->Refusal(request, TooLargeText())) ? MHD_YES : MHD_NO;
  }

  // A piece of the body.
  void TakeBody(MHD_Connection* connection, TRequestState* state, const char* data, size_t size) {
    last_progress_ms = NowMs();
    if (TConnectionWatch* watch = WatchOf(connection)) {
      watch->body_bytes += static_cast<int64_t>(size);
    }
    if (state->too_large || state->not_post || state->busy) return;
    const int64_t needed = static_cast<int64_t>(state->body.size() + size);
    if (needed > max_body_bytes.load()) {
      state->too_large = true;
    } else if (needed > std::max(state->reserved, kUncountedBodyBytes)) {
      const int64_t more = std::max(needed - state->reserved, kChunkedReserveStep);
      if (ReserveBody(more)) {
        state->reserved += more;
      } else {
        state->busy = true;
        ++busy_refusals;
      }
    }
    if (!state->too_large && !state->busy) {
      try {
        state->body.append(data, size);
        return;
      } catch (const std::bad_alloc&) {
        state->busy = true;
        ++busy_refusals;
      }
    }
    std::string().swap(state->body);
    ReleaseBody(state);
  }

  // The whole request is in: the answer.
  MHD_Result FinishRequest(MHD_Connection* connection, const char* url, const char* method,
                           TRequestState* state) {
    EnterPhase(WatchOf(connection), TConnectionWatch::kWork);
    std::string page;
    if (state->is_get && handler->PlainPage(url, &page)) {
      return QueueBytes(connection, MHD_HTTP_OK, std::make_shared<const std::string>(page),
                        "text/plain; charset=utf-8")
                 ? MHD_YES
                 : MHD_NO;
    }
    const bool usable = !state->not_post && !state->too_large && !state->busy;
    THttpRequest request = Describe(connection, usable);
    std::shared_ptr<const std::string> answer;
    THttpHandler::THeavyWork heavy;
    unsigned int status = MHD_HTTP_OK;
    ++handlers_running;
    try {
      if (state->not_post) {
        answer =
            handler->Refusal(request, std::string("only POST requests are served, not ") + method);
      } else if (state->too_large) {
        answer = handler->Refusal(request, TooLargeText());
      } else if (state->busy) {
        answer = handler->Refusal(request, BusyText());
        status = MHD_HTTP_SERVICE_UNAVAILABLE;
      } else {
        request.body = std::move(state->body);
        answer = handler->Handle(request, &heavy);
      }
    } catch (...) {
      answer = nullptr;  // out of memory even for the refusal
      heavy = nullptr;
    }
    if (!answer && heavy) {
      // Counted as a running handler until the answer is queued, so that a
      // stop waits for it.
      ReleaseBody(state);
      state->deferred = true;
      ++heavy_in_flight;
      MHD_suspend_connection(connection);
      {
        TMutexLock lock(heavy_mutex);
        ++heavy_jobs;
      }
      settings.pool->Submit([this, connection, state, heavy = std::move(heavy)]() mutable {
        try {
          state->deferred_answer = heavy();
        } catch (...) {
          state->deferred_answer = nullptr;
        }
        heavy = nullptr;  // what it holds goes before Stop() may return
        last_progress_ms = NowMs();
        MHD_resume_connection(connection);  // Access comes again and sends it
        TMutexLock lock(heavy_mutex);
        if (--heavy_jobs == 0) heavy_cv.notify_all();
      });
      return MHD_YES;
    }
    --handlers_running;
    ReleaseBody(state);
    if (!answer) return QueueStatus(connection, MHD_HTTP_INTERNAL_SERVER_ERROR) ? MHD_YES : MHD_NO;
    return QueueAnswer(connection, std::move(answer), status) ? MHD_YES : MHD_NO;
  }

  // The connection is back from the background pool with its answer.
  MHD_Result SendDeferred(MHD_Connection* connection, TRequestState* state) {
    state->deferred = false;
    --heavy_in_flight;
    --handlers_running;
    std::shared_ptr<const std::string> answer = std::move(state->deferred_answer);
    if (!answer) return QueueStatus(connection, MHD_HTTP_INTERNAL_SERVER_ERROR) ? MHD_YES : MHD_NO;
    return QueueAnswer(connection, std::move(answer)) ? MHD_YES : MHD_NO;
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload_data,
                           size_t* upload_data_size, void** con_cls) {
    auto* self = static_cast<TImpl*>(cls);
    auto* state = static_cast<TRequestState*>(*con_cls);
    if (!state) {
      state = new (std::nothrow) TRequestState;
      if (!state) return MHD_NO;
      *con_cls = state;
      return self->BeginRequest(connection, method, state);
    }
    if (state->deferred) return self->SendDeferred(connection, state);
    if (*upload_data_size > 0) {
      self->TakeBody(connection, state, upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    return self->FinishRequest(connection, url, method, state);
  }

  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        MHD_RequestTerminationCode) {
    auto* self = static_cast<TImpl*>(cls);
    auto* state = static_cast<TRequestState*>(*con_cls);
    if (!state) return;
    if (state->deferred) {  // closed before its answer could be sent
      --self->heavy_in_flight;
      --self->handlers_running;
    }
    self->ReleaseBody(state);
    if (!state->client.empty()) self->ForgetRequest(state->client);
    delete state;
    *con_cls = nullptr;
    EnterPhase(WatchOf(connection), TConnectionWatch::kHead);  // a kept-alive next request
    self->last_progress_ms = NowMs();
    TMutexLock lock(self->flight_mutex);
    --self->in_flight;
    self->flight_cv.notify_all();
  }

  static void ConnectionEvent(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<TImpl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* watch = new (std::nothrow) TConnectionWatch;
      if (!watch) return;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      watch->fd = info ? info->connect_fd : -1;
      EnterPhase(watch, TConnectionWatch::kHead);
      const std::string address = PeerAddress(PeerText(connection));
      if (self->AdmitConnection(address)) {
        watch->address = address;
      } else {
        // Over the per-address limit: cut before any request is read.
        ++self->per_address_refusals;
        if (self->settings.log_errors) LogLine("http: refused: " + self->PerAddressText(address));
        if (watch->fd >= 0) {
          ResetOnClose(watch->fd);
          shutdown(watch->fd, SHUT_RDWR);
        }
      }
      *socket_context = watch;
      TMutexLock lock(self->watch_mutex);
      self->watched.insert(watch);
      return;
    }
    auto* watch = static_cast<TConnectionWatch*>(*socket_context);
    if (!watch) return;
    if (!watch->address.empty()) self->ForgetConnection(watch->address);
    {
      // The socket is closed only after this returns, so the watcher never
      // shuts down a descriptor that has been given to another connection.
      TMutexLock lock(self->watch_mutex);
      self->watched.erase(watch);
      self->KeepWatchingAnswer(*watch);
    }
    delete watch;
    *socket_context = nullptr;
  }

  // A connection closed with part of its answer not yet taken stays watched
  // on a descriptor of its own.
  void KeepWatchingAnswer(const TConnectionWatch& watch) REQUIRES(watch_mutex) {
    int64_t unacknowledged = 0;
    if (watch.cut || watch.fd < 0 || watch.answer_start_ms.load() == 0 ||
        lingering.size() >=
            std::min(kMaxLingering, static_cast<size_t>(settings.max_connections)) ||
        watch.acked_at_start.load() < 0 || min_answer_rate.load() <= 0 ||
        !BytesUnacknowledged(watch.fd, &unacknowledged) || unacknowledged == 0) {
      return;
    }
    const int fd = fcntl(watch.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    try {
      lingering.push_back(
          TLingering{fd, watch.answer_start_ms.load(), watch.acked_at_start.load()});
    } catch (...) {
      close(fd);
    }
  }

  // True when the peer has taken its answer slower than the minimum rate.
  bool AnswerTooSlow(int fd, int64_t answer_start_ms, int64_t acked_at_start,
                     int64_t now_ms) const {
    const int64_t elapsed_ms = now_ms - answer_start_ms;
    if (elapsed_ms <= int64_t{settings.answer_grace_seconds} * 1000 || acked_at_start < 0) {
      return false;
    }
    int64_t acked = 0;
    if (!BytesAcknowledged(fd, &acked)) return false;
    return (acked - acked_at_start) * 1000 < min_answer_rate.load() * elapsed_ms;
  }

  // Closes the lingering connections whose answers have been taken, and
  // resets those whose peers take them too slowly.
  void WatchLingering(int64_t now_ms) REQUIRES(watch_mutex) {
    for (size_t i = 0; i < lingering.size();) {
      const TLingering& l = lingering[i];
      int64_t unacknowledged = 0;
      const bool done = !BytesUnacknowledged(l.fd, &unacknowledged) || unacknowledged == 0;
      const bool slow = !done && AnswerTooSlow(l.fd, l.answer_start_ms, l.acked_at_start, now_ms);
      if (!done && !slow) {
        ++i;
        continue;
      }
      if (slow) {
        ResetOnClose(l.fd);  // the HTTP layer has closed its own descriptor
        ++dropped;
      }
      close(l.fd);
      lingering[i] = lingering.back();
      lingering.pop_back();
    }
  }

  // True when the connection has been too slow for its phase.
  bool TooSlow(const TConnectionWatch& watch, int64_t now_ms) const {
    const int64_t elapsed_ms = now_ms - watch.phase_start_ms.load();
    switch (watch.phase.load()) {
      case TConnectionWatch::kHead:
        return elapsed_ms > int64_t{header_timeout_seconds.load()} * 1000;
      case TConnectionWatch::kBody:
        return elapsed_ms > int64_t{settings.body_grace_seconds} * 1000 &&
               watch.body_bytes.load() * 1000 < min_body_rate.load() * elapsed_ms;
      case TConnectionWatch::kAnswer:
        return AnswerTooSlow(watch.fd, watch.phase_start_ms.load(), watch.acked_at_start.load(),
                             now_ms);
      default:
        return false;  // the server is at work; a stop cuts it if need be
    }
  }

  // Cuts off slow connections: shutting the socket down makes the HTTP layer
  // see its end and close it in its own time, and that close resets the
  // connection (what the client has not taken of its answer is dropped,
  // instead of being trickled to it by the system).
  void Watch() EXCLUDES(watch_mutex) {
    TMutexLock lock(watch_mutex);
    while (!watch_stop) {
      watch_cv.wait_for(lock.Native(), kWatchInterval);
      if (watch_stop) return;
      const int64_t now_ms = NowMs();
      for (TConnectionWatch* watch : watched) {
        if (watch->cut || watch->fd < 0 || !TooSlow(*watch, now_ms)) continue;
        ResetOnClose(watch->fd);
        shutdown(watch->fd, SHUT_RDWR);
        watch->cut = true;
        ++dropped;
      }
      WatchLingering(now_ms);
    }
  }

  static void Logger(void* cls, const char* format, va_list args) {
    auto* self = static_cast<TImpl*>(cls);
    if (!self->settings.log_errors) return;
    char buffer[512];
    vsnprintf(buffer, sizeof(buffer), format, args);
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    LogLine("http: " + text);
  }

  std::string TooLargeText() const {
    return "request body above the limit of " + std::to_string(max_body_bytes.load()) + " bytes";
  }
  std::string BusyText() const {
    return "server busy: request bodies in memory would exceed " +
           std::to_string(body_memory.Limit()) + " bytes";
  }
  std::string AnswerBusyText() const {
    return "server busy: answers waiting to be sent would exceed " +
           std::to_string(answer_memory.Limit()) + " bytes";
  }

  // Waits for the requests in flight as Stop describes.
  void Drain() EXCLUDES(flight_mutex);
};

THttpListener::THttpListener(TSettings settings, THttpHandler* handler)
    : impl_(std::make_unique<TImpl>()) {
  impl_->settings = std::move(settings);
  impl_->handler = handler;
  TLimits limits;
  limits.max_body_bytes = impl_->settings.max_body_bytes;
  limits.body_memory_bytes = impl_->settings.body_memory_bytes;
  limits.answer_memory_bytes = impl_->settings.answer_memory_bytes;
  limits.header_timeout_seconds = impl_->settings.header_timeout_seconds;
  limits.min_body_bytes_per_second = impl_->settings.min_body_bytes_per_second;
  limits.min_answer_bytes_per_second = impl_->settings.min_answer_bytes_per_second;
  UpdateLimits(limits);
}

THttpListener::~THttpListener() { Stop(); }

void THttpListener::UpdateLimits(const TLimits& limits) {
  impl_->max_body_bytes = limits.max_body_bytes;
  impl_->body_memory.SetLimit(limits.body_memory_bytes);
  impl_->answer_memory.SetLimit(limits.answer_memory_bytes);
  impl_->header_timeout_seconds = limits.header_timeout_seconds;
  impl_->min_body_rate = limits.min_body_bytes_per_second;
  impl_->min_answer_rate = limits.min_answer_bytes_per_second;
}

uint64_t THttpListener::DroppedConnections() const { return impl_->dropped.load(); }
uint64_t THttpListener::BusyRefusals() const { return impl_->busy_refusals.load(); }
uint64_t THttpListener::AnswerRefusals() const { return impl_->answer_refusals.load(); }
uint64_t THttpListener::PerAddressRefusals() const { return impl_->per_address_refusals.load(); }
int64_t THttpListener::BodyBytesHeld() const { return impl_->body_memory.Held(); }
TMemoryBudget* THttpListener::BodyMemory() { return &impl_->body_memory; }
TMemoryBudget* THttpListener::AnswerMemory() { return &impl_->answer_memory; }
int THttpListener::HeavyInFlight() const { return impl_->heavy_in_flight.load(); }

bool THttpListener::Start(std::string* error) {
  TImpl& s = *impl_;
  bool ipv6 = false;
  TScopedFd listen_socket(
      OpenListeningSocket(s.settings.address, s.settings.port, &port_, &ipv6, error));
  if (listen_socket.Get() < 0) return false;

  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                       MHD_USE_TURBO | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
  if (ipv6) flags |= MHD_USE_IPv6;
  // Each worker takes its share of the connection limit: no more workers
  // than connections.
  const unsigned int threads = static_cast<unsigned int>(
      std::clamp(s.settings.threads, 1, std::max(1, s.settings.max_connections)));
  s.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &TImpl::Access, &s, MHD_OPTION_EXTERNAL_LOGGER, &TImpl::Logger,
      &s, MHD_OPTION_LISTEN_SOCKET, listen_socket.Get(), MHD_OPTION_THREAD_POOL_SIZE,
      threads > 1 ? threads : 0u, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(s.settings.max_connections), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned int>(s.settings.connection_timeout_seconds), MHD_OPTION_NOTIFY_COMPLETED,
      &TImpl::Completed, &s, MHD_OPTION_NOTIFY_CONNECTION, &TImpl::ConnectionEvent, &s,
      MHD_OPTION_END);
  if (!s.daemon) {
    *error = "cannot start the HTTP layer on " + s.settings.address + ":" +
             std::to_string(s.settings.port);
    return false;
  }
  s.listen_fd = listen_socket.Release();  // the daemon owns it now
  {
    TMutexLock lock(s.watch_mutex);
    s.watch_stop = false;
  }
  s.watcher = std::thread([&s] { s.Watch(); });
  return true;
}

void THttpListener::TImpl::Drain() {
  using std::chrono::seconds;
  const auto give_up = TClock::now() + seconds(server_defaults::kStopWaitSeconds);
  last_progress_ms = NowMs();
  TMutexLock lock(flight_mutex);
  while (in_flight > 0 && TClock::now() < give_up) {
    flight_cv.wait_for(lock.Native(), kWatchInterval);
    const bool stalled =
        handlers_running.load() == 0 &&
        NowMs() - last_progress_ms.load() > int64_t{server_defaults::kStopIdleSeconds} * 1000;
    if (stalled) break;
  }
}

void THttpListener::Stop() {
  TImpl& s = *impl_;
  if (!s.daemon) return;
  // No new connections from here on. The listening socket comes back to us,
  // but the workers may still be using it (their epoll sets hold it) until
  // MHD_stop_daemon returns: it is closed only after that. When quiescing
  // fails the daemon still owns it and closes it itself.
  const int quiesced_fd = MHD_quiesce_daemon(s.daemon);
  s.Drain();
  // Every suspended connection must be back before the daemon stops.
  {
    TMutexLock lock(s.heavy_mutex);
    while (s.heavy_jobs != 0) s.heavy_cv.wait(lock.Native());
  }
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  if (quiesced_fd >= 0) close(quiesced_fd);
  s.listen_fd = -1;
  {
    TMutexLock lock(s.watch_mutex);
    s.watch_stop = true;
  }
  s.watch_cv.notify_all();
  if (s.watcher.joinable()) s.watcher.join();
  // What the system still sends of their answers goes on without us.
  TMutexLock lock(s.watch_mutex);
  for (const TLingering& l : s.lingering) close(l.fd);
  s.lingering.clear();
}
