#include "support/round_robin_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/test_support.h"

namespace {

// Reads from fd into buffer until it holds a whole HTTP message (head and
// the body its Content-Length announces); the message is cut off the front
// of buffer into message. False when the stream ends first.
bool ReadMessage(int fd, std::string& buffer, std::string& message) {
  for (;;) {
    const size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      std::string head = buffer.substr(0, head_end + 2);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
      const size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
      const size_t whole = head_end + 4 + length;
      if (buffer.size() >= whole) {
        message = buffer.substr(0, whole);
        buffer.erase(0, whole);
        return true;
      }
    }
    char chunk[65536];
    const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TRoundRobinProxy::TRoundRobinProxy(std::vector<int> server_ports)
    : server_ports_(std::move(server_ports)) {}

TRoundRobinProxy::~TRoundRobinProxy() { Stop(); }

bool TRoundRobinProxy::Start(std::string* error) {
  listen_fd_ = ListenLoopback(16, &port_);
  if (listen_fd_ < 0) {
    *error = std::string("the balancer cannot listen: ") + std::strerror(errno);
    return false;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TRoundRobinProxy::Stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& connection : connections_) connection.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void TRoundRobinProxy::AcceptLoop() {
  for (;;) {
    const int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load()) {
      close(client);
      return;
    }
    open_fds_.push_back(client);
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void TRoundRobinProxy::Serve(int client) {
  std::string pending;
  while (!stopping_.load() && PassOne(client, pending)) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Closed here, by the thread that owns it, once Stop can no longer reach it.
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), client));
  close(client);
}

bool TRoundRobinProxy::PassOne(int client, std::string& pending) {
  std::string request;
  if (!ReadMessage(client, pending, request)) return false;
  const int turn = requests_.fetch_add(1);
  const int server =
      ConnectLoopback(server_ports_[static_cast<size_t>(turn) % server_ports_.size()]);
  if (server < 0) return false;
  std::string from_server, answer;
  const bool ok = SendAll(server, request) && ReadMessage(server, from_server, answer) &&
                  SendAll(client, answer);
  close(server);
  return ok;
}
