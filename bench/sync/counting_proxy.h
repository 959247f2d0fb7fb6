// A TCP forwarder on 127.0.0.1 that counts the bytes passing through it in
// both directions: the benchmark's "bytes on the wire" (TCP payload).
#pragma once

#include <atomic>
#include <cstdint>

#include "tcp_relay.h"

class TCountingProxy {
 public:
  // Forwards every connection to 127.0.0.1:target_port. Throws
  // std::runtime_error when it cannot listen.
  explicit TCountingProxy(int target_port);

  int Port() const { return relay_.Port(); }
  int64_t Bytes() const { return bytes_.load(); }
  void Reset() { bytes_ = 0; }

 private:
  void Pump(int client, int server);

  std::atomic<int64_t> bytes_{0};
  TTcpRelay relay_;  // last: its threads use the members above
};
