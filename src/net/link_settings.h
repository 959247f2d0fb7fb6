// Process-wide settings of the server link. The proxy mode is ProxyType of
// the launch parameters (app/launch_params.h); the time-outs are changed only
// by tests, before any call is made.
#pragma once

#include <cstdint>
#include <string>

#include "pack/progress.h"
#include "platform/http_transport.h"

extern const std::string UserAgent;    // user agent of every session
extern const std::string AcceptTypes;  // the one entry of every request's accept types

// Milliseconds. Connect limits establishing the connection; the other four
// limit inactivity while the request goes out or the answer comes in.
extern int32_t ConnectTimeout;      // 60000
extern int32_t SendTimeout;         // 180000
extern int32_t ReceiveTimeout;      // 180000
extern int32_t DataSendTimeout;     // 180000
extern int32_t DataReceiveTimeout;  // 180000
// The least rate of an answer once it has begun: fewer than MinAnswerRate
// bytes per second over a window of MinAnswerRateWindow milliseconds fails
// the attempt (TTransportSession::SetMinimumRate), so that a server that
// trickles cannot hold a call for ever.
extern int32_t MinAnswerRate;        // 1024
extern int32_t MinAnswerRateWindow;  // 60000

// Sets the five time-outs on the session (connect first, then send, receive,
// data send, data receive), then the rate floor; results are ignored.
void SetLinkOptions(TTransportSession& session);

// Cancellation. While a TLinkCancelScope exists, every server call of the
// process looks at its token in each of its waits (the transport at least
// every 100 ms): once the token is cancelled, the call ends with false and
// kLinkCancelledText, makes no further attempt, and the open connection is
// dropped. Scopes nest; the innermost one counts. The token must outlive the
// scope. Made and ended on one thread; calls on any thread see it.
inline constexpr char16_t kLinkCancelledText[] = u"連線已取消：使用者要求停止";

class TLinkCancelScope {
 public:
  explicit TLinkCancelScope(const TCancelToken& token);
  ~TLinkCancelScope();
  TLinkCancelScope(const TLinkCancelScope&) = delete;
  TLinkCancelScope& operator=(const TLinkCancelScope&) = delete;

 private:
  const TCancelToken* previous_;
};

// True when the token of the current scope has been cancelled. Any thread.
bool LinkCancelled();
