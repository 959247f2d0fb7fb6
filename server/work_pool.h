// TWorkPool: a few threads that run queued jobs in order of arrival. The
// HTTP layer hands it the heavy part of a request (packing a piece, a
// digest, an upload piece to disk), so that its own threads keep answering
// short requests meanwhile.
//
// Thread-safe. The destructor runs the jobs still queued, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TWorkPool {
 public:
  explicit TWorkPool(int threads);
  ~TWorkPool();
  TWorkPool(const TWorkPool&) = delete;
  TWorkPool& operator=(const TWorkPool&) = delete;

  // Queues a job; it must not throw.
  void Submit(std::function<void()> job);
  // Runs every job queued so far and the ones they queue, then joins the
  // threads. Submit afterwards runs the job on the caller's thread.
  void Finish();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
