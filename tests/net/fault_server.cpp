/*
 * Runs a loopback HTTP server for tests that answers each request with a scripted list of steps:
 * send bytes, trickle them one at a time, pause, or reset the connection. Start binds a free port
 * and runs AcceptLoop on its own thread. Each accepted connection gets a worker running Serve,
 * which reads a head and its Content-Length body, records them, takes the next script (reusing the
 * last one once they run out) and plays it. Atomic switches change how connections are served:
 * reading requests, keep-alive, serving in turn, and closing idle connections. Stop sets
 * stopping_, wakes every Sleep and joins all threads. Static helpers build HTTP answers and the
 * framed, packed bodies the client parses.
 */
#include "fault_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/scoped_fd.h"
#include "pack/compression.h"
#include "pack/stream.h"

namespace {

#ifdef _WIN32
// Winsock under the POSIX names this file uses.
using socklen_t = int;
using pollfd = WSAPOLLFD;
using TSendSize = int;  // send's length
// Winsock has no MSG_NOSIGNAL, so 0 keeps the send calls the same on both platforms.
constexpr int MSG_NOSIGNAL = 0;
constexpr int SHUT_WR = SD_SEND;
int poll(pollfd* entries, ULONG count, int timeout) { return WSAPoll(entries, count, timeout); }
int CloseSocket(int fd) { return closesocket(static_cast<SOCKET>(fd)); }
// Start creates this once through a function-local static, so WSAStartup runs before the first
// socket is made.
struct TWinsock {
  TWinsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
// A socket is no C runtime descriptor: it is closed with closesocket.
class TSocketHolder {
 public:
  // Owns the socket and closes it on destruction. A negative value means there is nothing to
  // close.
  explicit TSocketHolder(int fd) : fd_(fd) {}
  ~TSocketHolder() {
    if (fd_ >= 0) CloseSocket(fd_);
  }
  TSocketHolder(const TSocketHolder&) = delete;
  TSocketHolder& operator=(const TSocketHolder&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};
#else
using TSendSize = size_t;
int CloseSocket(int fd) { return close(fd); }
using TSocketHolder = TScopedFd;
#endif

// Loops until every byte is sent. Each call is capped at 1 GiB so the length fits Winsock's int.
// An error or a zero-byte send returns false.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const auto n =
        send(fd, data, static_cast<TSendSize>(std::min<size_t>(size, 1 << 30)), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Lowers ASCII letters only, which is enough to match header names without regard to case.
std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

}  // namespace

// Skips the request line and stops at the first empty line. For example, "GET / HTTP/1.1\r\nHost:
// x\r\n\r\n" gives {"Host: x"}.
std::vector<std::string> TRecordedRequest::HeaderLines() const {
  std::vector<std::string> lines;
  size_t start = head.find("\r\n");
  if (start == std::string::npos) return lines;
  start += 2;
  while (start < head.size()) {
    const size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TFaultServer::TFaultServer() = default;

TFaultServer::~TFaultServer() { Stop(); }

bool TFaultServer::Start() {
#ifdef _WIN32
  static TWinsock winsock;
#endif
  listen_fd_ = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
             sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back into port_.
  address.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 64) != 0) {
    return false;
  }
  socklen_t length = sizeof(address);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// stopping_ is set under mutex_, the mutex Sleep waits on, so a waiter cannot check the flag and
// then miss the notify. Stop can run twice, since the destructor calls it again: the second pass
// finds nothing to join and no socket to close.
void TFaultServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  stop_signal_.notify_all();
  // The accept thread is joined first, so no worker can be added to workers_ after the swap below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  if (listen_fd_ >= 0) {
    CloseSocket(listen_fd_);
    listen_fd_ = -1;
  }
}

void TFaultServer::AddScript(TFaultScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(script));
}

std::vector<TRecordedRequest> TFaultServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// The 20ms poll lets the loop see stopping_ without blocking in accept.
void TFaultServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd entry{};
    entry.fd = listen_fd_;
    entry.events = POLLIN;
    if (poll(&entry, 1, 20) <= 0) continue;
    const int fd = static_cast<int>(accept(listen_fd_, nullptr, nullptr));
    if (fd < 0) continue;
    // Counted on accept, so connections that never send a request are counted too.
    connections_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Returns true when the full time passed, and false as soon as Stop wakes it.
bool TFaultServer::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stop_signal_.wait_for(lock, std::chrono::milliseconds(ms),
                                [this] { return stopping_.load(); });
}

