// TWorkPool: the server's background threads, one set for all work too long
// for an HTTP worker thread. Requests' heavy parts (packing a piece, a
// digest, an upload piece to disk) run at kRequest priority; work done ahead
// of need (packing the next pieces, digesting a file after its information)
// at kBackground, taken only while no request's job waits. Jobs of one
// priority run in order of arrival.
//
// Thread-safe. The destructor runs the jobs still queued, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

enum class TWorkPriority { kRequest, kBackground };

class TWorkPool {
 public:
  explicit TWorkPool(int threads);
  ~TWorkPool();
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  // Queues a job; it must not throw.
  void Submit(std::function<void()> job, TWorkPriority priority = TWorkPriority::kRequest)
      EXCLUDES(mutex_);
  // Runs every job queued so far and the ones they queue, then joins the
  // threads. Submit afterwards runs the job on the caller's thread.
  void Finish() EXCLUDES(mutex_);

 private:
  void Loop() EXCLUDES(mutex_);

  TMutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> request_jobs_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> background_jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};
