#include "platform/thread_kept.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> made{0};
std::atomic<int> ended{0};

struct TCounted {
  TCounted() { ++made; }
  ~TCounted() { ++ended; }
  int uses = 0;
};

// Each thread gets its own object, kept from one call to the next, and the
// object goes when its thread ends.
TEST(ThreadKeptTest, OneObjectPerThreadDeletedWhenTheThreadEnds) {
  made = 0;
  ended = 0;
  TCounted* first = nullptr;
  TCounted* second = nullptr;
  std::thread one([&] {
    first = &ThreadKept<TCounted>();
    ThreadKept<TCounted>().uses++;
    ThreadKept<TCounted>().uses++;
    EXPECT_EQ(first->uses, 2);
  });
  one.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(ended.load(), 1);

  std::thread two([&] {
    second = &ThreadKept<TCounted>();
    EXPECT_EQ(second->uses, 0) << "a new thread starts with a new object";
  });
  two.join();
  EXPECT_EQ(made.load(), 2);
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
