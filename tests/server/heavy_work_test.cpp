// Heavy commands run on the background threads: short requests are answered
// while every background thread is taken, even with one worker thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/md5.h"
#include "server_test_client.h"

namespace {

const std::string kLogin = "LOGINKEY:pelkwarn";
const std::string kFile = "_WEBPATH\\CorvanePage\\Nimbara.exe";
// A safety net so that a fault fails the test instead of hanging it; the
// answers are expected at once.
constexpr std::chrono::seconds kSafetyNet{30};

// A gate that heavy test commands wait at until it opens (at the latest
// when it goes, so that a failed test still stops its server).
class TGate {
 public:
  ~TGate() { Open(); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

std::vector<std::string> PieceItems(int64_t offset, int64_t length,
                                    const std::string& digest = std::string()) {
  std::vector<std::string> items = {kLogin, "_FILENAME:" + kFile, "_BE:" + std::to_string(offset),
                                    "_LEN:" + std::to_string(length)};
  if (!digest.empty()) {
    items.push_back("_AUsesMD5Check:T");
    items.push_back("_MD5Str:" + digest);
  }
  return items;
}

void WaitUntil(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + kSafetyNet;
  while (!condition() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A server with one background thread and a heavy command "BLOCK" that
// waits at the gate.
class HeavyWorkTest : public ::testing::Test {
 protected:
  void StartServer(TServerOptions options) {
    options.background_threads = 1;
    fixture_.emplace(options);
    fixture_->server().RegisterHeavyCommand("BLOCK", [this](const TServerRequest&) {
      gate_.Wait();
      TServerAnswer answer;
      answer.payload = "released";
      return answer;
    });
  }
  TServerFixture& fixture() { return *fixture_; }
  // Two BLOCK requests: one on the only background thread, one queued
  // behind it.
  void TakeTheBackgroundThread() {
    for (int i = 0; i < 2; ++i) {
      blocked_.push_back(std::async(std::launch::async,
                                    [this] { return Call(fixture_->port(), "BLOCK", {kLogin}); }));
    }
    WaitUntil([this] { return fixture_->server().HeavyInFlight() == 2; });
    EXPECT_EQ(fixture_->server().HeavyInFlight(), 2);
  }
  void ExpectBlockedReleased() {
    for (auto& answer : blocked_) EXPECT_EQ(answer.get().payload, "released");
  }

  // Gone in this order: the gate opens, the server stops, the calls end.
  std::vector<std::future<TFramedAnswer>> blocked_;
  std::optional<TServerFixture> fixture_;
  TGate gate_;
};

TEST_F(HeavyWorkTest, ShortRequestsAreAnsweredWhileTheBackgroundThreadsAreTaken) {
  TServerOptions options;
  options.threads = 1;
  StartServer(options);
  std::string content(3 * 65536, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  fixture().PutFile("_WEBPATH/CorvanePage/Nimbara.exe", content);
  const std::string first = content.substr(0, 65536);
  // A wrong digest: the server digests the piece (caching the digest) and
  // answers with its bytes.
  ASSERT_EQ(Call(fixture().port(), "GET_SERVER_FILE_STREAM", PieceItems(0, 65536, "0")).payload,
            first);

  // Both BLOCKs, and a data piece queued behind them.
  TakeTheBackgroundThread();
  auto piece = std::async(std::launch::async, [&] {
    return Call(fixture().port(), "GET_SERVER_FILE_STREAM", PieceItems(65536, 65536));
  });
  WaitUntil([&] { return fixture().server().HeavyInFlight() == 3; });
  EXPECT_EQ(fixture().server().HeavyInFlight(), 3);

  // The short requests, while all of that waits.
  auto short_requests = std::async(std::launch::async, [&] {
    std::vector<TFramedAnswer> answers;
    answers.push_back(Call(fixture().port(), "TEST_SERVER_ALIVE", {kLogin}));
    answers.push_back(
        Call(fixture().port(), "GET_SERVER_FILE_SIZE_TIME", {kLogin, "_FILENAME:" + kFile}));
    answers.push_back(
        Call(fixture().port(), "GET_SERVER_FILE_STREAM", PieceItems(0, 65536, Md5Hex(first))));
    answers.push_back(Call(fixture().port(), "GET_SERVER_FILE_STREAM", PieceItems(196608, 1)));
    return answers;
  });
  const bool answered = short_requests.wait_for(kSafetyNet) == std::future_status::ready;
  EXPECT_TRUE(answered) << "short requests waited for the heavy ones";
  EXPECT_EQ(gate_.Waiting(), 1);  // the second BLOCK and the piece are still queued
  EXPECT_EQ(fixture().server().HeavyInFlight(), 3);
  EXPECT_NE(piece.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  gate_.Open();
  if (answered) {
    const std::vector<TFramedAnswer> answers = short_requests.get();
    EXPECT_EQ(answers[0].payload, "RESULTOK");
    EXPECT_TRUE(answers[1].ok);
    EXPECT_EQ(answers[1].payload.substr(0, answers[1].payload.find(',')),
              std::to_string(content.size()));
    EXPECT_TRUE(answers[2].ok);
    EXPECT_EQ(answers[2].payload, Md5Hex(first));
    EXPECT_EQ(answers[3].error,
              "piece outside the file: offset 196608, length 1, file size 196608: " + kFile);
  }
  ExpectBlockedReleased();
  EXPECT_EQ(piece.get().payload, content.substr(65536, 65536));
  EXPECT_EQ(fixture().server().HeavyInFlight(), 0);
  const TServerCounters counters = fixture().server().Counters();
  EXPECT_EQ(counters.digest_confirmed_pieces, 1u);
  EXPECT_EQ(counters.data_pieces, 2u);
}

TEST_F(HeavyWorkTest, StopWaitsForQueuedHeavyWork) {
  StartServer(TServerOptions());
  TakeTheBackgroundThread();
  std::thread opener([&] {
    WaitUntil([&] { return gate_.Waiting() == 1; });
    gate_.Open();
  });
  fixture().server().Stop();
  opener.join();
  ExpectBlockedReleased();
}

}  // namespace
