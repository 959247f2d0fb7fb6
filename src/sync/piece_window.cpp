#include "sync/piece_window.h"

#include <algorithm>
#include <utility>

#include "base/utf.h"

namespace {

// A round of answers that brings less than this much more per second than
// the best round so far ends the widening.
constexpr double kWorthWidening = 1.2;
// Rounds in a row without that gain (at the same width: one may be a
// hiccup of the machine or the network) that end the widening.
constexpr int kMissesToStop = 2;
// An answer's bytes count as one answer per this many (a round of data
// answers is judged by its bytes, a round of confirmations by its count).
constexpr double kBytesPerAnswer = 64.0 * 1024;

// Answers to requests begun after a request without progress that show a
// server serving its connections in turn.
constexpr int kOvertaken = 2;
// The start times of the latest answers kept for that test.
constexpr size_t kAnsweredStartsKept = 64;

}  // namespace

TWindowSize::TWindowSize(int start, int widest)
    : size_(std::clamp(start, 1, std::max(1, widest))), widest_(std::max(1, widest)) {}

void TWindowSize::BeginRound(TWindowTime now) {
  round_begun_ = true;
  round_start_ = now;
  round_size_ = size_;
  round_fullest_ = 0;
  round_answers_ = 0;
  round_bytes_ = 0;
}

void TWindowSize::Answered(TWindowTime now, int64_t bytes) {
  if (!round_begun_) {
    BeginRound(now);
    return;
  }
  ++round_answers_;
  round_bytes_ += bytes;
  if (round_answers_ < round_size_) return;
  const double seconds = std::max(1e-6, std::chrono::duration<double>(now - round_start_).count());
  const double rate =
      (round_answers_ + static_cast<double>(round_bytes_) / kBytesPerAnswer) / seconds;
  const bool filled = round_fullest_ >= round_size_;
  if (widening_ && !in_turn_ && filled) {
    if (rate >= best_rate_ * kWorthWidening) {
      best_rate_ = rate;
      misses_ = 0;
      size_ = std::min(widest_, size_ * 2);
    } else if (++misses_ >= kMissesToStop) {
      widening_ = false;
    }
  }
  BeginRound(now);
}

void TWindowSize::PushedBack(TWindowTime now) {
  size_ = std::max(1, size_ / 2);
  widening_ = false;
  BeginRound(now);
}

void TWindowSize::ServesInTurn() {
  in_turn_ = true;
  widening_ = false;
  size_ = 1;
}

// One request in flight: the set's handler for its transfer.
struct TPieceWindow::TRequest final : public TTransferHandler {
  TRequest(TPieceWindow& owner, int64_t piece, const TAnswerLimits& limits, TWindowTime now)
      : window(owner), index(piece), answer(limits), started(now) {}

  void OnHead(uint64_t, int http_status, const std::string&) override {
    window.OnHead(*this, http_status);
  }
  bool OnData(uint64_t, std::string_view bytes) override { return window.OnData(*this, bytes); }
  void OnEnd(uint64_t, TTransferEnd end, const std::string& message) override {
    window.OnEnd(*this, end, message);
  }

  TPieceWindow& window;
  const int64_t index;
  uint64_t id = 0;
  TServerCallAnswer answer;
  const TWindowTime started;
  int status = 0;
  bool progressed = false;  // the answer has begun
  bool sized = false;       // its announced length has been seen
  bool large = false;
  bool paused = false;
  bool broken = false;  // beyond its limits: cancelled
};

TPieceWindow::TPieceWindow(TTransferSet& set, int64_t count, TCalls calls, TOptions options,
                           TWindowClock clock)
    : set_(set),
      count_(count),
      calls_(std::move(calls)),
      options_(options),
      clock_(std::move(clock)),
      size_(options.start, options.widest),
      slots_(static_cast<size_t>(std::max<int64_t>(0, count))) {}

TPieceWindow::~TPieceWindow() {
  for (auto& [id, request] : in_flight_) set_.Remove(id);
}

void TPieceWindow::Turn(int max_wait_ms) {
  StartRequests();
  set_.Poll(max_wait_ms);
  WithdrawStalled();
  StartRequests();
}

TPieceWindow::TPiece* TPieceWindow::Ready(int64_t index) {
  if (index < 0 || index >= count_) return nullptr;
  TSlot& slot = slots_[static_cast<size_t>(index)];
  return slot.done ? slot.piece.get() : nullptr;
}

