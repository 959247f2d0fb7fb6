// TTransferSet: many HTTP POST exchanges in flight, all driven by the one
// thread that calls Poll. Nothing runs behind the caller's back: a handler
// is called only from inside Poll, on the polling thread.
//
// Threads: the set is created, used and destroyed by one thread, the polling
// thread. Every member function is for that thread only, except Wake, which
// any thread may call at any time. A handler may call Add, Pause, Resume,
// Cancel and Remove of its own set (for its own transfer or any other); what
// they change takes effect before Poll returns or, at the latest, in the next
// Poll.
//
// A request goes out as TTransportRequest::Send sends it (http_transport.h):
// the request line, Host, User-Agent, the Accept line from accept_types, then
// the raw header block as it stands, then the body cut to the length the
// block's "Content-Length:" line announces. Connections are kept alive and
// reused by later transfers to the same host and port (on Linux also those
// that blocking requests of the process kept, and the other way round); at most
// max_connections_per_host of them are open to one host and port at once, and
// a transfer beyond that waits for a connection to come free (its time-outs
// run from the moment it has one).
//
// Each transfer ends exactly once, reported to its handler's OnEnd, unless it
// is removed before. After OnEnd (or Remove) the set calls its handler no
// more and forgets the transfer's id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_transport.h"

// How a transfer ended. The first two carry a whole answer; the others
// carry a message (below).
enum class TTransferEnd {
  // The answer is complete by its HTTP framing (Content-Length, chunks, or
  // a status without a body) and its connection stays open for reuse.
  Complete,
  // The answer ended with its connection: it announced no length and the
  // server closed, or it asked for the connection to be closed after it.
  Closed,
  // The connection was refused (nothing was sent).
  Refused,
  // The connection was reset or closed before the answer's HTTP framing
  // was complete (also: closed without any answer).
  Reset,
  // A time limit ran out: the connection, the inactivity limits while
  // sending or receiving, or the session's rate floor.
  TimedOut,
  // Cancel was called for the transfer.
  Cancelled,
  // Anything else: a host name that does not resolve, a broken HTTP
  // answer, a proxy failure, no memory.
  Failed,
};

// The session a set runs its transfers in: the same settings a
// TTransportSession takes, given once.
struct TTransferSetOptions {
  std::string user_agent;
  THttpAccess access = THttpAccess::Preconfigured;
  // Milliseconds; 0 means no limit. Connect limits establishing the
  // connection; send limits inactivity (no byte taken by the server) while
  // the request goes out; receive limits inactivity while the answer is
  // awaited or comes in (a paused transfer is not inactive).
  int32_t connect_timeout_ms = 60000;
  int32_t send_timeout_ms = 180000;
  int32_t receive_timeout_ms = 180000;
  // The least rate of an answer, as TTransportSession::SetMinimumRate gives
  // it (0: none); a transfer below it ends TimedOut with RateFloorText's
  // message. Time spent paused does not count.
  int32_t min_rate_bytes_per_second = 0;
  int32_t min_rate_window_ms = 0;
  // Open connections to one host and port at most (at least 1).
  int32_t max_connections_per_host = 8;
};

// One POST exchange. The set copies what it needs; the request may go
// after Add returns.
struct TTransferRequest {
  std::string host;  // as CheckHttpHost accepts it
  uint16_t port = 80;
  std::string object_name;  // the path, without blanks or control characters
  std::vector<std::string> accept_types;
  std::string header_block;  // raw "Name:value" CR LF-ended lines
  std::string body;
};

// What a transfer reports. Called only from inside Poll, on the polling
// thread; must not throw. The handler must stay valid until its OnEnd has
// been called or its transfer removed.
class TTransferHandler {
 public:
  virtual ~TTransferHandler() = default;
  // The answer's status line and header have arrived: the HTTP status code
  // and the head as it came (status line and header lines, CR LF-ended;
  // interim 1xx answers left out). Called once, before any OnData.
  virtual void OnHead(uint64_t id, int http_status, const std::string& head) = 0;
  // Answer body bytes, in order. Return true when they are taken; false
  // pauses the transfer instead: the bytes are NOT taken and the same bytes
  // come again, first, once Resume has been called.
  virtual bool OnData(uint64_t id, std::string_view bytes) = 0;
  // The end. message is empty for Complete and Closed; otherwise the
  // transport's text for the cause as http_transport.h gives it
  // ("Connection refused (h:p)", "no answer within 180 s (h:p)", ...;
  // "The call was cancelled" for Cancelled).
  virtual void OnEnd(uint64_t id, TTransferEnd end, const std::string& message) = 0;
};

class TTransferSet {
 public:
  virtual ~TTransferSet() = default;  // drops every transfer; no handler calls

  // Starts a transfer; its id (never 0), or 0 with the reason in error when
  // the request cannot be made (a host or object name that cannot be sent).
  // Nothing goes on the wire before the next Poll.
  virtual uint64_t Add(const TTransferRequest& request, TTransferHandler* handler,
                       std::string* error) = 0;

  // Stops taking answer bytes of a transfer; the server's sending then stops
  // once the buffers on the way are full. A paused transfer keeps its
  // connection and is not inactive. No effect on an unknown id or a paused
  // transfer.
  virtual void Pause(uint64_t id) = 0;
  // Takes the answer up again: the bytes held back come to OnData first.
  virtual void Resume(uint64_t id) = 0;
  // Ends the transfer: its handler gets OnEnd(Cancelled, "The call was
  // cancelled") in a Poll (the current one when called from a handler). Its
  // connection is dropped, not reused.
  virtual void Cancel(uint64_t id) = 0;
  // Forgets the transfer at once: its handler is not called again; a
  // transfer not yet ended loses its connection.
  virtual void Remove(uint64_t id) = 0;

  // Drives every transfer: sends, receives, calls the handlers, ends what
  // has ended. Waits up to max_wait_ms (0: not at all) for something to
  // happen when nothing is ready; returns earlier on activity or Wake.
  virtual void Poll(int max_wait_ms) = 0;

  // Makes a Poll that is waiting (or the next one) return soon. Any thread,
  // at any time, while the set exists.
  virtual void Wake() = 0;

  // Transfers added and not yet ended or removed.
  virtual size_t Count() const = 0;
};

// A set; nullptr (and error set) when the transport cannot be set up.
std::unique_ptr<TTransferSet> OpenTransferSet(const TTransferSetOptions& options,
                                              std::string* error);
