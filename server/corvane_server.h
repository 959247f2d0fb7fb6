// TCorvaneServer: the reference server, as a library, so that the
// corvane-server program and the tests run the same code.
//
// Built-in commands: "TEST_SERVER_ALIVE", "GET_SERVER_STREAM_ID",
// "UPLOAD_STREAM_TO_SERVER", "GET_SERVER_FILE_SIZE_TIME",
// "GET_SERVER_FILE_STREAM", "ECHO", "SERVER_STATS" (docs/server.md).
// Every answer is framed as server/answer_packing.h describes. The value
// types (options, request, answer, counters) are in server_types.h.
//
// Threads: Start/Stop from one controlling thread; RegisterCommand, Handler
// and Counters() from any thread. Handlers run on the server's worker threads
// (heavy ones on its work pool) and must be thread-safe. Reading,
// packing and digesting file pieces and writing upload pieces are heavy: the
// worker threads keep answering short requests (TEST_SERVER_ALIVE, file
// information, digests confirmed from the cache) while they run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server_types.h"

class TCorvaneServer {
 public:
  explicit TCorvaneServer(TServerOptions options);
  ~TCorvaneServer();  // stops the server

  // Starts listening; false with a message in error (port in use, bad root).
  bool Start(std::string* error);
  // Stops accepting, finishes requests in flight, then returns.
  void Stop();
  // The port actually bound (useful with options.port == 0).
  int Port() const;
  TServerCounters Counters() const;
  // Takes the limits that may change while serving from changed (body,
  // unpacked part, piece and upload limits, time-outs of slow clients, the
  // request log); the others (address, threads, root, cache, key) keep the
  // values Start saw.
  void UpdateLimits(const TServerOptions& changed);
  void ResetCounters();

  // Adds or replaces a command; an empty handler removes it. Safe at any
  // time (requests in flight keep the handler they started with).
  void RegisterCommand(const std::string& name, TCommandHandler handler);
  // The same for a command whose work is long: it runs on the work pool
  // (TServerOptions::background_threads, shared with the file service's work
  // ahead, which waits behind it) while the connection waits.
  void RegisterHeavyCommand(const std::string& name, TCommandHandler handler);
  // Heavy commands queued or running at this moment.
  int HeavyInFlight() const;
  // The handler registered for a command (to wrap a built-in one), or empty.
  TCommandHandler Handler(const std::string& name) const;
  // Lines ("name value\n" each) that /healthz shows after its own; called on
  // any worker thread. Safe at any time.
  void SetHealthLines(std::function<std::string()> lines);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};
