#include "base/rate_floor.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;

// Times on a clock of the test's own: the rule never looks at a real one.
const TRateFloor::TTime kStart{std::chrono::hours(1000)};

TEST(RateFloorTest, JudgesEachWholeWindowByItsBytes) {
  TRateFloor floor(1024, milliseconds(60000));
  EXPECT_FALSE(floor.TooSlow(kStart + milliseconds(120000))) << "not begun";
  floor.Restart(kStart);
  floor.Note(100);
  EXPECT_FALSE(floor.TooSlow(kStart + milliseconds(59999))) << "the window has not passed";
  floor.Note(1024 * 60 - 100);
  EXPECT_FALSE(floor.TooSlow(kStart + milliseconds(60000))) << "exactly the floor";
  EXPECT_EQ(floor.WindowBytes(), 0) << "a new window begins";
  floor.Note(1024 * 60 - 1);
  EXPECT_FALSE(floor.TooSlow(kStart + milliseconds(119999)));
  EXPECT_TRUE(floor.TooSlow(kStart + milliseconds(120000))) << "one byte short";
  EXPECT_EQ(floor.WindowBytes(), 1024 * 60 - 1);
}

TEST(RateFloorTest, RestartForgetsTheBytesAndTheTimeBefore) {
  TRateFloor floor(1000, milliseconds(1000));
  floor.Restart(kStart);
  floor.Note(10);
  // The reader was away for 5 s: the window starts anew when it is back.
  floor.Restart(kStart + milliseconds(5000));
  EXPECT_FALSE(floor.TooSlow(kStart + milliseconds(5500)));
  floor.Note(999);
  EXPECT_TRUE(floor.TooSlow(kStart + milliseconds(6000)));
}

TEST(RateFloorTest, NoFloorIsNeverTooSlow) {
  for (const TRateFloor& made :
       {TRateFloor(0, milliseconds(1000)), TRateFloor(1024, milliseconds(0))}) {
    TRateFloor floor = made;
    floor.Restart(kStart);
    EXPECT_FALSE(floor.TooSlow(kStart + std::chrono::hours(1)));
  }
}

}  // namespace
