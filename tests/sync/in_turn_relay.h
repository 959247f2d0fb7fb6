// A server front that serves one kept-alive connection at a time: it
// accepts every connection at once, but passes bytes to and from the server
// behind it (a fresh connection to 127.0.0.1:target_port) for one of them
// only; the others wait, unanswered, until that one has closed. A served
// connection without a byte either way for idle_close_ms is closed, as
// a server with an idle limit closes it. A waiting connection whose client
// has gone meanwhile is dropped without being served. Linux only.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class TInTurnRelay {
 public:
  TInTurnRelay(int target_port, int idle_close_ms);
  ~TInTurnRelay();  // Stop()
  TInTurnRelay(const TInTurnRelay&) = delete;
  TInTurnRelay& operator=(const TInTurnRelay&) = delete;

  // Listens on a free port of 127.0.0.1; false when that fails.
  bool Start();
  // Stops accepting, ends the served and the waiting connections, joins.
  void Stop();
  int Port() const { return port_; }
  // Connections accepted, and those that were served (had their turn while
  // their client was still there).
  int Accepted() const { return accepted_.load(); }
  int Served() const { return served_.load(); }

 private:
  void AcceptLoop();
  void Connection(int client);
  // Passes bytes both ways until either side ends, the client idles past
  // the limit, or the relay stops.
  void Pass(int client, int server);

  const int target_port_;
  const int idle_close_ms_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
  std::mutex turn_;  // held by the connection being served
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};
