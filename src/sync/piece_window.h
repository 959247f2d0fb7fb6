// TPieceWindow: several piece requests of one download in flight at once,
// handed back in order.
//
// Pieces are numbered from 0 and handed out in that order to worker
// threads; each worker makes up to kPieceAttempts attempts for its piece
// through the attempt function (one command call each) and keeps the
// answer until the caller has taken it. The caller takes the pieces one
// after another, in order (WaitFor, then Release), so the file is written
// in order and an interrupted run leaves a prefix of the file.
//
// What is in flight is sized by cost: a piece that carries a digest is
// likely confirmed with a 32-byte answer, so many of those are in flight
// (one thread each); a piece without one comes as data and holds up to a
// piece of memory until it is written, so at most data_window of those are
// in flight or waiting to be written (their own, smaller set of threads).
//
// How far requests run ahead of the writer adapts to what the digests earn:
// it starts at start_ahead, grows by one with every confirmed piece (by two
// when the answer was slow, see below) up to max_ahead, and halves (down to
// data_window) with every piece that carried a digest and still came as
// data right after another such piece. A reference that matches lets the
// window open in a few round trips, and a changed piece here and there
// leaves it open; one that does not match (a new build, every piece
// shifted) shuts it in a few answers, so the data answers in flight stay
// few. Past quick_ahead it grows only with
// answers that took slow_answer or longer: a far server needs many requests
// in flight to fill its round trips, a near one answers as fast with fewer,
// and more threads and connections would only take processor time from the
// digest pass and the writer.
//
// Falling back: when attempts made while other requests are in flight fail
// kFallbackFailures times in a run, the window drops to one request at a
// time for the rest of the run (a server or proxy that cannot take
// parallel requests); from then on an attempt is only made for the next
// piece to be written, so the requests go one after another. Every attempt
// counts toward the piece's kPieceAttempts.
//
// Threads: the constructor starts the first workers (more as the window
// widens); WaitFor, Release and Stop are called by one caller thread; the
// destructor stops and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pack/stream.h"

class TPieceWindow {
 public:
  static constexpr int kPieceAttempts = 11;
  static constexpr int kFallbackFailures = 4;

  enum class TAnswer { kConfirmed, kData, kFailed };

  // One attempt for piece index: answer is empty on entry; kConfirmed or
  // kData fill it (kConfirmed may leave it empty); kFailed puts the
  // message into error. Called on worker threads, several at once.
  using TAttempt =
      std::function<TAnswer(int64_t index, TMemoryStream& answer, std::u16string& error)>;

  struct TPiece {
    TAnswer answer = TAnswer::kFailed;
    TMemoryStream data;    // the piece's bytes for kData
    std::u16string error;  // the last attempt's message for kFailed
  };

  // The time from an attempt's start to its answer from which the window
  // grows past quick_ahead.
  static constexpr std::chrono::milliseconds kSlowAnswer{10};

  // count pieces; carries_digest(index) tells which kind a piece is.
  // start_ahead <= 0 starts at max_ahead; quick_ahead <= 0 lets every
  // confirmed piece widen the window up to max_ahead.
  TPieceWindow(int64_t count, std::function<bool(int64_t)> carries_digest, TAttempt attempt,
               int max_ahead, int data_window, int start_ahead = 0, int quick_ahead = 0,
               std::chrono::milliseconds slow_answer = kSlowAnswer);
  ~TPieceWindow();
  TPieceWindow(const TPieceWindow&) = delete;
  TPieceWindow& operator=(const TPieceWindow&) = delete;

  // Waits up to timeout for piece index (the next one not yet released) to
  // be done; then returns it (owned by the window until Release).
  TPiece* WaitFor(int64_t index, std::chrono::milliseconds timeout);
  // The caller is done with piece index: its memory is freed and the window
  // moves on.
  void Release(int64_t index);
  // No further attempts are started; requests in flight finish on their own.
  // The destructor waits for them.
  void Stop();

  // Called by the attempt function on its worker thread when the exchange
  // itself begins: what came before (waiting for the piece's digest) does
  // not count toward how long the answer took.
  static void ExchangeStarts();

  // True once the window fell back to one request at a time.
  bool FellBack() const;
  // The most requests that ran ahead of the writer at once (for tests and
  // benchmarks).
  int WidestAhead() const;

 private:
  struct TSlot {
    bool done = false;
    std::unique_ptr<TPiece> piece;
  };
  void Work(bool data_worker);
  // Under the lock: the next piece this kind of worker may take, or -1.
  int64_t NextFor(bool data_worker) const;
  // Returns true when the answer took slow_answer_ or longer.
  bool FetchPiece(int64_t index, TPiece& piece);
  // Under the lock: moves the window after a digest piece's answer.
  void Adapt(TAnswer answer, bool slow);
  // Under the lock: starts digest workers until there is one for each piece
  // the window may have in flight (threads are made as the window widens,
  // not all at once: idle ones would all wake at every change). Throws
  // std::system_error when a thread cannot be made.
  void AddDigestWorkers();

  const int64_t count_;
  const std::function<bool(int64_t)> carries_digest_;
  const TAttempt attempt_;
  const int max_ahead_, data_window_, quick_ahead_;
  const std::chrono::milliseconds slow_answer_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TSlot> slots_;
  int64_t next_ = 0;     // the first piece not yet taken by a worker
  int64_t written_ = 0;  // the first piece not yet released
  int data_held_ = 0;    // pieces without a digest taken and not yet released
  // The last piece of each kind: a worker ends once its kind is all
  // taken, and its thread's link and codec memory goes with it.
  int64_t last_digest_piece_ = -1, last_data_piece_ = -1;
  int ahead_ = 1;               // how far past written_ pieces may be taken
  bool last_was_data_ = false;  // the last digest piece answered came as data
  int64_t digest_pieces_ = 0;   // pieces that carry a digest
  int64_t digest_workers_ = 0;  // digest worker threads started
  int widest_ahead_ = 0;
  int parallel_failures_ = 0;
  bool one_at_a_time_ = false;
  bool stop_ = false;
  std::vector<std::thread> workers_;  // grows under the lock until Stop
};
