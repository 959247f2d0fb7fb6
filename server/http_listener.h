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
// Slow clients: a connection whose request head is not complete within
// header_timeout_seconds of its start (or of the end of its previous
// request), or whose body arrives slower than min_body_bytes_per_second once
// body_grace_seconds have passed, is cut off; so is any connection with no
// traffic for connection_timeout_seconds. At most max_connections are open,
// and at most max_connections_per_address from one client address.
//
// Start/Stop/Port from one controlling thread; the counters from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http_request.h"
#include "server_defaults.h"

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
    int64_t max_body_bytes = server_defaults::kMaxBodyBytes;
    int64_t body_memory_bytes = server_defaults::kBodyMemoryBytes;
    bool log_errors = true;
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
  void UpdateLimits(int64_t max_body_bytes, int64_t body_memory_bytes, int header_timeout_seconds,
                    int64_t min_body_bytes_per_second);

  // Connections cut off as too slow, and bodies refused for want of body
  // memory, since Start.
  uint64_t DroppedConnections() const;
  uint64_t BusyRefusals() const;
  // Bytes of request bodies held at this moment.
  int64_t BodyBytesHeld() const;
  // Heavy work queued or running on the background pool at this moment.
  int HeavyInFlight() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
  int port_ = 0;
};
