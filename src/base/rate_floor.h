// TRateFloor: the least rate a transfer must keep. Time is measured in
// windows of a fixed length, each begun when the one before was judged; a window
// in which fewer bytes moved than the floor asks for (bytes per second times
// the window) makes the transfer too slow. The caller gives every time
// point, so the rule runs on any clock (a test's own included).
#pragma once

#include <chrono>
#include <cstdint>

class TRateFloor {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // bytes_per_second or window 0 (or less): no floor, never too slow.
  TRateFloor(int64_t bytes_per_second, std::chrono::milliseconds window)
      : bytes_per_second_(bytes_per_second), window_(window) {}

  // Begins a window at now; bytes noted before do not count. Also for a
  // pause that is not the transfer's (the reader busy elsewhere).
  void Restart(TTime now) {
    start_ = now;
    bytes_ = 0;
    started_ = true;
  }
  void Note(int64_t bytes) { bytes_ += bytes; }

  // True when the window that began last has passed with fewer bytes than
  // the floor; a window that kept the floor is followed by the next one.
  // Before the first Restart, false.
  bool TooSlow(TTime now) {
    if (!started_ || bytes_per_second_ <= 0 || window_.count() <= 0) return false;
    if (now - start_ < window_) return false;
    if (bytes_ * 1000 < bytes_per_second_ * window_.count()) return true;
    Restart(now);
    return false;
  }

  // The bytes of the current window.
  int64_t WindowBytes() const { return bytes_; }
  int64_t BytesPerSecond() const { return bytes_per_second_; }
  std::chrono::milliseconds Window() const { return window_; }

 private:
  int64_t bytes_per_second_;
  std::chrono::milliseconds window_;
  TTime start_{};
  int64_t bytes_ = 0;
  bool started_ = false;
};
