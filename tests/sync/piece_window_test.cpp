// The piece window: its width from what the loop measures (on a test's own
// clock), and the window driven against scripted servers on 127.0.0.1: a
// server that serves one connection at a time, push-back, answers beyond
// what was asked, and large answers held back until their turn.
#include "sync/piece_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/utf.h"
#include "net/fault_server.h"

namespace {

using namespace std::chrono_literals;

TEST(WindowSizeTest, WidensWhileMoreInFlightBringsMoreAnswers) {
  struct TCase {
    const char* name;
    // Seconds each round of answers takes, by the round's width.
    double (*round_seconds)(int width);
    int widest_at_least;
    int widest_at_most;
  };
  const std::vector<TCase> cases = {
      // A far server: every round takes one round trip, whatever the width.
      {"far", [](int) { return 0.02; }, 64, 64},
      // A server that answers one at a time: a wider round takes longer.
      {"in turn", [](int width) { return 0.001 * width; }, 4, 8},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    TWindowSize size(4, 64);
    TWindowTime now{};
    size.Answered(now, 38);
    for (int round = 0; round < 20; ++round) {
      const int width = size.Size();
      size.InFlight(width);
      for (int i = 0; i < width; ++i) {
        now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(test.round_seconds(width) / width));
        size.Answered(now, 38);
      }
    }
    EXPECT_GE(size.Size(), test.widest_at_least);
    EXPECT_LE(size.Size(), test.widest_at_most);
  }
}

TEST(WindowSizeTest, UnfilledRoundsPushBackAndServingInTurn) {
  TWindowSize size(8, 64);
  TWindowTime now{};
  size.Answered(now, 0);
  // Rounds in which fewer requests were in flight than allowed do not widen.
  for (int i = 0; i < 80; ++i) {
    size.InFlight(2);
    size.Answered(now += 1ms, 0);
  }
  EXPECT_EQ(size.Size(), 8);
  size.PushedBack(now);
  EXPECT_EQ(size.Size(), 4);
  size.PushedBack(now);
  size.PushedBack(now);
  size.PushedBack(now);
  EXPECT_EQ(size.Size(), 1);
  TWindowSize other(16, 64);
  other.ServesInTurn();
  EXPECT_EQ(other.Size(), 1);
  EXPECT_TRUE(other.InTurn());
}

constexpr int32_t kPiece = 4096;
const std::string kConfirmation = "D";

// A window of count pieces against the server at port; confirmation "D",
// data of kPiece bytes.
class TWindowRun {
 public:
  TWindowRun(int port, int64_t count, TPieceWindow::TOptions options, int32_t min_rate = 0)
      : count_(count) {
    TLinkContext context;
    context.Access = THttpAccess::Direct;
    context.MinAnswerRate = min_rate;
    context.MinAnswerRateWindow = 1000;
    std::string set_error;
    set_ = OpenTransferSet(TransferSetOptionsFor(context, options.widest + options.data_ahead),
                           &set_error);
    TPieceWindow::TCalls calls;
    calls.carries_digest = [](int64_t) { return true; };
    calls.request = [port](int64_t i, TTransferRequest& request, TAnswerLimits& limits) {
      request = ServerCallRequest(u"/Link/Call", u"GET_SERVER_FILE_STREAM", u"127.0.0.1", port,
                                  {u"_BE:" + Utf8ToWide(std::to_string(i))});
      limits.MaxPayload = kPiece;
      return true;
    };
    calls.judge = [](int64_t, TMemoryStream& payload, std::u16string& error) {
      if (payload.Bytes() == kConfirmation) return TPieceWindow::TAnswer::kConfirmed;
      if (payload.Size() == kPiece) return TPieceWindow::TAnswer::kData;
      error = u"wrong length";
      return TPieceWindow::TAnswer::kFailed;
    };
    options.retry_pause = 10ms;
    window_.emplace(*set_, count, calls, options, [] { return std::chrono::steady_clock::now(); });
  }

  // Takes every piece in order (releasing each) within limit; false when
  // the limit passed first.
  bool TakeAll(std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (int64_t i = 0; i < count_; ++i) {
      TPieceWindow::TPiece* piece = nullptr;
      while ((piece = window_->Ready(i)) == nullptr) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        window_->Turn(20);
        most_held_ = std::max(most_held_, window_->HeldBytes());
      }
      answers_.push_back(piece->answer);
      errors_.push_back(piece->error);
      window_->Release(i);
    }
    return true;
  }

  TPieceWindow& window() { return *window_; }
  std::vector<TPieceWindow::TAnswer> answers_;
  std::vector<std::u16string> errors_;
  int64_t most_held_ = 0;

 private:
  int64_t count_;
  std::unique_ptr<TTransferSet> set_;
  std::optional<TPieceWindow> window_;
};

