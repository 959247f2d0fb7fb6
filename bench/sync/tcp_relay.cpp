/*
 * Accepts loopback connections on one thread and runs each one on a thread of its own. That thread
 * waits connect_delay_, opens the target connection, calls relay_ with both sockets, then closes
 * them. stopping_ ends the accept loop, and the destructor joins every thread.
 */
#include "tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_support.h"

namespace {

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

TTcpRelay::TTcpRelay(int target_port, std::chrono::steady_clock::duration connect_delay,
                     TRelayFunction relay)
    : target_port_(target_port), connect_delay_(connect_delay), relay_(std::move(relay)) {
  listen_fd_ = ListenLoopback(128, &port_);
  if (listen_fd_ < 0) throw std::runtime_error("relay: cannot listen on 127.0.0.1");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined before connections_ is walked, so no thread is added while they are
// joined.
TTcpRelay::~TTcpRelay() {
  stopping_ = true;
  acceptor_.join();
  close(listen_fd_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& t : connections_) t.join();
}

void TTcpRelay::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop see stopping_.
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, client] { Connection(client); });
  }
}

void TTcpRelay::Connection(int client) {
  if (connect_delay_ > std::chrono::steady_clock::duration::zero())
    std::this_thread::sleep_for(connect_delay_);
  const int server = ConnectLoopback(target_port_);
  if (server < 0) {
    close(client);
    return;
  }
  // Turns off Nagle's algorithm on both sockets so small writes leave at once.
  NoDelay(client);
  NoDelay(server);
  relay_(client, server);
  close(server);
  close(client);
}