void TFaultServer::Serve(int raw_fd) {
  TSocketHolder fd(raw_fd);
  // When requests are not read, the connection is held open without reading until Stop.
  if (!read_requests_.load()) {
    while (Sleep(1000)) {
    }
    return;
  }
  // A server that serves its connections in turn takes the next one only
  // when the one before has closed.
  std::unique_lock<std::mutex> turn(turn_mutex_, std::defer_lock);
  // In-turn mode polls the lock every 5ms so that Stop can still end the wait. The lock is held
  // until Serve returns.
  if (in_turn_.load()) {
    while (!turn.try_lock()) {
      if (!Sleep(5)) return;
    }
  }
  // serving_ is the count of connections being served now, and most_served_at_once_ keeps its
  // peak.
  const int serving = serving_.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    most_served_at_once_ = std::max(most_served_at_once_, serving);
  }
  TServed served = TServed::kNoRequest;
  // With keep-alive, further requests are served on the same connection for as long as each one
  // was answered.
  do {
    served = ServeOneRequest(fd.Get());
  } while (served == TServed::kAnswered && keep_alive_.load() && !stopping_.load());
  // After the write side is shut down, the client sees the answer end, while a reset or broken
  // connection is left as it is.
  serving_.fetch_sub(1);
  // A script cut short (a reset, a client gone) leaves the socket as it is.
  if (served != TServed::kCutShort && !stopping_.load()) shutdown(fd.Get(), SHUT_WR);
}

// A request is complete once the bytes after the blank line reach the announced body size. For
// example, with the blank line found at offset 100 and Content-Length 10, it needs 114 bytes. A
// missing header means a body of 0.
TFaultServer::TServed TFaultServer::ServeOneRequest(int fd) {
  // Read the head, then the announced body.
  std::string data;
  char buffer[65536];
  size_t head_end = std::string::npos;
  int64_t body_size = 0;
  auto idle_since = std::chrono::steady_clock::now();
  while (!stopping_.load()) {
    if (head_end != std::string::npos &&
        static_cast<int64_t>(data.size() - head_end - 4) >= body_size) {
      break;
    }
    // Idle closing applies only while nothing of this request has arrived yet.
    const int idle_close = idle_close_ms_.load();
    if (idle_close > 0 && data.empty() &&
        std::chrono::steady_clock::now() - idle_since > std::chrono::milliseconds(idle_close)) {
      return TServed::kNoRequest;
    }
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    if (poll(&entry, 1, 20) <= 0) continue;
    const auto n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return TServed::kNoRequest;
    data.append(buffer, static_cast<size_t>(n));
    idle_since = std::chrono::steady_clock::now();
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = LowerCase(data.substr(0, head_end + 2));
        const size_t at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) {
          // 17 is the length of "\r\ncontent-length:". atoll skips the space that follows the
          // colon.
          body_size = std::atoll(head.c_str() + at + 17);
        }
      }
    }
  }
  if (stopping_.load()) return TServed::kNoRequest;
  TFaultScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TRecordedRequest request;
    request.head = data.substr(0, head_end + 4);
    request.body = data.substr(head_end + 4);
    requests_.push_back(std::move(request));
    if (!scripts_.empty()) {
      // next_script_ keeps counting, and the min clamps it to the last script. With no scripts,
      // the empty script sends nothing and still counts as answered.
      script = scripts_[std::min(next_script_, scripts_.size() - 1)];
      ++next_script_;
    }
  }
  // A script that ended early means the connection cannot carry another request.
  return PlayScript(fd, script) ? TServed::kAnswered : TServed::kCutShort;
}

