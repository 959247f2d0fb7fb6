// TTcpRelay: what the benchmark's forwarders share. It listens on a free
// port of 127.0.0.1, and for every connection it accepts it opens one to
// 127.0.0.1:target_port and hands both sockets to the relay function on a
// thread of its own; the relay function moves the bytes (counting them,
// pacing them) and returns at the end of both streams. The sockets are
// closed after it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TTcpRelay {
 public:
  using TRelayFunction = std::function<void(int client, int server)>;

  // connect_delay passes between the accept and the connection to the
  // target (an emulated handshake). Throws std::runtime_error when it
  // cannot listen. Accepting starts at once.
  TTcpRelay(int target_port, std::chrono::steady_clock::duration connect_delay,
            TRelayFunction relay);
  // Stops accepting, then waits for every relay function to return (they
  // look at Stopping()).
  ~TTcpRelay();
  TTcpRelay(const TTcpRelay&) = delete;
  TTcpRelay& operator=(const TTcpRelay&) = delete;

  int Port() const { return port_; }
  bool Stopping() const { return stopping_.load(); }

 private:
  void AcceptLoop();
  void Connection(int client);

  const int target_port_;
  const std::chrono::steady_clock::duration connect_delay_;
  const TRelayFunction relay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;  // last: started after everything it uses
};
