/*
 * Relays loopback connections to a target port one at a time. An accept thread polls the listening
 * socket and starts one thread per client. Each client thread waits its turn on turn_, then opens
 * its own connection to the target and copies bytes both ways. The stopping_ flag is shared by
 * every loop and is set first in Stop, so all threads can see it and end.
 */
#include "in_turn_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/test_support.h"

TInTurnRelay::TInTurnRelay(int target_port, int idle_close_ms)
    : target_port_(target_port), idle_close_ms_(idle_close_ms) {}

TInTurnRelay::~TInTurnRelay() { Stop(); }

bool TInTurnRelay::Start() {
  // A backlog of 128 lets many clients connect at once while only one is served.
  listen_fd_ = ListenLoopback(128, &port_);
  if (listen_fd_ < 0) return false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TInTurnRelay::Stop() {
  // The flag is set before any join so that every loop can notice it and return. The accept thread
  // is joined before the listening socket is closed and before connections_ is walked, so no new
  // thread is added during the join.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& t : connections_) t.join();
  connections_.clear();
}

void TInTurnRelay::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to notice stopping_. Timeouts and poll
    // errors both just retry.
    if (poll(&p, 1, 50) <= 0) continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, client] { Connection(client); });
  }
}

void TInTurnRelay::Connection(int client) {
  // Waits for the turn (looking at stopping_ now and then).
  std::unique_lock<std::mutex> turn(turn_, std::defer_lock);
  // try_lock with a 5 ms sleep, instead of a blocking lock, lets a waiting thread leave when the
  // relay stops, without ever being served.
  while (!turn.try_lock()) {
    if (stopping_) {
      close(client);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A client that has gone while it waited is not served.
  pollfd p{client, POLLRDHUP, 0};
  // A zero-timeout poll checks whether the client hung up while it waited. Such a client is closed
  // without being counted in served_.
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    close(client);
    return;
  }
  // If the target cannot be reached, the client is closed without being counted as served.
  const int server = ConnectLoopback(target_port_);
  if (server >= 0) {
    ++served_;
    Pass(client, server);
    close(server);
  }
  // The turn is released only when the lock is destroyed after this close, so the next waiting
  // client starts only once this one is closed.
  close(client);
}

void TInTurnRelay::Pass(int client, int server) {
  using Clock = std::chrono::steady_clock;
  // Any received bytes, in either direction, reset the idle clock.
  auto last_bytes = Clock::now();
  char buffer[65536];
  while (!stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, 20) < 0) return;
    if (idle_close_ms_ > 0 && Clock::now() - last_bytes > std::chrono::milliseconds(idle_close_ms_))
      return;
    for (int side = 0; side < 2; ++side) {
      // POLLHUP and POLLERR are included so that recv reports the close or error and the relay
      // ends.
      if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = recv(p[side].fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return;
      last_bytes = Clock::now();
      const int to = side == 0 ? server : client;
      // This inner loop covers partial sends. MSG_NOSIGNAL makes a send to a closed peer return an
      // error instead of raising SIGPIPE.
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t n = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
      }
    }
  }
}
