// THttpListener: the HTTP layer of the server. It accepts connections on one
// address, collects each request's header lines and body (up to a size
// limit), hands them to a THttpHandler on one of its worker threads, and
// sends back the bytes the handler returns with status 200. Work the handler
// marks as heavy runs on the server's work pool (settings.pool, at request
// priority) while the connection waits suspended, so that the worker threads
// keep answering short requests meanwhile.
//
// Refused before the handler runs (the handler's Refusal frames the text):
// a method other than POST (except the plain pages of GET, see PlainPage),
// a body above max_body_bytes (a declared Content-Length above it is refused
// before the body is read), and, with status 503, a body that does not fit
// in what is left of body_memory_bytes (shared by all requests; bodies of up
// to 64 KiB are not counted, so short requests pass when it is spent).
//
// Answers above 64 KiB take answer_memory_bytes (shared by all connections)
// from the moment they are queued until they are sent or their connection
// has gone; an answer that does not fit is replaced by a refusal with status
// 503, so that clients that do not read cannot make the server hold more.
//
// Slow clients: a connection whose request head is not complete within
// header_timeout_seconds of its start (or of the end of its previous
// request), whose body arrives slower than min_body_bytes_per_second once
// body_grace_seconds have passed, or that takes its answer slower than
// min_answer_bytes_per_second once answer_grace_seconds have passed (what
// its peer has acknowledged, not what went into the socket), is cut off; so
// is any connection with no traffic for connection_timeout_seconds. At most
// max_connections are open, and at most max_connections_per_address from one
// client address (one more is cut before its first request is read).
//
// Behind a reverse proxy at trusted_proxy every client shares the proxy's
// address, so the proxy's own connections are not counted by that limit; a
// request it forwards is counted for the client its X-Forwarded-For names,
// and one that would give that client more than max_connections_per_address
// requests in progress is refused with status 503.
//
// Start/Stop/Port from one controlling thread; the counters from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http_request.h"
#include "server_defaults.h"

class TMemoryBudget;
class TWorkPool;

class THttpHandler {
 public:
  // Work too long for a worker thread (packing, digests, disk writes); it
  // returns the complete answer body, or null for an HTTP 500.
  using THeavyWork = std::function<std::shared_ptr<const std::string>()>;

  virtual ~THttpHandler() = default;
  // The complete answer body for a request. Called on worker threads. Or
  // null with *heavy set: the listener runs *heavy on its background pool
  // and sends what it returns.
  virtual std::shared_ptr<const std::string> Handle(const THttpRequest& request,
                                                    THeavyWork* heavy) = 0;
  // The answer body refusing a request with the given text.
  virtual std::shared_ptr<const std::string> Refusal(const THttpRequest& request,
                                                     const std::string& text) = 0;
  // A plain-text page answered to GET (for example a health check): true
  // with its text in *text, false when url names no page.
  virtual bool PlainPage(const std::string& url, std::string* text) = 0;
};

class THttpListener {
 public:
  struct TSettings {
    std::string address = server_defaults::kListenAddress;  // IPv4 or IPv6 literal
    int port = server_defaults::kPort;                      // 0: any free port
    int threads = DefaultWorkerThreads();
    TWorkPool* pool = nullptr;  // runs heavy work; the caller's, alive until after Stop()
    int max_connections = server_defaults::kMaxConnections;
    int max_connections_per_address = server_defaults::kMaxConnectionsPerAddress;
    int connection_timeout_seconds = server_defaults::kIdleTimeoutSeconds;
    int header_timeout_seconds = server_defaults::kHeaderTimeoutSeconds;
    int64_t min_body_bytes_per_second = server_defaults::kMinBodyBytesPerSecond;
    int body_grace_seconds = server_defaults::kBodyGraceSeconds;
    int64_t min_answer_bytes_per_second = server_defaults::kMinAnswerBytesPerSecond;
    int answer_grace_seconds = server_defaults::kAnswerGraceSeconds;
    int64_t max_body_bytes = server_defaults::kMaxBodyBytes;
    int64_t body_memory_bytes = server_defaults::kBodyMemoryBytes;
    int64_t answer_memory_bytes = server_defaults::kAnswerMemoryBytes;
    bool log_errors = true;
    std::string trusted_proxy;  // address of a reverse proxy; empty: none
  };

  // The limits that may change while serving.
  struct TLimits {
    int64_t max_body_bytes = server_defaults::kMaxBodyBytes;
    int64_t body_memory_bytes = server_defaults::kBodyMemoryBytes;
    int64_t answer_memory_bytes = server_defaults::kAnswerMemoryBytes;
    int header_timeout_seconds = server_defaults::kHeaderTimeoutSeconds;
    int64_t min_body_bytes_per_second = server_defaults::kMinBodyBytesPerSecond;
    int64_t min_answer_bytes_per_second = server_defaults::kMinAnswerBytesPerSecond;
  };

  THttpListener(TSettings settings, THttpHandler* handler);
  ~THttpListener();  // Stop()

  // Binds and starts the workers; false with a message (for example when the
  // port is in use).
  bool Start(std::string* error);
  // Stops accepting and lets requests in flight finish: up to
  // kStopWaitSeconds in all, but no longer than kStopIdleSeconds once no
  // handler runs and no request byte arrives; then closes every connection.
  void Stop();
  int Port() const { return port_; }

  // Limits that may change while serving (a configuration re-read); the
  // others keep the values Start saw.
  void UpdateLimits(const TLimits& limits);

  // Connections cut off as too slow, bodies refused for want of body memory,
  // and answers refused for want of answer memory, since Start.
  uint64_t DroppedConnections() const;
  uint64_t BusyRefusals() const;
  uint64_t AnswerRefusals() const;
  // Connections and proxied requests refused by max_connections_per_address.
  uint64_t PerAddressRefusals() const;
  // Bytes of request bodies held at this moment.
  int64_t BodyBytesHeld() const;
  // The two budgets, for the parts of the server that hold request or
  // answer bytes outside the HTTP layer (upload streams taken by a request,
  // pieces packed ahead). They live as long as the listener.
  TMemoryBudget* BodyMemory();
  TMemoryBudget* AnswerMemory();
  // Heavy work queued or running on the background pool at this moment.
  int HeavyInFlight() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
  int port_ = 0;
};