void TPieceWindow::Release(int64_t index) {
  if (index < 0 || index >= count_) return;
  TSlot& slot = slots_[static_cast<size_t>(index)];
  slot.piece.reset();
  if (!calls_.carries_digest(index)) --data_held_;
  written_ = std::max(written_, index + 1);
  // Answers held back in their connections whose turn has come.
  for (auto& [id, request] : in_flight_) {
    if (request->paused && InTurn(request->index)) {
      request->paused = false;
      set_.Resume(id);
    }
  }
}

int64_t TPieceWindow::HeldBytes() const {
  int64_t held = 0;
  for (const auto& [id, request] : in_flight_) held += request->answer.HeldBytes();
  for (int64_t i = written_; i < next_; ++i) {
    const TSlot& slot = slots_[static_cast<size_t>(i)];
    if (slot.piece) held += slot.piece->data.Size();
  }
  return held;
}

// Pieces asked again come first, then new ones in order, while the window
// has room.
void TPieceWindow::StartRequests() {
  const TWindowTime now = clock_();
  for (auto it = again_.begin(); it != again_.end();) {
    const int64_t index = *it;
    const TSlot& slot = slots_[static_cast<size_t>(index)];
    if (!HasRoom(index) || slot.not_before > now) {
      ++it;
      continue;
    }
    it = again_.erase(it);
    if (!Start(index)) again_.insert(index);
  }
  while (next_ < count_ && next_ < written_ + options_.widest) {
    const bool digest = calls_.carries_digest(next_);
    if (!digest && data_held_ >= options_.data_ahead) break;
    if (!HasRoom(next_) || !Start(next_)) break;
    if (!digest) ++data_held_;
    ++next_;
  }
  widest_in_flight_ = std::max(widest_in_flight_, static_cast<int>(in_flight_.size()));
  size_.InFlight(static_cast<int>(in_flight_.size()));
}

// Room in the window; a piece among the first not yet released may always
// go (the writer waits for it, whatever holds the window), except to a
// server that serves its connections in turn, where a second connection
// would wait for ever behind the first.
bool TPieceWindow::HasRoom(int64_t index) const {
  if (static_cast<int>(in_flight_.size()) < size_.Size()) return true;
  return InTurn(index) && !size_.InTurn();
}

bool TPieceWindow::Start(int64_t index) {
  TTransferRequest request;
  TAnswerLimits limits;
  if (!calls_.request(index, request, limits)) return false;
  auto holder = std::make_unique<TRequest>(*this, index, limits, clock_());
  std::string error;
  const uint64_t id = set_.Add(request, holder.get(), &error);
  if (id == 0) {
    TMemoryStream none;
    Finish(index, TAnswer::kFailed, none, Utf8ToWide(error));
    return true;
  }
  holder->id = id;
  slots_[static_cast<size_t>(index)].started = true;
  in_flight_.emplace(id, std::move(holder));
  return true;
}

void TPieceWindow::OnHead(TRequest& request, int status) {
  request.status = status;
  request.progressed = true;
  request.answer.Head(status);
}

bool TPieceWindow::OnData(TRequest& request, std::string_view bytes) {
  request.progressed = true;
  if (request.broken) return true;
  if (!request.sized) {
    if (const std::optional<uint32_t> length = request.answer.AnnouncedLength(bytes)) {
      request.sized = true;
      request.large = *length == 0 || *length > kLargeAnswerAbove;
    }
  }
  // A server that serves its connections in turn has this request alone
  // in flight: it is never held back.
  if (request.large && !InTurn(request.index) && !size_.InTurn()) {
    // Held back in its connection until its turn comes (Release).
    request.paused = true;
    return false;
  }
  if (!request.answer.Data(bytes)) {
    request.broken = true;
    set_.Cancel(request.id);
  }
  return true;
}

