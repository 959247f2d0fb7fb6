#include "work_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Records the order jobs ran in.
class TRunOrder {
 public:
  std::function<void()> Job(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mutex_);
      order_.push_back(name);
    };
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
};

// With the only thread busy, jobs queue up: requests' jobs then run first,
// each priority in order of arrival; Finish runs what is still queued.
TEST(WorkPoolTest, RequestJobsOvertakeBackgroundJobs) {
  TWorkPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  pool.Submit([&] {
    blocking.set_value();
    released.wait();
  });
  blocking.get_future().wait();

  TRunOrder run;
  pool.Submit(run.Job("b1"), TWorkPriority::kBackground);
  pool.Submit(run.Job("r1"));
  pool.Submit(run.Job("b2"), TWorkPriority::kBackground);
  pool.Submit(run.Job("r2"), TWorkPriority::kRequest);
  release.set_value();
  pool.Finish();
  EXPECT_EQ(run.order(), (std::vector<std::string>{"r1", "r2", "b1", "b2"}));

  // A finished pool runs a job on the caller's thread.
  pool.Submit(run.Job("late"), TWorkPriority::kBackground);
  EXPECT_EQ(run.order().back(), "late");
}

}  // namespace