std::string Incompressible(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string Confirmation() {
  return TFaultServer::KeptAliveHttpAnswer(TFaultServer::OkAnswerBody(kConfirmation));
}

// A server that serves one kept-alive connection at a time (and closes an
// idle one only after a long while): the requests on other connections
// never get an answer while the first connection stays open. The window
// sees that, drops to one request and keeps the working connection.
TEST(PieceWindowTest, ServerThatServesConnectionsInTurnGetsOneRequestAtATime) {
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.SetKeepAlive(true);
  server.SetServeInTurn(true);
  server.SetIdleCloseMs(60000);
  server.AddScript({TFaultServer::Send(Confirmation())});
  TPieceWindow::TOptions options;
  options.start = 8;
  TWindowRun run(server.Port(), 40, options);
  // Well before the server would close the first connection for idleness.
  ASSERT_TRUE(run.TakeAll(20s));
  EXPECT_TRUE(run.window().ServesInTurn());
  EXPECT_EQ(run.window().Width(), 1);
  for (const TPieceWindow::TAnswer answer : run.answers_) {
    EXPECT_EQ(answer, TPieceWindow::TAnswer::kConfirmed);
  }
  EXPECT_EQ(server.MostServedAtOnce(), 1);
}

// The server's pushing back narrows the window; no piece spends its
// attempts on it.
TEST(PieceWindowTest, PushBackNarrowsInsteadOfSpendingAttempts) {
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.SetKeepAlive(true);
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
  for (int i = 0; i < 2 * TPieceWindow::kPieceAttempts; ++i) {
    server.AddScript({TFaultServer::Send(busy)});
  }
  server.AddScript({TFaultServer::Send(Confirmation())});
  TPieceWindow::TOptions options;
  options.start = 16;
  TWindowRun run(server.Port(), 16, options);
  ASSERT_TRUE(run.TakeAll(30s));
  for (size_t i = 0; i < run.answers_.size(); ++i) {
    EXPECT_EQ(run.answers_[i], TPieceWindow::TAnswer::kConfirmed) << WideToUtf8(run.errors_[i]);
  }
  EXPECT_LT(run.window().Width(), 16);
}

// Answers larger than what was asked fail at once, whether they announce
// their length or not, and the memory they take stays within the bound of
// the asked piece.
TEST(PieceWindowTest, BombAndEndlessAnswersFailWithinTheirBound) {
  struct TCase {
    const char* name;
    std::string answer;
    std::u16string error_start;
  };
  const std::vector<TCase> cases = {
      {"bomb",
       TFaultServer::KeptAliveHttpAnswer(
           TFaultServer::Framed("KVSTART" + TFaultServer::PackedZeros(1 << 20))),
       u"Decompression error: output exceeds 4096 bytes"},
      {"endless",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(4, '\0') + "KVSTART" + std::string(8 << 20, 'e'),
       u"接收主機回傳資料時，資料超過上限："},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript({TFaultServer::Send(test.answer)});
    TPieceWindow::TOptions options;
    options.start = 4;
    TWindowRun run(server.Port(), 2, options);
    ASSERT_TRUE(run.TakeAll(60s));
    EXPECT_EQ(run.answers_[0], TPieceWindow::TAnswer::kFailed);
    EXPECT_EQ(run.errors_[0].substr(0, test.error_start.size()), test.error_start)
        << WideToUtf8(run.errors_[0]);
    EXPECT_LE(run.most_held_, 2 * AnswerLengthBound(TAnswerLimits{.MaxPayload = kPiece}));
  }
}

// Data answers of pieces far ahead of the writer wait in their
// connections: memory holds only those whose turn has come.
TEST(PieceWindowTest, LargeAnswersAreReadOnlyInTheirTurn) {
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.SetKeepAlive(true);
  server.AddScript({TFaultServer::Send(
      TFaultServer::KeptAliveHttpAnswer(TFaultServer::OkAnswerBody(Incompressible(kPiece))))});
  TPieceWindow::TOptions options;
  options.start = 16;
  options.data_ahead = 2;
  TWindowRun run(server.Port(), 16, options);
  // Every request goes out and is answered, but the writer takes nothing.
  int64_t most_held = 0;
  for (int i = 0; i < 100; ++i) {
    run.window().Turn(10);
    most_held = std::max(most_held, run.window().HeldBytes());
  }
  EXPECT_GE(run.window().WidestInFlight(), 8);
  // The two answers in their turn (packed while they come, then the
  // piece), not the sixteen that were sent.
  EXPECT_LE(most_held, 3 * kPiece);
  ASSERT_TRUE(run.TakeAll(20s));
  for (const TPieceWindow::TAnswer answer : run.answers_) {
    EXPECT_EQ(answer, TPieceWindow::TAnswer::kData);
  }
}

}  // namespace