void TPieceWindow::OnEnd(TRequest& request, TTransferEnd end, const std::string& message) {
  auto found = in_flight_.find(request.id);
  if (found == in_flight_.end()) return;
  std::unique_ptr<TRequest> holder = std::move(found->second);
  in_flight_.erase(found);
  const TWindowTime now = clock_();
  TMemoryStream payload;
  std::u16string error;
  const bool pushed_back =
      request.status == 503 ||
      (!request.progressed && (end == TTransferEnd::Refused || end == TTransferEnd::Reset));
  if (!pushed_back && request.answer.End(end, message, payload, error)) {
    const TAnswer answer = calls_.judge(request.index, payload, error);
    if (answer != TAnswer::kFailed) {
      const auto took = now - request.started;
      usual_answer_ = usual_answer_.count() == 0 ? took : (usual_answer_ * 7 + took) / 8;
      if (fastest_answer_.count() == 0 || took < fastest_answer_) fastest_answer_ = took;
      last_answer_ = now;
      answered_starts_.push_back(request.started);
      if (answered_starts_.size() > kAnsweredStartsKept) answered_starts_.pop_front();
      size_.Answered(now, payload.Size());
      Finish(request.index, answer, payload, std::u16string());
      return;
    }
  } else if (pushed_back) {
    request.answer.End(end, message, payload, error);
    if (request.status == 503 && error.empty()) error = u"HTTP 503";
  }
  Failed(request, pushed_back, std::move(error));
}

void TPieceWindow::Failed(TRequest& request, bool push_back, std::u16string error) {
  const TWindowTime now = clock_();
  TSlot& slot = slots_[static_cast<size_t>(request.index)];
  const bool narrowed = push_back && slot.push_backs < kPushBacksPerPiece &&
                        (size_.Size() > 1 || !in_flight_.empty());
  if (narrowed) {
    ++slot.push_backs;
    size_.PushedBack(now);
    slot.not_before = now + options_.retry_pause * std::min(slot.push_backs, 5);
  } else if (++slot.attempts >= kPieceAttempts) {
    TMemoryStream none;
    Finish(request.index, TAnswer::kFailed, none, std::move(error));
    return;
  } else {
    slot.not_before = now + options_.retry_pause;
  }
  if (!slot.piece) slot.piece = std::make_unique<TPiece>();
  slot.piece->error = std::move(error);
  again_.insert(request.index);
}

void TPieceWindow::Finish(int64_t index, TAnswer answer, TMemoryStream& data,
                          std::u16string error) {
  TSlot& slot = slots_[static_cast<size_t>(index)];
  if (!slot.piece) slot.piece = std::make_unique<TPiece>();
  slot.piece->answer = answer;
  slot.piece->data = std::move(data);
  slot.piece->error = std::move(error);
  slot.done = true;
}

// A request without progress for the stall time, while requests begun
// after it have been answered (at least kOvertaken of them, or one when it
// holds the piece the caller waits for and the next piece, data, may not
// be asked before it): the
// server serves its connections in turn. (Answers held up on a busy link come in
// the order the requests went out, and overtake no one.)
void TPieceWindow::WithdrawStalled() {
  if (size_.InTurn() || in_flight_.size() < 2 || last_answer_ == TWindowTime{}) return;
  const TWindowTime now = clock_();
  const bool blocked = next_ < count_ && !calls_.carries_digest(next_) && !InTurn(next_);
  // When the next piece may not be asked yet (it comes as data, beyond the
  // writer's reach), the first answers of a server that
  // serves in turn may themselves have waited for their turn: the fastest
  // answer seen keeps the stall time from growing with those waits.
  // Otherwise the usual time, which grows with answers queued at a busy
  // server that overtake one another.
  const auto usual = blocked ? std::min(usual_answer_, fastest_answer_) : usual_answer_;
  const auto stall = std::max<std::chrono::steady_clock::duration>(options_.least_stall, usual * 4);
  bool stalled = false;
  for (const auto& [id, request] : in_flight_) {
    if (request->progressed || now - request->started < stall) continue;
    const TWindowTime began = request->started;
    const auto overtaken =
        std::count_if(answered_starts_.begin(), answered_starts_.end(),
                      [began](const TWindowTime& started) { return started > began; });
    // The piece the caller waits for, when the next may not be asked
    // before it comes: no second answer can overtake it.
    const int needed = request->index == written_ && blocked ? 1 : kOvertaken;
    if (overtaken >= needed) {
      stalled = true;
      break;
    }
  }
  if (!stalled) return;
  size_.ServesInTurn();
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->second->progressed) {
      if (it->second->paused) {
        it->second->paused = false;
        set_.Resume(it->first);
      }
      ++it;
      continue;
    }
    set_.Remove(it->first);
    slots_[static_cast<size_t>(it->second->index)].not_before = now;
    again_.insert(it->second->index);
    it = in_flight_.erase(it);
  }
}
