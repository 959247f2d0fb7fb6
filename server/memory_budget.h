// TMemoryBudget: bytes that several threads may hold at once out of a limit
// (request bodies, answers waiting to be sent). Taking never blocks: a taker
// that does not fit is told so and refuses or skips its work.
//
// TBudgetCharge holds bytes of a budget and gives them back when it goes.
//
// Thread-safe; the limit may change while bytes are held (what is held stays
// held, what comes next is checked against the new limit).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class TMemoryBudget {
 public:
  explicit TMemoryBudget(int64_t limit_bytes) : limit_(limit_bytes) {}
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;

  // Takes bytes (>= 0); false, taking nothing, when they do not fit.
  bool Take(int64_t bytes) {
    int64_t held = held_.load();
    do {
      if (held + bytes > limit_.load()) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void Give(int64_t bytes) { held_ -= bytes; }

  void SetLimit(int64_t limit_bytes) { limit_ = limit_bytes; }
  int64_t Limit() const { return limit_.load(); }
  int64_t Held() const { return held_.load(); }

 private:
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> held_{0};
};

class TBudgetCharge {
 public:
  TBudgetCharge() = default;
  TBudgetCharge(const TBudgetCharge&) = delete;
  TBudgetCharge& operator=(const TBudgetCharge&) = delete;
  TBudgetCharge(TBudgetCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  TBudgetCharge& operator=(TBudgetCharge&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~TBudgetCharge() { Release(); }

  // Gives back what is held, then takes bytes of budget; false (holding
  // nothing) when they do not fit. A null budget always fits and holds
  // nothing.
  bool Take(TMemoryBudget* budget, int64_t bytes) {
    Release();
    if (!budget) return true;
    if (!budget->Take(bytes)) return false;
    budget_ = budget;
    bytes_ = bytes;
    return true;
  }
  void Release() {
    if (budget_) budget_->Give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }
  int64_t bytes() const { return bytes_; }

 private:
  TMemoryBudget* budget_ = nullptr;
  int64_t bytes_ = 0;
};
