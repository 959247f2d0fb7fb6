// Turns for reading large answers: of many requests in flight, only the
// answers just ahead of what has been taken are read into memory.
//
// A download keeps many piece requests in flight, most of them expected to
// come back as a short confirmation, and writes the pieces in order. When
// they come back as data instead (an old copy that stops matching), the
// server answers them in whatever order its threads finish, and every piece
// read before the ones in front of it waits in memory, packed and unpacked,
// until those arrive. With turns, an answer longer than a confirmation is
// read only when its piece is among the first few not yet taken by the
// writer; until then it waits in its connection, and the link keeps
// carrying it into the system's socket buffers.
//
// The thread that sends a request and reads its answer names the request's
// order (the piece's place in the file) with a TAnswerTurnScope; the writer
// says with Taken how far it has come. The first piece not taken always has
// its turn, so the download's requests cannot wait on each other. A server
// that writes its answers one at a time could still block on an answer held
// here before it sends the one the writer needs, so when the writer has not
// moved for a while, the earliest waiting answer is let through.
//
// Any thread; a TAnswerTurns outlives the scopes that name it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

class TAnswerTurns {
 public:
  // Readers: how many orders from the first not taken have their turn.
  // LargerThan: the announced answer length (framing included) above which
  // an answer waits for its turn. StuckAfter: how long the writer may stand
  // still before the earliest waiting answer is let through.
  TAnswerTurns(int readers, uint32_t larger_than, std::chrono::milliseconds stuck_after);
  TAnswerTurns(const TAnswerTurns&) = delete;
  TAnswerTurns& operator=(const TAnswerTurns&) = delete;

  // Every answer before next_order has been taken.
  void Taken(int64_t next_order);

  // Blocks while the answer of the request at order, announced_length long,
  // must wait for its turn. Returns false, within a poll, when the link's
  // cancel token is cancelled (net/link_settings.h); true otherwise.
  bool Wait(int64_t order, uint32_t announced_length);

  // From now on nobody waits (the download is ending); wakes the waiting.
  void Open();

  // How many answers waited for their turn, and how many of those were let
  // through because the writer stood still.
  int64_t Waited() const;
  int64_t LetThroughStuck() const;

 private:
  bool HasTurn(int64_t order) const;  // mutex_ held

  const int readers_;
  const uint32_t larger_than_;
  const std::chrono::milliseconds stuck_after_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int64_t next_ = 0;          // the first order not taken
  int64_t let_through_ = -1;  // orders up to this one were let through
  std::multiset<int64_t> waiting_;
  std::chrono::steady_clock::time_point last_move_;
  bool open_ = false;
  int64_t waited_ = 0;
  int64_t stuck_ = 0;
};

// While it exists, the answers this thread reads (ReadServerResponse) take
// their turn in turns at order. Scopes nest on a thread; the innermost
// counts.
class TAnswerTurnScope {
 public:
  TAnswerTurnScope(TAnswerTurns& turns, int64_t order);
  ~TAnswerTurnScope();
  TAnswerTurnScope(const TAnswerTurnScope&) = delete;
  TAnswerTurnScope& operator=(const TAnswerTurnScope&) = delete;

  // The wait of the innermost scope on this thread; true at once when there
  // is none.
  static bool WaitOnThisThread(uint32_t announced_length);

 private:
  TAnswerTurns& turns_;
  const int64_t order_;
  TAnswerTurnScope* const previous_;
};
