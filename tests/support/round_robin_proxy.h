// A balancer in front of several servers on 127.0.0.1: it takes HTTP
// requests on kept-alive connections and hands each one, in turn, to the
// next server of its list (a fresh connection per request), passing the
// answer back. Requests and answers must carry a Content-Length (the link's
// and the reference server's do). Linux only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TRoundRobinProxy {
 public:
  explicit TRoundRobinProxy(std::vector<int> server_ports);
  ~TRoundRobinProxy();  // Stop()
  TRoundRobinProxy(const TRoundRobinProxy&) = delete;
  TRoundRobinProxy& operator=(const TRoundRobinProxy&) = delete;

  // Listens on a free port of 127.0.0.1; false with a message.
  bool Start(std::string* error);
  // Stops accepting, ends every connection and joins its threads.
  void Stop();
  int port() const { return port_; }
  // Requests handed on so far.
  int Requests() const { return requests_.load(); }

 private:
  void AcceptLoop();
  void Serve(int client);
  // One request of client handed to the next server and its answer passed
  // back; false when either side ended.
  bool PassOne(int client, std::string& pending);

  const std::vector<int> server_ports_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> open_fds_;  // client connections, shut down by Stop
  std::vector<std::thread> connections_;
};
