/*
 * Runs submitted jobs on a fixed set of threads, taking request jobs before background jobs.
 * Finish stops new work from being queued, lets the threads drain the queues, and joins them.
 */
#include "work_pool.h"

#include <algorithm>

TWorkPool::TWorkPool(int threads) {
  TMutexLock lock(mutex_);
  // At least one thread is started, even for a zero or negative count.
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Loop(); });
}

TWorkPool::~TWorkPool() { Finish(); }

void TWorkPool::Submit(std::function<void()> job, TWorkPriority priority) {
  {
    TMutexLock lock(mutex_);
    if (!threads_.empty()) {
      (priority == TWorkPriority::kRequest ? request_jobs_ : background_jobs_)
          .push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  job();  // finished: no thread left to run it
}

void TWorkPool::Finish() {
  std::vector<std::thread> threads;
  {
    TMutexLock lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void TWorkPool::Loop() {
  TMutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && request_jobs_.empty() && background_jobs_.empty()) {
      cv_.wait(lock.Native());
    }
    std::deque<std::function<void()>>& jobs =
        !request_jobs_.empty() ? request_jobs_ : background_jobs_;
    // Reached only when stopping with both queues empty, so queued jobs all run before a thread
    // exits.
    if (jobs.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    lock.Unlock();
    job();
    lock.Lock();
  }
}
