// A TCP forwarder on 127.0.0.1 that behaves like a wide-area link: each
// direction is one serial link of the given rate, shared by every
// connection through the proxy, whose bytes arrive half a round trip after
// they left; a new connection pays one round trip before its first byte
// moves (the TCP handshake). What passes is not changed.
#pragma once

#include <chrono>
#include <mutex>

#include "tcp_relay.h"

class TLinkProxy {
 public:
  // Forwards every connection to 127.0.0.1:target_port. Throws
  // std::runtime_error when it cannot listen.
  TLinkProxy(int target_port, double rate_mbit, double rtt_ms);

  int Port() const { return relay_.Port(); }

 private:
  using TClock = std::chrono::steady_clock;
  // One direction of the link: the moment it has sent all it was given.
  struct TLine {
    std::mutex mutex;
    TClock::time_point free_at{};
  };

  // Both directions of one connection, until both streams have ended.
  void Connection(int client, int server);
  // Copies from one socket to the other through the line until the end of
  // the stream, then ends the writing side of the other.
  void Forward(int from, int to, TLine& line);

  const double bytes_per_second_;
  const TClock::duration one_way_;
  TLine up_, down_;
  TTcpRelay relay_;  // last: its threads use the members above
};
