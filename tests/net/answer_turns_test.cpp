/*
 * Tests TAnswerTurns, which holds back a large answer until its piece order comes near what the
 * writer has taken. A TAnswerTurnScope ties a turns object and an order to the current thread.
 * TAnswerTurnScope::WaitOnThisThread(length) then blocks or returns, and ReadServerResponse
 * consults the same scope after reading an answer's length. Waits run on async threads so the test
 * thread can watch them. A wait counts as still blocked if it is not ready within kWatch, and as
 * let through once it is ready within kPatience. The cases cover the window of first orders not
 * taken, small answers, the release of a stalled writer, Open, cancellation and the reader.
 */
#include "net/answer_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fake_request.h"
#include "fault_server.h"
#include "net/link_settings.h"
#include "net/response_reader.h"
#include "pack/progress.h"
#include "pack/stream.h"

namespace {

using namespace std::chrono_literals;

// Answers whose length is kLarger go through without waiting, as the "confirmation" case shows.
constexpr uint32_t kLarger = 256;
// Long enough that no case here reaches it by accident.
constexpr auto kNeverStuck = std::chrono::milliseconds(60000);
// How long an answer that must wait is watched for not going through.
constexpr auto kWatch = 150ms;
// How long one that must go is given (a loaded machine is slow).
constexpr auto kPatience = 10s;

// The scope lives on the new thread, because the wait consults the scope of its own thread. The
// turns object is captured by reference and must outlive the future.
std::future<bool> WaitAsync(TAnswerTurns& turns, int64_t order, uint32_t length) {
  return std::async(std::launch::async, [&turns, order, length] {
    const TAnswerTurnScope scope(turns, order);
    return TAnswerTurnScope::WaitOnThisThread(length);
  });
}

TEST(AnswerTurnsTest, AnswerWaitsUntilItsPieceIsAmongTheFirstNotTaken) {
  struct TCase {
    const char* what;
    int64_t taken;  // every order before this one was taken
    int64_t order;
    uint32_t length;
    bool waits;
    int64_t release;  // taking up to here lets a waiting one through
  };
  // Traced with a first argument of 2: Taken(0) leaves 0 as the first order not taken, so orders 0
  // and 1 pass and order 2 waits. Taken(1) moves the first not taken to 1, letting order 2
  // through. For order 40, Taken(38) still leaves it waiting and Taken(39) releases it. Order 3 is
  // already behind Taken(10), so it passes.
  const TCase cases[] = {
      {"the first not taken", 0, 0, 600000, false, 0},
      {"the second not taken", 0, 1, 600000, false, 0},
      {"the third not taken", 0, 2, 600000, true, 1},
      {"far ahead", 10, 40, 600000, true, 39},
      {"far ahead but a confirmation", 10, 40, kLarger, false, 0},
      {"already taken before (a repeated request)", 10, 3, 600000, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // kNeverStuck keeps the stalled-writer release out of these cases, so only Taken can free a
    // waiter.
    TAnswerTurns turns(2, kLarger, kNeverStuck);
    turns.Taken(c.taken);
    std::future<bool> done = WaitAsync(turns, c.order, c.length);
    if (!c.waits) {
      ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
      EXPECT_TRUE(done.get());
      // Waited counts only waits that actually blocked.
      EXPECT_EQ(turns.Waited(), 0);
      continue;
    }
    EXPECT_EQ(done.wait_for(kWatch), std::future_status::timeout);
    // One order short of the release must not free the waiter.
    turns.Taken(c.release - 1);  // one short: still waiting
    EXPECT_EQ(done.wait_for(kWatch), std::future_status::timeout);
    turns.Taken(c.release);
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(turns.Waited(), 1);
    // The release came from Taken, not from the writer standing still.
    EXPECT_EQ(turns.LetThroughStuck(), 0);
  }
}

// The window is 1 and nothing is ever taken, so orders 12 and 7 both block. Each stand-still of
// 200ms frees the earliest waiter only: first 7, then 12 after a stand-still of its own. That
// gives LetThroughStuck a count of 2.
TEST(AnswerTurnsTest, WriterStandingStillLetsTheEarliestWaitingThroughOneAtATime) {
  const auto stuck_after = 200ms;
  TAnswerTurns turns(1, kLarger, stuck_after);
  std::mutex mutex;
  std::vector<int64_t> through;
  auto wait = [&](int64_t order) {
    return std::async(std::launch::async, [&, order] {
      const TAnswerTurnScope scope(turns, order);
      const bool ok = TAnswerTurnScope::WaitOnThisThread(600000);
      std::lock_guard<std::mutex> lock(mutex);
      through.push_back(order);
      return ok;
    });
  };
  // 12 starts first, so the order of release depends on the order numbers, not on which wait
  // started first.
  std::future<bool> later = wait(12);
  std::future<bool> earlier = wait(7);
  ASSERT_EQ(earlier.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(earlier.get());
  // The later one needs a stand-still of its own.
  EXPECT_EQ(later.wait_for(stuck_after / 4), std::future_status::timeout);
  ASSERT_EQ(later.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(later.get());
  EXPECT_EQ(through, (std::vector<int64_t>{7, 12}));
  // Both releases came from stand-stills.
  EXPECT_EQ(turns.LetThroughStuck(), 2);
}

TEST(AnswerTurnsTest, OpeningAndCancellingEndTheWait) {
  {
    TAnswerTurns turns(2, kLarger, kNeverStuck);
    std::future<bool> done = WaitAsync(turns, 30, 600000);
    EXPECT_EQ(done.wait_for(kWatch), std::future_status::timeout);
    // Open ends the wait, and the wait reports success.
    turns.Open();
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
  {
    // Several waiting at once, all ending on the same cancel.
    TCancelToken token;
    const TLinkCancelScope cancel_scope(token);
    TAnswerTurns turns(2, kLarger, kNeverStuck);
    std::vector<std::future<bool>> waiting;
    // The orders 30, 31, 32 and 40 are all outside the window, so all four block.
    for (int64_t order : {30, 31, 32, 40}) waiting.push_back(WaitAsync(turns, order, 600000));
    for (auto& done : waiting) EXPECT_EQ(done.wait_for(kWatch), std::future_status::timeout);
    // One cancel must reach every waiter on its own thread. Each returns false, and each still
    // counts in Waited.
    token.Cancel();
    for (auto& done : waiting) {
      ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
      EXPECT_FALSE(done.get());
    }
    EXPECT_EQ(turns.Waited(), 4);
  }
}

// The reader takes its turn after the length and before the body: a large
// answer of a piece far ahead is read only once the writer has come near.
TEST(AnswerTurnsTest, ReaderWaitsWithALargeAnswerAndReadsItWhole) {
  // Order 9 with a window of 2 waits until Taken(8) makes 8 the first order not taken. The whole
  // payload must then arrive intact.
  const std::string payload(300000, 'p');
  TAnswerTurns turns(2, kLarger, kNeverStuck);
  TFakeRequest request;
  request.Add(TFaultServer::Framed("KVSTART" + TFaultServer::Packed(payload)));
  TMemoryStream response;
  std::u16string error;
  std::future<bool> done = std::async(std::launch::async, [&] {
    const TAnswerTurnScope scope(turns, 9);
    return ReadServerResponse(&request, response, 0, nullptr, error);
  });
  EXPECT_EQ(done.wait_for(kWatch), std::future_status::timeout);
  turns.Taken(8);
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  ASSERT_TRUE(done.get()) << std::string(error.begin(), error.end());
  EXPECT_EQ(std::string(response.Memory(), static_cast<size_t>(response.Size())), payload);
}

TEST(AnswerTurnsTest, ReaderGoesOnWithASmallAnswerAndStopsOnCancel) {
  TAnswerTurns turns(2, kLarger, kNeverStuck);
  {
    TFakeRequest request;
    request.Add(TFaultServer::Framed("KVSTART" + TFaultServer::Packed("0123456789abcdef")));
    TMemoryStream response;
    std::u16string error;
    // Order 50 is far outside the window, yet the small answer is read at once.
    const TAnswerTurnScope scope(turns, 50);
    ASSERT_TRUE(ReadServerResponse(&request, response, 0, nullptr, error));
    EXPECT_EQ(std::string(response.Memory(), static_cast<size_t>(response.Size())),
              "0123456789abcdef");
  }
  TCancelToken token;
  const TLinkCancelScope cancel_scope(token);
  TFakeRequest request;
  request.Add(TFaultServer::Framed("KVSTART" + TFaultServer::Packed(std::string(300000, 'q'))));
  // The response is filled in advance so the test can show that a cancelled read leaves it as it
  // was.
  TMemoryStream response(std::string("untouched"));
  std::u16string error;
  std::future<bool> done = std::async(std::launch::async, [&] {
    const TAnswerTurnScope scope(turns, 50);
    return ReadServerResponse(&request, response, 0, nullptr, error);
  });
  EXPECT_EQ(done.wait_for(kWatch), std::future_status::timeout);
  token.Cancel();
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(done.get());
  // The cancel ends the turn wait inside the reader, which reports kLinkCancelledText.
  EXPECT_EQ(error, kLinkCancelledText);
  EXPECT_EQ(std::string(response.Memory(), static_cast<size_t>(response.Size())), "untouched");
}

}  // namespace
