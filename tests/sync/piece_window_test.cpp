#include "sync/piece_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using TAnswer = TPieceWindow::TAnswer;

// Runs a window of count pieces that all carry a digest; every attempt takes
// a while and gives answer_of(index). Returns the most attempts that ran at
// once for pieces from late_from on, after the window had time to adapt.
int MostAtOnceLate(const std::function<TAnswer(int64_t)>& answer_of, int64_t count,
                   int64_t late_from, std::string& order) {
  std::atomic<int> running{0};
  std::mutex mutex;
  int most_late = 0;
  TPieceWindow window(
      count, [](int64_t) { return true; },
      [&](int64_t index, TMemoryStream& data, std::u16string&) {
        const int now = ++running;
        if (index >= late_from) {
          std::lock_guard<std::mutex> lock(mutex);
          most_late = std::max(most_late, now);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const TAnswer answer = answer_of(index);
        if (answer == TAnswer::kData) data.WriteBuffer("piece", 5);
        --running;
        return answer;
      },
      16, 2, 8);
  for (int64_t i = 0; i < count; ++i) {
    TPieceWindow::TPiece* piece = nullptr;
    while ((piece = window.WaitFor(i, std::chrono::milliseconds(50))) == nullptr) {
    }
    order += piece->answer == answer_of(i) ? "+" : "-";
    window.Release(i);
  }
  std::lock_guard<std::mutex> lock(mutex);
  return most_late;
}

// Digest pieces that are confirmed open the window past where it started;
// digest pieces that come as data one after another (a reference that no
// longer matches) shut it down to the data window, so that few data answers
// are held at once; a changed piece here and there does not.
TEST(PieceWindowTest, DigestWindowFollowsWhatTheDigestsEarn) {
  const auto all = [](TAnswer answer) { return [answer](int64_t) { return answer; }; };
  std::string order;
  EXPECT_GT(MostAtOnceLate(all(TAnswer::kConfirmed), 64, 32, order), 8);
  EXPECT_EQ(order, std::string(64, '+'));
  order.clear();
  EXPECT_LE(MostAtOnceLate(all(TAnswer::kData), 48, 16, order), 2);
  EXPECT_EQ(order, std::string(48, '+'));
  order.clear();
  // Halving at every third piece would hold the window at 8 at the most.
  const auto every_third = [](int64_t i) {
    return i % 3 == 2 ? TAnswer::kData : TAnswer::kConfirmed;
  };
  EXPECT_GE(MostAtOnceLate(every_third, 96, 48, order), 12);
  EXPECT_EQ(order, std::string(96, '+'));
}

// Past the quick width the window opens only on slow answers: with every
// answer counted as quick it stays at the quick width however many pieces
// are confirmed; with every answer counted as slow it opens to the full
// width. (The limit between the two is a parameter here, so that how fast
// the machine runs does not decide.)
TEST(PieceWindowTest, OnlySlowAnswersOpenItPastTheQuickWidth) {
  struct TCase {
    std::chrono::milliseconds slow_answer;
    int widest_at_most, widest_at_least;
  };
  const TCase cases[] = {
      {std::chrono::hours(1), 12, 12},         // nothing is slow: the quick width
      {std::chrono::milliseconds(0), 48, 20},  // everything is slow: past it
  };
  for (const TCase& c : cases) {
    std::atomic<int> released{0};
    TPieceWindow window(
        400, [](int64_t) { return true; },
        [&](int64_t index, TMemoryStream&, std::u16string&) {
          // Answers wait until the writer is near, so that the window is
          // always full and its width is what is measured.
          while (released.load() + 4 < index) std::this_thread::yield();
          return TAnswer::kConfirmed;
        },
        48, 2, 4, 12, c.slow_answer);
    for (int64_t i = 0; i < 400; ++i) {
      while (window.WaitFor(i, std::chrono::milliseconds(50)) == nullptr) {
      }
      window.Release(i);
      released.store(static_cast<int>(i) + 1);
    }
    EXPECT_LE(window.WidestAhead(), c.widest_at_most) << c.slow_answer.count();
    EXPECT_GE(window.WidestAhead(), c.widest_at_least) << c.slow_answer.count();
  }
}

// What an attempt does before its exchange begins (waiting for the piece's
// digest) does not make its answer slow: attempts that wait long and then
// answer at once keep the window near the quick width.
TEST(PieceWindowTest, WaitingBeforeTheExchangeIsNoSlowAnswer) {
  // The limit leaves a busy machine 300 ms between the exchange's start and
  // the window's look at the answer.
  TPieceWindow window(
      40, [](int64_t) { return true; },
      [](int64_t, TMemoryStream&, std::u16string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        TPieceWindow::ExchangeStarts();
        return TAnswer::kConfirmed;
      },
      48, 2, 4, 12, std::chrono::milliseconds(300));
  for (int64_t i = 0; i < 40; ++i) {
    while (window.WaitFor(i, std::chrono::milliseconds(50)) == nullptr) {
    }
    window.Release(i);
  }
  // A few answers slowed by a busy machine may widen it by one each; a
  // window that counted the wait would open towards 48.
  EXPECT_LE(window.WidestAhead(), 16);
}

}  // namespace
