// TPieceWindow: the piece requests of one download in flight at once, all
// driven from the download's own thread through one transfer set, and
// handed back in order.
//
// Pieces are numbered from 0 and asked for in that order (a piece whose
// attempt failed is asked for again first). The caller drives the window
// with Turn, which starts what the window allows, polls the set once and
// takes in what arrived; it takes the pieces one after another, in order
// (Ready, then Release), so the file is written in order.
//
// How a piece travels: its request goes out through the set; the answer's
// bytes are pushed into its TServerCallAnswer as they arrive (the framing
// and the bounds of net/answer_parser.h apply as they come: an answer
// longer than the piece asked for fails at once); at the end the payload is
// unpacked and judged by the caller's judge (a confirmation, the piece's
// data, or a failed attempt); the piece then waits in its slot until the
// caller releases it.
//
// Memory: an answer larger than a confirmation (announced length above
// kLargeAnswerAbove, or none) is read only while its piece is among the
// first data_ahead pieces not yet released; until then its transfer is
// paused and the answer waits in its connection. So at most data_ahead
// answers of a piece's bound are in memory, whatever the window's width;
// pieces without a digest (sure to come as data) are asked for only within
// that same reach.
//
// Width (TWindowSize): starts at start and doubles for each round of
// answers that came faster than the best round before, up to widest; it
// stops widening once two rounds in a row brought no more answers. Push-back (an answer
// with HTTP 503, a refused connection, a connection reset before any
// answer) halves it and asks again without spending an attempt (unless the
// window is at one already). A request that has made no progress for a
// stall time while requests begun after it were answered (two, or one when
// it holds the piece the caller waits for and the next piece, data, may
// not be asked before it) shows a server that serves
// its connections in turn: the window drops to one for good, the requests without progress are
// withdrawn (their pieces asked again, no attempt spent) and the connection that works is kept.
// Every other failure is an attempt; a piece fails after kPieceAttempts.
//
// Decisions take time from the clock given, never from the system's.
//
// Threads: one. Everything, the handlers of the set included, runs on the
// thread that calls Turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/server_call.h"
#include "pack/stream.h"
#include "platform/transfer_set.h"

using TWindowTime = std::chrono::steady_clock::time_point;
using TWindowClock = std::function<TWindowTime()>;

// How many requests may be in flight, from the answers the loop sees.
class TWindowSize {
 public:
  TWindowSize(int start, int widest);
  int Size() const { return size_; }
  bool InTurn() const { return in_turn_; }
  // The requests in flight now (a round whose window was not filled tells
  // nothing about a wider one).
  void InFlight(int count) { round_fullest_ = std::max(round_fullest_, count); }
  // An answer of bytes came at now.
  void Answered(TWindowTime now, int64_t bytes);
  // The server pushed back: half as many, and no more widening.
  void PushedBack(TWindowTime now);
  // The server serves its connections in turn: one, for good.
  void ServesInTurn();

 private:
  void BeginRound(TWindowTime now);

  int size_;
  const int widest_;
  bool in_turn_ = false;
  bool widening_ = true;
  bool round_begun_ = false;
  TWindowTime round_start_{};
  int round_size_ = 0;
  int round_fullest_ = 0;
  int round_answers_ = 0;
  int64_t round_bytes_ = 0;
  double best_rate_ = 0;
  int misses_ = 0;  // rounds in a row that brought too little more
};

class TPieceWindow {
 public:
  static constexpr int kPieceAttempts = 11;
  // Push-backs a piece may meet before each further one counts as an
  // attempt.
  static constexpr int kPushBacksPerPiece = 30;
  // An announced answer length at or below this is a confirmation.
  // (A confirmation, the digest text packed and framed, takes 38 bytes; a
  // piece's data unpacks to at most about a thousand times its packed size.)
  static constexpr uint32_t kLargeAnswerAbove = 64;

  enum class TAnswer { kConfirmed, kData, kFailed };