bool TFaultServer::PlayScript(int fd, const TFaultScript& script) {
  for (const TFaultStep& step : script) {
    switch (step.kind) {
      case TFaultStep::Kind::Send:
        if (!SendAll(fd, step.bytes.data(), step.bytes.size())) return false;
        break;
      case TFaultStep::Kind::Trickle:
        for (char c : step.bytes) {
          if (!SendAll(fd, &c, 1) || !Sleep(step.delay_ms)) return false;
        }
        break;
      case TFaultStep::Kind::Pause:
        if (!Sleep(step.delay_ms)) return false;
        break;
      // SO_LINGER with a zero timeout makes closing the socket reset the connection instead of
      // ending it normally. Returning false keeps Serve from shutting down the write side first.
      case TFaultStep::Kind::ResetConnection: {
        linger option{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
                   sizeof(option));
        return false;
      }
    }
  }
  return true;
}

TFaultStep TFaultServer::Send(std::string bytes) {
  return TFaultStep{TFaultStep::Kind::Send, std::move(bytes), 0};
}
TFaultStep TFaultServer::Trickle(std::string bytes, int delay_ms) {
  return TFaultStep{TFaultStep::Kind::Trickle, std::move(bytes), delay_ms};
}
TFaultStep TFaultServer::Pause(int ms) { return TFaultStep{TFaultStep::Kind::Pause, {}, ms}; }
TFaultStep TFaultServer::Reset() { return TFaultStep{TFaultStep::Kind::ResetConnection, {}, 0}; }

// Any status other than 200 gets the "Internal Server Error" text. The chunked form splits the
// body into two halves with hex sizes, so a 5-byte body becomes chunks of 2 and 3 bytes. An empty
// half is skipped, so a 1-byte body gives a single chunk.
std::string TFaultServer::HttpAnswer(const std::string& body, int status, bool chunked) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) +
                       (status == 200 ? " OK" : " Internal Server Error") + "\r\n";
  answer += "Connection: close\r\n";
  if (!chunked) {
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return answer;
  }
  answer += "Transfer-Encoding: chunked\r\n\r\n";
  const size_t half = body.size() / 2;
  const std::string parts[] = {body.substr(0, half), body.substr(half)};
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
    answer += size + part + "\r\n";
  }
  answer += "0\r\n\r\n";
  return answer;
}

// Leaves out "Connection: close", so a client may reuse the connection.
std::string TFaultServer::KeptAliveHttpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Prefixes rest with its size as four little-endian bytes. For example, a 300-byte rest is
// prefixed with 2C 01 00 00.
std::string TFaultServer::Framed(const std::string& rest) {
  const uint32_t n = static_cast<uint32_t>(rest.size());
  std::string framed;
  for (int i = 0; i < 4; ++i) framed += static_cast<char>((n >> (8 * i)) & 0xFF);
  return framed + rest;
}

std::string TFaultServer::Packed(const std::string& bytes) {
  TMemoryStream source(bytes);
  TMemoryStream packed;
  PackStream(source, packed, CompressionLevel::Default);
  return packed.Bytes();
}

namespace {

// A stream of zero bytes that holds nothing in memory.
class TZeroStream final : public TStream {
 public:
  // Produces zeros on demand, so PackedZeros can pack a gigabyte without holding it in memory.
  explicit TZeroStream(int64_t size) : size_(size) {}
  int64_t Size() const override { return size_; }
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override { position_ = position; }
  void SetSize(int64_t size) override { size_ = size; }
  // Reads past the end return 0, and a count larger than what remains is cut to the remainder.
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
    std::memset(buffer, 0, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  // The stream is only ever read, so a write throws.
  int64_t Write(const void*, int64_t) override { throw EStreamError("read-only stream"); }

 private:
  int64_t size_;
  int64_t position_ = 0;
};

}  // namespace

std::string TFaultServer::PackedZeros(int64_t size) {
  TZeroStream source(size);
  TMemoryStream packed;
  // Compression level 1 keeps packing a large run of zeros quick, and the packed result stays
  // small enough to send.
  CompressStream(source, packed, 1);
  return packed.Bytes();
}

std::string TFaultServer::OkAnswerBody(const std::string& payload) {
  return Framed("KVSTART" + Packed(payload));
}

std::string TFaultServer::ErrorAnswerBody(const std::string& text) {
  return Framed("KVERR" + text);
}
