#include "platform/kept_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::atomic<int> alive{0};

struct TCounted {
  TCounted() { ++alive; }
  ~TCounted() { --alive; }
  int uses = 0;
};

// What is given back is lent again before anything new is made, and no
// more than the idle limit stays once the users are done: a burst of many
// users at once leaves only the limit behind.
TEST(KeptPoolTest, ReusesGivenObjectsAndKeepsOnlyTheIdleLimit) {
  {
    TKeptPool<TCounted> pool(2);
    EXPECT_EQ(pool.Take(), nullptr);

    auto first = std::make_unique<TCounted>();
    TCounted* const address = first.get();
    first->uses = 1;
    pool.Give(std::move(first));
    std::unique_ptr<TCounted> again = pool.Take();
    ASSERT_EQ(again.get(), address);
    EXPECT_EQ(again->uses, 1);
    EXPECT_EQ(pool.Take(), nullptr);
    pool.Give(std::move(again));

    std::vector<std::unique_ptr<TCounted>> burst;
    for (int i = 0; i < 6; ++i) {
      std::unique_ptr<TCounted> taken = pool.Take();
      burst.push_back(taken ? std::move(taken) : std::make_unique<TCounted>());
    }
    EXPECT_EQ(alive.load(), 6);
    for (auto& object : burst) pool.Give(std::move(object));
    EXPECT_EQ(pool.IdleCount(), 2u);
    EXPECT_EQ(alive.load(), 2);
    pool.Give(nullptr);
    EXPECT_EQ(pool.IdleCount(), 2u);
  }
  EXPECT_EQ(alive.load(), 0);
}

// Many threads taking and giving at once never share an object.
TEST(KeptPoolTest, NoObjectIsLentTwiceAtOnce) {
  TKeptPool<TCounted> pool(3);
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        std::unique_ptr<TCounted> object = pool.Take();
        if (!object) object = std::make_unique<TCounted>();
        if (++object->uses != 1) ++shared;
        std::this_thread::yield();
        --object->uses;
        pool.Give(std::move(object));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_LE(pool.IdleCount(), 3u);
}

}  // namespace