  struct TPiece {
    TAnswer answer = TAnswer::kFailed;
    TMemoryStream data;    // the piece's bytes for kData
    std::u16string error;  // the last attempt's message for kFailed
  };

  struct TCalls {
    // The request of an attempt for piece index and the limits of its
    // answer; false when the piece cannot be asked for yet (asked again at
    // a later turn).
    std::function<bool(int64_t index, TTransferRequest& request, TAnswerLimits& limits)> request;
    // Judges an answer's payload: kConfirmed (payload may be cleared),
    // kData (payload is the piece), kFailed (error set: the attempt failed).
    std::function<TAnswer(int64_t index, TMemoryStream& payload, std::u16string& error)> judge;
    // Whether the piece's request carries a digest (its answer is likely a
    // confirmation).
    std::function<bool(int64_t index)> carries_digest;
  };

  struct TOptions {
    int start = 4;       // requests in flight at first
    int widest = 64;     // most requests in flight
    int data_ahead = 3;  // large answers read at once; pieces without a digest ahead
    // The least time without progress that shows a server serving its
    // connections in turn (beside four times the usual answer time).
    std::chrono::milliseconds least_stall{300};
    // The pause before a piece is asked again after a failed attempt.
    std::chrono::milliseconds retry_pause{200};
  };

  // set must outlive the window and be used by no one else meanwhile.
  TPieceWindow(TTransferSet& set, int64_t count, TCalls calls, TOptions options,
               TWindowClock clock);
  ~TPieceWindow();  // withdraws the requests still in flight
  TPieceWindow(const TPieceWindow&) = delete;
  TPieceWindow& operator=(const TPieceWindow&) = delete;

  // Starts what the window allows, polls the set (waiting up to
  // max_wait_ms), takes in what arrived.
  void Turn(int max_wait_ms);
  // Piece index (the next one not yet released) once it is done; owned by
  // the window until Release. nullptr before.
  TPiece* Ready(int64_t index);
  // The caller is done with piece index: its memory is freed and the window
  // moves on.
  void Release(int64_t index);

  bool ServesInTurn() const { return size_.InTurn(); }
  int Width() const { return size_.Size(); }
  // The most requests that were in flight at once.
  int WidestInFlight() const { return widest_in_flight_; }
  // Answer bytes held in memory now: answers being read and pieces waiting.
  int64_t HeldBytes() const;

 private:
  struct TRequest;
  struct TSlot {
    bool done = false;
    bool started = false;
    int attempts = 0;
    int push_backs = 0;
    TWindowTime not_before{};
    std::unique_ptr<TPiece> piece;
  };

  void StartRequests();
  bool Start(int64_t index);
  bool InTurn(int64_t index) const { return index < written_ + options_.data_ahead; }
  bool HasRoom(int64_t index) const;
  void WithdrawStalled();
  void Finish(int64_t index, TAnswer answer, TMemoryStream& data, std::u16string error);
  void Failed(TRequest& request, bool push_back, std::u16string error);

  // Handler calls of the set, by request.
  void OnHead(TRequest& request, int status);
  bool OnData(TRequest& request, std::string_view bytes);
  void OnEnd(TRequest& request, TTransferEnd end, const std::string& message);

  TTransferSet& set_;
  const int64_t count_;
  const TCalls calls_;
  const TOptions options_;
  const TWindowClock clock_;
  TWindowSize size_;

  std::vector<TSlot> slots_;
  std::map<uint64_t, std::unique_ptr<TRequest>> in_flight_;
  std::set<int64_t> again_;  // pieces to be asked again
  int64_t next_ = 0;         // the first piece never asked for
  int64_t written_ = 0;      // the first piece not yet released
  int data_held_ = 0;        // pieces without a digest asked for and not yet released
  int widest_in_flight_ = 0;
  TWindowTime last_answer_{};
  std::deque<TWindowTime> answered_starts_;  // when the latest answered requests began
  std::chrono::steady_clock::duration usual_answer_{};
  std::chrono::steady_clock::duration fastest_answer_{};
};
