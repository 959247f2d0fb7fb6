// Objects lent to whichever thread needs one and kept between uses: codec
// states and work buffers that are costly to set up, shared by all threads
// of the process.
//
// A thread takes an object only while it works with it and gives it back
// after, so the process holds as many as were in use at once (plus up to
// the idle limit kept for the next users), not one per thread that ever
// used one. A download with many requests in flight has many threads, but
// only a few of them pack or unpack at any moment.
//
// Any thread; Take and Give lock for a moment.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

template <typename T>
class TKeptPool {
 public:
  explicit TKeptPool(size_t idle_limit) : idle_limit_(idle_limit) {}
  TKeptPool(const TKeptPool&) = delete;
  TKeptPool& operator=(const TKeptPool&) = delete;

  // An idle object, the last one given back; null when none is idle (the
  // caller makes a new one).
  std::unique_ptr<T> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<T> object = std::move(idle_.back());
    idle_.pop_back();
    return object;
  }

  // Keeps object for the next Take while fewer than the idle limit are
  // kept; deletes it otherwise (outside the lock).
  void Give(std::unique_ptr<T> object) {
    if (!object) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.size() < idle_limit_) {
        idle_.push_back(std::move(object));
        return;
      }
    }
    object.reset();
  }

  size_t IdleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }

 private:
  const size_t idle_limit_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_;
};
