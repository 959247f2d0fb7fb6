#include "sync/piece_window.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "pack/text_encodings.h"

namespace {

// When the current attempt's exchange began, per worker thread.
thread_local std::chrono::steady_clock::time_point t_exchange_start;

}  // namespace

void TPieceWindow::ExchangeStarts() { t_exchange_start = std::chrono::steady_clock::now(); }

TPieceWindow::TPieceWindow(int64_t count, std::function<bool(int64_t)> carries_digest,
                           TAttempt attempt, int max_ahead, int data_window, int start_ahead,
                           int quick_ahead, std::chrono::milliseconds slow_answer)
    : count_(count),
      carries_digest_(std::move(carries_digest)),
      attempt_(std::move(attempt)),
      max_ahead_(std::max(1, max_ahead)),
      data_window_(std::clamp(data_window, 1, std::max(1, max_ahead))),
      quick_ahead_(quick_ahead > 0 ? std::clamp(quick_ahead, data_window_, max_ahead_)
                                   : max_ahead_),
      slow_answer_(slow_answer),
      slots_(static_cast<size_t>(count)),
      ahead_(start_ahead > 0 ? std::clamp(start_ahead, data_window_, max_ahead_) : max_ahead_) {
  int64_t with_digest = 0;
  for (int64_t i = 0; i < count_; ++i) {
    const bool digest = carries_digest_(i);
    with_digest += digest ? 1 : 0;
    (digest ? last_digest_piece_ : last_data_piece_) = i;
  }
  digest_pieces_ = with_digest;
  const int64_t data_workers = std::min<int64_t>(data_window_, count_ - with_digest);
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int64_t i = 0; i < data_workers; ++i) workers_.emplace_back([this] { Work(true); });
    AddDigestWorkers();
  } catch (...) {
    Stop();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

TPieceWindow::~TPieceWindow() {
  Stop();
  for (std::thread& worker : workers_) worker.join();
}

void TPieceWindow::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

bool TPieceWindow::FellBack() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return one_at_a_time_;
}

int TPieceWindow::WidestAhead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return widest_ahead_;
}

void TPieceWindow::AddDigestWorkers() {
  const int64_t wanted = std::min<int64_t>(ahead_, digest_pieces_);
  while (!stop_ && digest_workers_ < wanted) {
    workers_.emplace_back([this] { Work(false); });
    ++digest_workers_;
  }
}

void TPieceWindow::Adapt(TAnswer answer, bool slow) {
  const int widest = slow ? max_ahead_ : quick_ahead_;
  if (answer == TAnswer::kConfirmed && ahead_ < widest)
    ahead_ = std::min(widest, ahead_ + (slow ? 2 : 1));
  // A changed piece here and there keeps the window; data answers one after
  // another (an old copy that no longer matches) narrow it.
  if (answer == TAnswer::kData && last_was_data_) ahead_ = std::max(data_window_, ahead_ / 2);
  if (answer != TAnswer::kFailed) last_was_data_ = answer == TAnswer::kData;
}

TPieceWindow::TPiece* TPieceWindow::WaitFor(int64_t index, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  TSlot& slot = slots_[static_cast<size_t>(index)];
  changed_.wait_for(lock, timeout, [&] { return slot.done; });
  return slot.done ? slot.piece.get() : nullptr;
}

void TPieceWindow::Release(int64_t index) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!carries_digest_(index)) --data_held_;
    slots_[static_cast<size_t>(index)].piece.reset();
    written_ = index + 1;
  }
  changed_.notify_all();
}

int64_t TPieceWindow::NextFor(bool data_worker) const {
  if (next_ >= count_) return -1;
  if (carries_digest_(next_) == data_worker) return -1;  // the other kind's
  if (next_ >= written_ + (one_at_a_time_ ? 1 : ahead_)) return -1;
  if (data_worker && data_held_ >= data_window_) return -1;
  return next_;
}

void TPieceWindow::Work(bool data_worker) {
  for (;;) {
    int64_t index = -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] {
        index = NextFor(data_worker);
        return stop_ || index >= 0 || next_ > (data_worker ? last_data_piece_ : last_digest_piece_);
      });
      if (stop_ || index < 0) return;
      next_ = index + 1;
      widest_ahead_ = std::max(widest_ahead_, static_cast<int>(next_ - written_));
      if (data_worker) ++data_held_;
    }
    changed_.notify_all();  // the next piece may be the other kind's
    auto piece = std::make_unique<TPiece>();
    const bool slow = FetchPiece(index, *piece);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      TSlot& slot = slots_[static_cast<size_t>(index)];
      if (!data_worker) {
        Adapt(piece->answer, slow);
        try {
          AddDigestWorkers();
        } catch (const std::system_error&) {
          // No thread to be had: the workers there are carry the window.
        }
      }
      slot.piece = std::move(piece);
      slot.done = true;
    }
    changed_.notify_all();
  }
}

bool TPieceWindow::FetchPiece(int64_t index, TPiece& piece) {
  for (int attempt = 1; attempt <= kPieceAttempts; ++attempt) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // One at a time: only the next piece to be written is asked for.
      changed_.wait(lock, [&] { return stop_ || !one_at_a_time_ || index == written_; });
      if (stop_) {
        piece.answer = TAnswer::kFailed;
        return false;
      }
    }
    piece.data.Clear();
    piece.error.clear();
    TAnswer answer = TAnswer::kFailed;
    ExchangeStarts();
    try {
      answer = attempt_(index, piece.data, piece.error);
    } catch (const std::exception& e) {
      // Nothing may leave a worker thread; an attempt that throws failed.
      piece.error = u"下載失敗： " + Utf8ToWide(e.what());
    }
    bool fell_back = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (answer != TAnswer::kFailed) {
        piece.answer = answer;
        return std::chrono::steady_clock::now() - t_exchange_start >= slow_answer_;
      }
      if (!one_at_a_time_ && max_ahead_ > 1 && ++parallel_failures_ >= kFallbackFailures) {
        one_at_a_time_ = true;
        fell_back = true;
      }
    }
    if (fell_back) changed_.notify_all();
  }
  piece.data.Clear();
  piece.answer = TAnswer::kFailed;
  return false;
}
