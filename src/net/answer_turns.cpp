#include "net/answer_turns.h"

#include <algorithm>

#include "net/link_settings.h"

namespace {

// How often a waiting answer looks at the cancel token.
constexpr std::chrono::milliseconds kPoll{20};

thread_local TAnswerTurnScope* t_scope = nullptr;

}  // namespace

TAnswerTurns::TAnswerTurns(int readers, uint32_t larger_than, std::chrono::milliseconds stuck_after)
    : readers_(readers < 1 ? 1 : readers),
      larger_than_(larger_than),
      stuck_after_(stuck_after),
      last_move_(std::chrono::steady_clock::now()) {}

void TAnswerTurns::Taken(int64_t next_order) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_order <= next_) return;
    next_ = next_order;
    last_move_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

bool TAnswerTurns::HasTurn(int64_t order) const {
  return open_ || order - next_ < readers_ || order <= let_through_;
}

bool TAnswerTurns::Wait(int64_t order, uint32_t announced_length) {
  if (announced_length <= larger_than_) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  if (HasTurn(order)) return true;
  ++waited_;
  const auto me = waiting_.insert(order);
  // Erased on every way out, under the lock (destroyed before it).
  struct TLeave {
    std::multiset<int64_t>& waiting;
    std::multiset<int64_t>::iterator me;
    ~TLeave() { waiting.erase(me); }
  } leave{waiting_, me};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_move_ >= stuck_after_ && *waiting_.begin() == order) {
      // The writer stands still: perhaps the server waits for this answer
      // to be taken before it sends the one the writer needs.
      ++stuck_;
      let_through_ = std::max(let_through_, order);
      last_move_ = now;
      return true;
    }
    if (LinkCancelled()) return false;  // two atomic loads: fine under the lock
    changed_.wait_for(lock, kPoll);
    if (HasTurn(order)) return true;
  }
}

void TAnswerTurns::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

int64_t TAnswerTurns::Waited() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waited_;
}

int64_t TAnswerTurns::LetThroughStuck() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stuck_;
}

TAnswerTurnScope::TAnswerTurnScope(TAnswerTurns& turns, int64_t order)
    : turns_(turns), order_(order), previous_(t_scope) {
  t_scope = this;
}

TAnswerTurnScope::~TAnswerTurnScope() { t_scope = previous_; }

bool TAnswerTurnScope::WaitOnThisThread(uint32_t announced_length) {
  return t_scope == nullptr || t_scope->turns_.Wait(t_scope->order_, announced_length);
}
