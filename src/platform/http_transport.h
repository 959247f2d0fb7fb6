// The HTTP transport under the server link: a session with its time-outs and
// proxy mode, a connection to one host and port, and POST requests whose
// send blocks until the answer's status line and header have arrived and
// whose body is then read on the caller's thread.
//
// The header block handed to Send is sent as it stands: each CR LF-ended line
// becomes one header line, byte for byte ("Name:value", no space added). The
// transport adds only the request line, Host, User-Agent and Accept; it sends
// no "Expect:" and no "Content-Type:" of its own. The body's length is the
// number on the block's "Content-Length:" line (never more than the bytes
// given); without such a line it is the count given.
//
// Status reports: the callback of the session receives, with the context
// given to Connect/OpenRequest, on the thread that runs the transport call:
//   40 kHttpStatusReceivingResponse  answer bytes are coming in
//   41 kHttpStatusResponseReceived   answer bytes have been received
//   51 kHttpStatusConnectionClosed   the connection of this request has closed
//                                    (an answer that ends with its connection,
//                                    a connection lost, or the transfer given
//                                    up after an error); an answer whose end
//                                    the HTTP framing gives on a connection
//                                    kept alive ends without it
//
// Errors: a call that can fail returns false (or nullptr) and puts the
// transport's message into its last parameter, std::string* error (may be
// nullptr; left alone on success). The message names the cause and, for the
// exchange, with whom: "host name does not resolve: h", "Connection refused
// (h:p)", "no answer within 180 s (h:p)", "broken HTTP answer: ... (h:p)", and
// so on; on Windows it is the system's text for the WinINet error.
//
// Threads: a session, its connections and requests are used by one thread at
// a time, handed over with proper synchronisation (the link's worker sends,
// the caller reads afterwards). TTransportRequest::Close may be called from any
// thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr int32_t kHttpStatusReceivingResponse = 40;
inline constexpr int32_t kHttpStatusResponseReceived = 41;
inline constexpr int32_t kHttpStatusConnectionClosed = 51;

// The status callback: context as given to Connect/OpenRequest (may be null).
// It must not throw.
using THttpStatusCallback = void (*)(void* context, int32_t status);

// Asked by blocking transport calls, at least every kHttpCancelPollMs while
// they wait: true stops the call like Close. Any thread; must not throw.
using THttpCancelCheck = bool (*)();
inline constexpr int kHttpCancelPollMs = 100;

enum class THttpAccess {
  Preconfigured = 0,  // the system's proxy settings: http_proxy, HTTP_PROXY, no_proxy
  Direct = 1,         // no proxy, whatever the environment says
};

// Time-out options, values in milliseconds. Connect limits establishing the
// connection; the others limit inactivity (no byte moving) while the request
// goes out (Send, DataSend) or the answer comes in (Receive, DataReceive).
enum class THttpOption {
  ConnectTimeout = 2,
  SendTimeout = 5,
  ReceiveTimeout = 6,
  DataSendTimeout = 7,
  DataReceiveTimeout = 8,
};

class TTransportRequest {
 public:
  virtual ~TTransportRequest() = default;

  // Sends the request with the raw header block and body (the body memory
  // must stay valid until Send returns). Blocks until the answer's status line
  // and header have arrived; false when the exchange failed or Close was
  // called. Runs on the thread that calls it (status reports included).
  virtual bool Send(const std::string& header_block, const char* body, int64_t body_size,
                    std::string* error) = 0;

  // Makes a running Send or read return soon with failure; later calls fail.
  // Any thread.
  virtual void Close() = 0;

  // Answer bytes that Read delivers without waiting now. May wait briefly for
  // bytes to arrive before answering 0. False when the transfer failed and
  // nothing is left to read.
  virtual bool QueryDataAvailable(uint32_t& count, std::string* error) = 0;

  // Reads up to count bytes of the answer body; count_read 0 means nothing
  // right now or the end. Waits briefly when nothing is there.
  virtual bool Read(void* buffer, uint32_t count, uint32_t& count_read, std::string* error) = 0;
  // The answer's HTTP status code once its header has arrived (after Send),
  // 0 when none is known. The link does not judge answers by it; it names it
  // when an answer is not in the system's framing.
  virtual int HttpStatus() const { return 0; }
};

class TTransportConnection {
 public:
  virtual ~TTransportConnection() = default;
  // A POST request for object_name; nullptr when the verb or object name
  // cannot be sent. context goes with the request's status reports; a null
  // context stands for the connection's.
  virtual std::unique_ptr<TTransportRequest> OpenRequest(
      const std::string& verb, const std::string& object_name,
      const std::vector<std::string>& accept_types, void* context, std::string* error) = 0;
};

class TTransportSession {
 public:
  virtual ~TTransportSession() = default;
  // Sets a time-out; false for an unknown option or a negative value.
  virtual bool SetOption(THttpOption option, int32_t milliseconds, std::string* error) = 0;
  // The least rate of an answer: once its first byte has come, fewer than
  // bytes_per_second on average over a window of window_ms (while the
  // reader is taking what arrives) ends the transfer with
  // "answer below <n> bytes/s for <w> s: <m> bytes (h:p)". 0: no floor
  // (the default).
  virtual void SetMinimumRate(int32_t bytes_per_second, int32_t window_ms) = 0;
  // Registers (or, with nullptr, removes) the status callback.
  virtual void SetStatusCallback(THttpStatusCallback callback) = 0;
  // Registers (or, with nullptr, removes) the cancellation check of the
  // session's requests: once it answers true, a running Send or read fails
  // with "The call was cancelled" and the connection is dropped.
  virtual void SetCancelCheck(THttpCancelCheck check) = 0;
  // A connection to host:port (port 0: 80); nullptr when the host name cannot
  // be used. Nothing goes on the wire before a request is sent. context is
  // passed on to the requests opened on it without a context of their own.
  virtual std::unique_ptr<TTransportConnection> Connect(const std::string& host, uint16_t port,
                                                        void* context, std::string* error) = 0;
};

// True for a host that Connect accepts: a host name, IPv4 address or IPv6
// literal (with or without brackets), letters, digits and ". - _ : [ ] %"
// only, so that nothing else of a URL can be smuggled in through it. Else
// false with "The host name cannot be used: "<host>"" in error.
bool CheckHttpHost(const std::string& host, std::string* error);

// True when text holds a blank, a control character or DEL: a verb or
// object name that cannot go on the request line.
bool HasControlOrSpace(const std::string& text);

// The body length a header block announces in its "Content-Length:" line
// (the name in any case, blanks around the digits), or -1 when it announces
// none, a value that is not a decimal number or does not fit 63 bits, or
// lines that disagree. Send transmits at most that many bytes of the body.
int64_t HeaderBlockContentLength(const std::string& header_block);

// Whether the connection stays open after an answer with this head (status
// line and header lines, CR LF-ended, as they came): HTTP/1.1 or later
// without "Connection: close", or HTTP/1.0 with "Connection: keep-alive",
// and a body whose end the HTTP framing gives (a Content-Length, chunked
// transfer encoding, or a status that carries no body). Otherwise the end
// of the answer is the end of its connection.
bool AnswerKeepsConnection(const std::string& answer_head);

// The cause of a transfer ended by the rate floor of SetMinimumRate.
std::string RateFloorText(int64_t bytes_per_second, std::chrono::milliseconds window, int64_t bytes,
                          const std::string& host_port);

// A session; nullptr (and error set) when the transport cannot be set up.
std::unique_ptr<TTransportSession> OpenHttpSession(const std::string& user_agent,
                                                   THttpAccess access, std::string* error);
