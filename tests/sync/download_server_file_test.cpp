// End to end: DownloadServerFile against the reference server on 127.0.0.1,
// checking the files on disk and the server's piece counts.
#include "sync/download_server_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane_server.h"
#include "in_turn_relay.h"
#include "net/fault_server.h"
#include "pack/text_encodings.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/native_path.h"
#include "support/in_process_download.h"
#include "support/round_robin_proxy.h"
#include "support/sync_support.h"
#include "support/test_support.h"
#include "sync/piece_window.h"

namespace {

constexpr int32_t kPiece = 4096;
constexpr char16_t kServerName[] = u"_WEBPATH\\CorvanePage\\Nimbara.exe";
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

std::string Narrow(const std::u16string& text) { return WideToUtf8(text); }

// A file time with a 100 ns part, as a timespec for utimensat.
struct timespec ToTimespec(uint64_t file_time) {
  const uint64_t since_1970 = file_time - kUnixEpochInFileTime;
  return {static_cast<time_t>(since_1970 / 10000000),
          static_cast<long>(since_1970 % 10000000) * 100};
}

// Byte comparison that reports sizes and the first difference instead of
// printing whole files.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << ", first difference at " << i;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

uint64_t WriteTimeOf(const std::string& path) {
  uint64_t access = 0, write = 0;
  EXPECT_TRUE(ReadFileTimes(WidePath(path), access, write)) << path;
  return write;
}

void SetTimes(const std::string& path, uint64_t access, uint64_t write) {
  const struct timespec times[2] = {ToTimespec(access), ToTimespec(write)};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct TPieceRequest {
  int64_t offset;
  int64_t length;
  std::string digest;
};

class DownloadTest : public TInProcessDownloadTest {
 protected:
  // Server-side write and access times of the served file (with 100 ns
  // parts, so that any rounding shows).
  static constexpr uint64_t kServerWriteTime = 133445996001234567ULL;
  static constexpr uint64_t kServerAccessTime = 133445996009876543ULL;

  void SetUp() override {
    TInProcessDownloadTest::SetUp();
    if (HasFatalFailure()) return;
    const TCommandHandler info = server_->Handler("GET_SERVER_FILE_SIZE_TIME");
    ASSERT_TRUE(info) << "the server has no file information command";
    server_->RegisterCommand("GET_SERVER_FILE_SIZE_TIME", [this, info](const TServerRequest& r) {
      TServerAnswer answer = info(r);
      std::lock_guard<std::mutex> lock(mutex_);
      if (answer.ok && rewrite_info_) answer.payload = rewrite_info_(answer.payload);
      return answer;
    });
    const TCommandHandler piece = server_->Handler("GET_SERVER_FILE_STREAM");
    ASSERT_TRUE(piece) << "the server has no piece command";
    server_->RegisterHeavyCommand("GET_SERVER_FILE_STREAM", [this, piece](const TServerRequest& r) {
      TPieceRequest request{std::stoll(r.Item("_BE")), std::stoll(r.Item("_LEN")),
                            r.Item("_MD5Str")};
      ++unanswered_;
      std::function<void(int64_t, std::string&)> rewrite;
      std::function<void(int64_t)> before;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        pieces_.push_back(request);
        before = before_piece_;
        // Hold pieces from the gate on until the test opens it.
        gate_cv_.wait_for(lock, std::chrono::seconds(20),
                          [&] { return gate_open_ || request.offset < gate_offset_; });
        rewrite = rewrite_piece_;
      }
      const int now = ++in_piece_;
      for (int seen = max_in_piece_;
           now > seen && !max_in_piece_.compare_exchange_weak(seen, now);) {
      }
      if (before) before(request.offset);
      TServerAnswer answer;
      if (refuse_parallel_ && now > 1) {
        ++refused_;
        answer.ok = false;
        answer.error_text = "one request at a time";
      } else {
        answer = piece(r);
        if (answer.ok && rewrite) rewrite(request.offset, answer.payload);
      }
      --in_piece_;
      --unanswered_;
      return answer;
    });
  }

  void TearDown() override {
    OpenGate();
    TInProcessDownloadTest::TearDown();
  }

  void Serve(const std::string& content, uint64_t write_time = kServerWriteTime) {
    WriteFileBytes(server_path_, content);
    SetTimes(server_path_, kServerAccessTime, write_time);
  }
  // Publishes as a publisher should: written beside, then renamed over.
  void Publish(const std::string& content, uint64_t write_time) {
    const std::string beside = server_path_ + ".tmp";
    WriteFileBytes(beside, content);
    SetTimes(beside, kServerAccessTime, write_time);
    std::filesystem::rename(beside, server_path_);
  }

  bool Download(std::u16string& error, const TRunControl& run = {}, bool replace = true,
                int32_t in_flight = 0) {
    return DownloadServerFile(u"pelkwarn", u"127.0.0.1", server_->Port(), kServerName,
                              WidePath(target_), error,
                              {.ProgressBar = &bar_,
                               .StatusBar = &status_bar_,
                               .StatusLabel = &label_,
                               .PieceSize = kPiece,
                               .ReplaceTarget = replace,
                               .Run = run,
                               .Pieces = {.PiecesInFlight = in_flight}});
  }

  TServerCounters Counters() const { return server_->Counters(); }
  // Until the server's counts have not moved for a while: a stopped run
  // drops its requests at once, and the server finishes those it holds.
  void WaitForServerAtRest() const {
    auto seen = Counters();
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto now = Counters();
      quiet = now.data_pieces == seen.data_pieces &&
                      now.digest_confirmed_pieces == seen.digest_confirmed_pieces
                  ? quiet + 1
                  : 0;
      seen = now;
    }
  }
  void ResetCounters() {
    server_->ResetCounters();
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.clear();
  }
  std::vector<TPieceRequest> Pieces() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
  }
  void CloseGateFrom(int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = false;
    gate_offset_ = offset;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gate_open_ = true;
    }
    gate_cv_.notify_all();
  }
  void RewritePieces(std::function<void(int64_t, std::string&)> rewrite) {
    std::lock_guard<std::mutex> lock(mutex_);
    rewrite_piece_ = std::move(rewrite);
  }
  // Runs on the server's thread before a piece request is answered.
  void BeforePiece(std::function<void(int64_t)> before) {
    std::lock_guard<std::mutex> lock(mutex_);
    before_piece_ = std::move(before);
  }
  void RewriteInfo(std::function<std::string(const std::string&)> rewrite) {
    std::lock_guard<std::mutex> lock(mutex_);
    rewrite_info_ = std::move(rewrite);
  }

  // Starts sync_download_child, one download of this fixture's file in a
  // process of its own; its process id, or -1.
  // With as_nobody the child gives up root first (user and group 65534),
  // so that file permissions bind it.
  pid_t StartChildDownload(bool as_nobody = false) const {
    const std::string child = std::string(CORVANE_BIN_DIR) + "/sync_download_child";
    const std::string port = std::to_string(server_->Port());
    const std::string server_name = Narrow(kServerName);
    const std::string piece = std::to_string(kPiece);
    const pid_t pid = fork();
    if (pid == 0) {
      constexpr uid_t kNobody = 65534;
      if (as_nobody && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        _exit(126);
      execl(child.c_str(), child.c_str(), "127.0.0.1", port.c_str(), server_name.c_str(),
            target_.c_str(), piece.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // How the waiting text names the lock file's owner: this user.
  static std::u16string OwnerNote() {
    const struct passwd* user = getpwuid(geteuid());
    return user == nullptr ? u"" : u"（鎖定檔擁有者：" + WidePath(user->pw_name) + u"）";
  }

  std::vector<std::string> LocalFiles() const { return ListFolder(local_.path()); }
  std::string NewFile() const { return local_.File("Nimbara.download"); }
  std::string ReferenceFile() const { return local_.File("Nimbara.downloadtemp"); }

  TRecordingProgressBar bar_;
  TRecordingText status_bar_, label_;

  std::mutex mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  int64_t gate_offset_ = 0;
  std::vector<TPieceRequest> pieces_;
  std::function<void(int64_t, std::string&)> rewrite_piece_;
  std::function<void(int64_t)> before_piece_;
  std::atomic<int> in_piece_{0}, max_in_piece_{0}, refused_{0};
  // Piece requests taken and not yet answered, held at the gate included.
  std::atomic<int> unanswered_{0};
  std::atomic<bool> refuse_parallel_{false};
  std::function<std::string(const std::string&)> rewrite_info_;
};

TEST_F(DownloadTest, SameMomentWrittenDifferentlyIsNotUnchanged) {
  const std::string content = ExecutableLikeBytes(2 * kPiece);
  Serve(content);
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  ResetCounters();
  // "0123|456" names the same moment as "123|456" but is another text.
  RewriteInfo([](const std::string& payload) {
    const size_t last = payload.rfind(',');
    return payload.substr(0, last + 1) + "0" + payload.substr(last + 1);
  });
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(Counters().digest_confirmed_pieces, 2u);
  EXPECT_EQ(Counters().data_pieces, 0u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
}

TEST_F(DownloadTest, ChangedPiecesAloneAreTransferred) {
  std::string content = ExecutableLikeBytes(8 * kPiece);
  WriteFileBytes(target_, content);
  content[2 * kPiece + 7] ^= 0x55;
  content[6 * kPiece] ^= 0x55;
  Serve(content);
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(Counters().data_pieces, 2u);
  EXPECT_EQ(Counters().digest_confirmed_pieces, 6u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
}

TEST_F(DownloadTest, PieceAsLongAsADigestIsStillData) {
  // 32 bytes on both sides but different: the digest goes along, the server
  // answers with its 32 bytes, which are data, not a confirmation.
  const std::string content = "0123456789ABCDEF0123456789ABCDEF";
  Serve(content);
  WriteFileBytes(target_, "FEDCBA9876543210FEDCBA9876543210");
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  ASSERT_EQ(Pieces().size(), 1u);
  EXPECT_EQ(Pieces()[0].digest.size(), 32u);
  EXPECT_EQ(Counters().data_pieces, 1u);
  EXPECT_EQ(ReadFileBytes(target_), content);
}

TEST_F(DownloadTest, CancelledDuringTheDigestPass) {
  const std::string content = ExecutableLikeBytes(4 * kPiece);
  WriteFileBytes(target_, content);
  Serve(content + "x");
  // Closed before the first pass, and closed after the first pass (the
  // second piece is then being digested alongside); one request after
  // another, and with pieces in flight, whose requests may already go out
  // during the pass.
  for (int32_t in_flight : {1, 0}) {
    for (int64_t close_at : {0, 1}) {
      SCOPED_TRACE("in flight " + std::to_string(in_flight) + ", closed at " +
                   std::to_string(close_at));
      ResetCounters();
      TCancelToken token;
      if (close_at == 0) token.Cancel();
      TRunControl run;
      run.Terminated = &token;
      run.ProcessMessages = [&] {
        if (label_.text() == u"Nimbara.exe  資料分析中..." && bar_.position() == close_at)
          token.Cancel();
      };
      std::u16string error;
      ASSERT_FALSE(Download(error, run, true, in_flight));
      EXPECT_EQ(error, u"系統停止01");
      if (in_flight == 1) {
        EXPECT_EQ(Counters().data_pieces + Counters().digest_confirmed_pieces, 0u);
      }
      EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
      EXPECT_EQ(bar_.position(), close_at);
      EXPECT_FALSE(PathExists(NewFile())) << "no new file before the pass has ended";
    }
  }
  // Nothing of the old browser was lost: the next run confirms its pieces.
  ResetCounters();
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(Counters().digest_confirmed_pieces, 4u);
  EXPECT_EQ(Counters().data_pieces, 1u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content + "x"));
}

// Killed with pieces in flight: the new file holds whole pieces in order,
// and the next run confirms exactly those.
TEST_F(DownloadTest, KilledProcessIsResumedByTheNextRun) {
  const std::string content = ExecutableLikeBytes(12 * kPiece + 99);
  Serve(content);
  constexpr int kWritten = 5;
  // Pieces from the fifth on come slowly, so the child is killed mid-way.
  // (Held at the gate they would hold the server's workers, and the pieces
  // before them could wait behind them.)
  BeforePiece([](int64_t offset) {
    if (offset >= kWritten * kPiece) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  });

  const pid_t pid = StartChildDownload();
  ASSERT_GE(pid, 0);
  bool reached = false;
  for (int i = 0; i < 2000 && !reached; ++i) {
    struct stat st;
    reached = stat(NewFile().c_str(), &st) == 0 && st.st_size >= kWritten * kPiece;
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the child never wrote " << kWritten << " pieces";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(PathExists(local_.File("Nimbara.lock"))) << "the dead run's lock file stays";
  EXPECT_FALSE(PathExists(target_));
  // A prefix of the file. Killed in the middle of writing a piece, the
  // child leaves part of it; the next run confirms the whole pieces and
  // fetches the rest.
  const std::string written = ReadFileBytes(NewFile());
  const uint64_t pieces_written = written.size() / kPiece;
  ASSERT_GE(pieces_written, static_cast<uint64_t>(kWritten));
  ASSERT_LT(pieces_written, 13u);
  EXPECT_TRUE(SameBytes(written, content.substr(0, written.size()))) << "in order";

  // Let the requests of the dead child finish before counting afresh: the
  // server may still take one whose bytes reached it before the child died,
  // so wait until no request has come or been open for a while.
  BeforePiece(nullptr);
  size_t seen = 0;
  for (int quiet = 0, i = 0; quiet < 20 && i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = Pieces().size();
    quiet = (now == seen && unanswered_ == 0) ? quiet + 1 : 0;
    seen = now;
  }
  ASSERT_EQ(unanswered_, 0) << "the dead child's requests were not answered";
  ResetCounters();
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(Counters().digest_confirmed_pieces, pieces_written);
  EXPECT_EQ(Counters().data_pieces, 13u - pieces_written);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
}

// Pieces in flight against a server that answers slowly and out of order:
// the file is the server's, every piece is written in order (at each
// progress step the file holds exactly the pieces before it), and the
// requests did overlap.
TEST_F(DownloadTest, PiecesInFlightAreWrittenInOrder) {
  std::string content = ExecutableLikeBytes(24 * kPiece + 7);
  WriteFileBytes(target_, content);
  for (size_t i = 0; i < 24; i += 3) content[i * kPiece + 1] ^= 0x33;  // a third changed
  Serve(content);
  BeforePiece([](int64_t offset) {
    const int64_t i = offset / kPiece;
    std::this_thread::sleep_for(std::chrono::milliseconds((i * 7) % 5 * 8));
  });
  std::vector<std::string> out_of_order;
  TRunControl run;
  run.ProcessMessages = [&] {
    // The first status pump of the piece loop still shows the digest
    // pass's last position (26).
    if (label_.text() != u"Nimbara.exe  資料下載中..." || bar_.position() > 25) return;
    struct stat st;
    const int64_t have = stat(NewFile().c_str(), &st) == 0 ? st.st_size : -1;
    const int64_t before = std::max<int64_t>(bar_.position() - 1, 0) * kPiece;
    if (have != before)
      out_of_order.push_back("step " + std::to_string(bar_.position()) + ": " +
                             std::to_string(have) + " bytes");
  };
  std::u16string error;
  ASSERT_TRUE(Download(error, run)) << Narrow(error);
  BeforePiece(nullptr);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  EXPECT_TRUE(out_of_order.empty()) << out_of_order.front();
  EXPECT_GT(max_in_piece_.load(), 1) << "no two requests overlapped";
  EXPECT_EQ(Counters().data_pieces, 8u);
  EXPECT_EQ(Counters().digest_confirmed_pieces, 17u);
  // One progress step per piece, in order, then back to 0 (the digest pass
  // before it has the same maximum).
  const auto steps = std::find(bar_.events.rbegin(), bar_.events.rend(), "max=25").base() - 1;
  ASSERT_EQ(*steps, "max=25");
  std::vector<std::string> want = {"max=25", "pos=0"};
  for (int i = 1; i <= 25; ++i) want.push_back("pos=" + std::to_string(i));
  want.push_back("pos=0");
  EXPECT_EQ(std::vector<std::string>(steps, bar_.events.end()), want);
}

// The observer of written bytes sees exactly the file the run leaves, in
// order, whichever way its pieces came: as data, confirmed from the old
// target, resumed from an interrupted run's pieces, or all over again after
// the server's file changed during the run.
TEST_F(DownloadTest, NewFileBytesAreTheFilesBytesInOrder) {
  const std::string content = ExecutableLikeBytes(6 * kPiece + 321);
  std::string changed = content;
  changed[2 * kPiece + 5] ^= 0x33;
  changed[5 * kPiece + 9] ^= 0x33;
  std::atomic<bool> swapped{false};
  struct TCase {
    const char* what;
    std::function<void()> prepare;
    int32_t in_flight;
    int starts;  // how often the new file was begun
  };
  const TCase cases[] = {
      {"fresh, pieces in flight", [&] { Serve(content); }, 0, 1},
      {"fresh, one after another", [&] { Serve(content); }, 1, 1},
      {"every piece confirmed from the old target",
       [&] {
         Serve(content);
         WriteFileBytes(target_, content);
         SetTimes(target_, kServerAccessTime, kServerWriteTime - 10000000);
       },
       0, 1},
      {"changed pieces among confirmed ones, one after another",
       [&] {
         Serve(changed);
         WriteFileBytes(target_, content);
       },
       1, 1},
      {"resumed from an interrupted run's pieces",
       [&] {
         Serve(content);
         WriteFileBytes(target_, "an older browser");
         WriteFileBytes(NewFile(), content.substr(0, 3 * kPiece + 10));
       },
       0, 1},
      {"started over after a new version was published",
       [&] {
         Serve(content);
         swapped = false;
         BeforePiece([&](int64_t offset) {
           if (offset == 3 * kPiece && !swapped.exchange(true))
             Publish(changed, kServerWriteTime + 10000000);
         });
       },
       0, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : LocalFiles()) std::filesystem::remove(local_.File(name));
    c.prepare();
    std::string seen;
    int starts = 0;
    std::vector<std::string> gaps;
    TRunControl run;
    run.NewFileBytes = [&](int64_t offset, const char* data, int64_t size) {
      if (offset == 0) {
        seen.clear();
        ++starts;
      }
      if (offset != static_cast<int64_t>(seen.size()))
        gaps.push_back(std::to_string(offset) + " after " + std::to_string(seen.size()));
      seen.append(data, static_cast<size_t>(size));
    };
    std::u16string error;
    ASSERT_TRUE(Download(error, run, true, c.in_flight)) << Narrow(error);
    BeforePiece(nullptr);
    EXPECT_TRUE(SameBytes(seen, ReadFileBytes(target_)));
    EXPECT_TRUE(gaps.empty()) << gaps.front();
    EXPECT_EQ(starts, c.starts);
  }
}

TEST_F(DownloadTest, PieceFailingItsFirstAttemptsWhileOthersSucceed) {
  const std::string content = ExecutableLikeBytes(16 * kPiece);
  Serve(content);
  int bad = 2;
  RewritePieces([&bad](int64_t offset, std::string& payload) {
    if (offset == 5 * kPiece && bad > 0) {
      --bad;
      payload.pop_back();
    }
  });
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  RewritePieces(nullptr);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  int asked = 0;
  for (const TPieceRequest& p : Pieces()) asked += p.offset == 5 * kPiece;
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(Counters().data_pieces, 16u + 2u);
}

// Closed with pieces in flight: the run stops with the stop text, the
// new file holds whole pieces in order, and the next run confirms them.
TEST_F(DownloadTest, CancelledWithPiecesInFlightIsResumed) {
  const std::string content = ExecutableLikeBytes(20 * kPiece + 3);
  Serve(content);
  BeforePiece([](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  TCancelToken token;
  TRunControl run;
  run.Terminated = &token;
  run.ProcessMessages = [&] {
    if (label_.text() == u"Nimbara.exe  資料下載中..." && bar_.position() == 6) token.Cancel();
  };
  std::u16string error;
  ASSERT_FALSE(Download(error, run));
  BeforePiece(nullptr);
  EXPECT_EQ(error, u"系統停止01");
  // The pieces before the step that saw the close, and that step's piece
  // when it had already come.
  const std::string written = ReadFileBytes(NewFile());
  const uint64_t pieces_written = written.size() / kPiece;
  EXPECT_TRUE(written.size() == 5u * kPiece || written.size() == 6u * kPiece) << written.size();
  EXPECT_TRUE(SameBytes(written, content.substr(0, written.size())));
  EXPECT_LT(Counters().data_pieces, 21u) << "stopped asking";

  // The requests the stopped run left at the server end there first.
  WaitForServerAtRest();
  ResetCounters();
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(Counters().digest_confirmed_pieces, pieces_written);
  EXPECT_EQ(Counters().data_pieces, 21u - pieces_written);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
}

// The window starts narrow, near server or far: before any answer has come
// only the first few requests are in flight (it widens from the answers it
// sees, sync/piece_window.h). The pieces are held at the server until the
// requests in flight have been counted.
class WideServerDownloadTest : public DownloadTest {
 protected:
  // Enough server threads to hold every request of the window at once.
  WideServerDownloadTest() { background_threads_ = 80; }
};

TEST_F(WideServerDownloadTest, WindowStartsNarrowBeforeAnyAnswer) {
  const std::string content = ExecutableLikeBytes(80 * kPiece);
  Serve(content);
  struct TCase {
    const char* what;
    int question_ms;  // added to the file question's answer
    int at_least, at_most;
  };
  const TCase cases[] = {{"near", 0, 1, 8}, {"far", 150, 1, 8}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(target_, content);  // a new write time: every piece by digest
    ResetCounters();
    RewriteInfo([&c](const std::string& payload) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.question_ms));
      return payload;
    });
    CloseGateFrom(0);
    std::u16string error;
    std::future<bool> done = std::async(std::launch::async, [&] { return Download(error); });
    // Until no new request has come for half a second (or the run ended,
    // or ten seconds passed: the checks below then say what went wrong).
    int in_flight = 0;
    for (int quiet = 0, polls = 0; quiet < 10 && polls < 200; ++polls) {
      if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
      const int now = unanswered_.load();
      quiet = now == in_flight && now > 0 ? quiet + 1 : 0;
      in_flight = now;
    }
    OpenGate();
    ASSERT_TRUE(done.get()) << Narrow(error);
    RewriteInfo(nullptr);
    EXPECT_GE(in_flight, c.at_least);
    EXPECT_LE(in_flight, c.at_most);
    EXPECT_EQ(Counters().digest_confirmed_pieces, 80u);
    EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  }
}

// A server that refuses a request while another is running: the parallel
// attempts fail, the run falls back to one request at a time and finishes.
TEST_F(DownloadTest, ServerRefusingParallelRequestsStillGetsTheFile) {
  std::string content = ExecutableLikeBytes(12 * kPiece);
  WriteFileBytes(target_, content);
  content[3 * kPiece] ^= 1;
  Serve(content);
  refuse_parallel_ = true;
  BeforePiece([](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  std::u16string error;
  const bool ok = Download(error);
  BeforePiece(nullptr);
  refuse_parallel_ = false;
  ASSERT_TRUE(ok) << Narrow(error);
  EXPECT_GT(refused_.load(), 0) << "the requests never overlapped";
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
}

// A server that serves one kept-alive connection at a time (the others
// wait, unanswered, until the served one closes; an idle one is closed
// after a while): fresh and updating runs finish well before the waits
// would add up, with the bytes the server holds, because the window drops
// to one request and keeps the connection that works instead of leaving
// pieces on connections that are never served.
TEST_F(DownloadTest, ServerServingOneConnectionAtATimeStillGetsTheFileSoon) {
  std::string old_copy = ExecutableLikeBytes(120 * kPiece);
  std::string content = old_copy;
  for (int i = 0; i < 6; ++i) content[static_cast<size_t>(i * 20 + 7) * kPiece] ^= 1;
  Serve(content);
  TInTurnRelay relay(server_->Port(), 4000);
  ASSERT_TRUE(relay.Start());
  struct TCase {
    const char* what;
    bool old_copy;
  };
  for (const TCase& c : {TCase{"fresh", false}, TCase{"update", true}}) {
    SCOPED_TRACE(c.what);
    std::remove(target_.c_str());
    if (c.old_copy) WriteFileBytes(target_, old_copy);
    const int served_before = relay.Served();
    TCancelToken stop;
    TRunControl run;
    run.Terminated = &stop;
    std::u16string error;
    std::future<bool> done = std::async(std::launch::async, [&] {
      return DownloadServerFile(u"pelkwarn", u"127.0.0.1", relay.Port(), kServerName,
                                WidePath(target_), error, {.PieceSize = kPiece, .Run = run});
    });
    // Every stranded piece would cost the idle limit (4 s) or more.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      stop.Cancel();
      ADD_FAILURE() << "still running after a minute; " << relay.Served() << " connections served";
    }
    ASSERT_TRUE(done.get()) << Narrow(error);
    EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
    // The two file questions and the pieces' connection, plus a few that
    // were served while the window had not yet seen the server's way:
    // far fewer than the pieces.
    EXPECT_LE(relay.Served() - served_before, 8);
  }
}

// A server that answers the file question but then trickles the body of
// every piece answer, a byte every half second: each attempt fails on the link's rate
// floor (here 1 KiB/s over one second) instead of holding the run, and the
// run ends, with that floor as its cause.
TEST(TricklingServerDownloadTest, RunEndsWithTheRateFloorAsItsCause) {
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.SetKeepAlive(true);
  server.AddScript({TFaultServer::Send(
      TFaultServer::KeptAliveHttpAnswer(TFaultServer::OkAnswerBody("8192,1|2,3|4,5|6")))});
  // The head at once, then the answer's body a byte at a time.
  const std::string body = TFaultServer::OkAnswerBody(std::string(kPiece, 'x'));
  const std::string answer = TFaultServer::KeptAliveHttpAnswer(body);
  server.AddScript({TFaultServer::Send(answer.substr(0, answer.size() - body.size())),
                    TFaultServer::Trickle(body, 500)});
  TTempDir local;
  TLinkContext link;
  link.Access = THttpAccess::Direct;
  link.MinAnswerRate = 1024;
  link.MinAnswerRateWindow = 1000;
  TCancelToken stop;
  TRunControl run;
  run.Terminated = &stop;
  std::u16string error;
  std::future<bool> done = std::async(std::launch::async, [&] {
    return DownloadServerFile(u"pelkwarn", u"127.0.0.1", server.Port(), kServerName,
                              WidePath(local.File("Nimbara.exe")), error,
                              {.PieceSize = kPiece, .Run = run, .Link = link});
  });
  // Each attempt ends a second or so after its answer began.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    stop.Cancel();
    ADD_FAILURE() << "still running after a minute";
  }
  EXPECT_FALSE(done.get());
  EXPECT_NE(error.find(u"answer below 1024 bytes/s for 1 s: "), std::u16string::npos)
      << Narrow(error);
  // The question, and the attempts of the pieces (the run gives up after
  // the first piece that spent them all).
  EXPECT_LE(server.Requests().size(), 1u + 2u * TPieceWindow::kPieceAttempts);
}

TEST_F(DownloadTest, ServerSizeZeroEmptiesTheTarget) {
  Serve("");
  WriteFileBytes(target_, "old content");
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(ReadFileBytes(target_), "");
  EXPECT_EQ(WriteTimeOf(target_), kServerWriteTime);
  EXPECT_EQ(Counters().requests, 2u) << "the question, asked again before the replacement";
  EXPECT_TRUE(Pieces().empty());
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
}

TEST_F(DownloadTest, ExactMultipleOfThePieceSize) {
  const std::string content = ExecutableLikeBytes(3 * kPiece);
  WriteFileBytes(target_, content);
  Serve(content);
  SetTimes(target_, kServerAccessTime, kServerWriteTime + 1);
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  std::vector<TPieceRequest> pieces = Pieces();
  std::sort(pieces.begin(), pieces.end(),
            [](const TPieceRequest& a, const TPieceRequest& b) { return a.offset < b.offset; });
  ASSERT_EQ(pieces.size(), 3u);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[static_cast<size_t>(i)].offset, i * kPiece);
    EXPECT_EQ(pieces[static_cast<size_t>(i)].length, kPiece);
  }
  EXPECT_EQ(Counters().digest_confirmed_pieces, 3u);
  // The digest pass (after the wait for the target): three pieces and the
  // read of 0 bytes that ends it.
  const auto pass = std::find(bar_.events.begin(), bar_.events.end(), "max=3");
  ASSERT_GE(bar_.events.end() - pass, 6);
  const std::vector<std::string> digest_pass(pass, pass + 6);
  EXPECT_EQ(digest_pass,
            (std::vector<std::string>{"max=3", "pos=0", "pos=1", "pos=2", "pos=3", "pos=4"}));
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
}

TEST_F(DownloadTest, WrongPieceLengthsAreRetriedThenFailTheRun) {
  struct Case {
    const char* name;
    int bad_answers;  // answers of piece 2 that come one byte short
    bool ok;
  } cases[] = {{"one short answer, then right", 1, true}, {"always short", 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_content = "old browser";
    WriteFileBytes(target_, old_content);
    SetTimes(target_, kServerAccessTime, kServerWriteTime - 1);
    std::remove(NewFile().c_str());
    std::remove(ReferenceFile().c_str());
    const std::string content = ExecutableLikeBytes(4 * kPiece);
    Serve(content);
    ResetCounters();
    int bad = c.bad_answers;
    RewritePieces([&bad](int64_t offset, std::string& payload) {
      if (offset == kPiece && bad > 0) {
        --bad;
        payload.pop_back();
      }
    });
    std::u16string error = u"untouched";
    const bool ok = Download(error);
    RewritePieces(nullptr);
    ASSERT_EQ(ok, c.ok) << Narrow(error);
    int asked = 0;
    for (const TPieceRequest& p : Pieces()) asked += p.offset == kPiece;
    if (c.ok) {
      EXPECT_EQ(asked, 2);
      EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
    } else {
      EXPECT_EQ(asked, 11);
      EXPECT_EQ(Narrow(error).rfind("下載的資料長度不符： ", 0), 0u) << Narrow(error);
      EXPECT_NE(Narrow(error).find("_BE:4096 _LEN:4096, 4095 bytes"), std::string::npos)
          << Narrow(error);
      EXPECT_EQ(ReadFileBytes(target_), old_content);
      EXPECT_EQ(WriteTimeOf(target_), kServerWriteTime - 1);
      EXPECT_TRUE(SameBytes(ReadFileBytes(NewFile()), content.substr(0, kPiece)))
          << "only the good piece";
    }
  }
}

// A new version published between two piece requests: the pieces fetched
// so far belong to the old one. The run notices at its end and starts over
// against the new version, reusing by digest what the new one still has.
TEST_F(DownloadTest, VersionPublishedDuringTheDownloadStartsTheRunOver) {
  const std::string old_content = ExecutableLikeBytes(8 * kPiece + 100);
  std::string new_content = old_content;
  new_content[10] ^= 0x5a;              // piece 0 changes: fetched before the swap
  new_content[6 * kPiece + 3] ^= 0x5a;  // piece 6 changes: fetched after it
  Serve(old_content);
  bool swapped = false;
  BeforePiece([&](int64_t offset) {
    if (offset == 3 * kPiece && !swapped) {
      swapped = true;
      Publish(new_content, kServerWriteTime + 10000000);
    }
  });
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  BeforePiece(nullptr);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), new_content));
  EXPECT_EQ(WriteTimeOf(target_), kServerWriteTime + 10000000);
  const TServerCounters c = Counters();
  EXPECT_EQ(c.file_info_requests, 3u) << "asked, changed at the end, same after the second pass";
  // First pass: nine pieces as data. Second pass: the mixed file's pieces
  // confirmed, except piece 0, which it holds in the old version (and piece
  // 6 too when, with pieces in flight, it was answered before the swap).
  EXPECT_TRUE(c.data_pieces == 9u + 1u || c.data_pieces == 9u + 2u) << c.data_pieces;
  EXPECT_EQ(c.data_pieces + c.digest_confirmed_pieces, 18u);
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
}

// Two servers behind one balancer hold the same bytes under other write
// times (a copy made without its times), and the questions of a run hear
// both: the bytes confirmed by digest are the file whatever time each
// server names. A fresh run and the runs after it install the file, with
// one pass at most after the first.
TEST_F(DownloadTest, SameBytesUnderOtherTimesBehindABalancerAreInstalled) {
  const std::string content = ExecutableLikeBytes(5 * kPiece + 10);  // six pieces
  constexpr uint64_t kCopyWriteTime = kServerWriteTime + 70000000;
  Serve(content);
  TReferenceServer copy;
  std::string start_error;
  ASSERT_TRUE(copy.StartInProcess(&start_error)) << start_error;
  std::filesystem::create_directories(copy.root() + "/_WEBPATH/CorvanePage");
  const std::string copy_path = copy.root() + "/_WEBPATH/CorvanePage/Nimbara.exe";
  WriteFileBytes(copy_path, content);
  SetTimes(copy_path, kServerAccessTime, kCopyWriteTime);
  TRoundRobinProxy balancer({server_->Port(), copy.port()});
  ASSERT_TRUE(balancer.Start(&start_error)) << start_error;

  for (const int32_t in_flight : {0, 1}) {
    std::remove(target_.c_str());
    for (const char* run : {"fresh", "second", "third"}) {
      SCOPED_TRACE(std::string(run) + " run, pieces in flight " + std::to_string(in_flight));
      const int requests_before = balancer.Requests();
      std::u16string error;
      ASSERT_TRUE(DownloadServerFile(u"pelkwarn", u"127.0.0.1", balancer.port(), kServerName,
                                     WidePath(target_), error,
                                     {.ProgressBar = &bar_,
                                      .StatusBar = &status_bar_,
                                      .StatusLabel = &label_,
                                      .PieceSize = kPiece,
                                      .Pieces = {.PiecesInFlight = in_flight}}))
          << Narrow(error);
      EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
      const uint64_t written = WriteTimeOf(target_);
      EXPECT_TRUE(written == kServerWriteTime || written == kCopyWriteTime) << written;
      EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
      // Three questions and two passes of six pieces at most (a failed
      // attempt would show as more).
      EXPECT_LE(balancer.Requests() - requests_before, 3 + 2 * 6);
    }
  }
}

TEST_F(DownloadTest, FileThatKeepsChangingFailsWithoutTouchingTheTarget) {
  const std::string old_browser = ExecutableLikeBytes(kPiece / 2);
  WriteFileBytes(target_, old_browser);
  std::string content = ExecutableLikeBytes(3 * kPiece);
  Serve(content);
  uint64_t write_time = kServerWriteTime;
  // Every pass sees a new version after its first piece.
  BeforePiece([&](int64_t offset) {
    if (offset != kPiece) return;
    content[0]++;
    write_time += 10000000;
    Publish(content, write_time);
  });
  std::u16string error;
  ASSERT_FALSE(Download(error));
  BeforePiece(nullptr);
  EXPECT_EQ(error, u"伺服器上的檔案在下載期間一再更換： " + std::u16string(kServerName));
  EXPECT_EQ(ReadFileBytes(target_), old_browser);
  EXPECT_EQ(Counters().file_info_requests, 5u) << "the first question and one per pass";

  // Once publishing has stopped, the next run finishes with the last version.
  ResetCounters();
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  // Only piece 0 can differ from the last pass (not even that one when it
  // was answered after the last change).
  EXPECT_LE(Counters().data_pieces, 1u);
  EXPECT_EQ(Counters().data_pieces + Counters().digest_confirmed_pieces, 3u);
}

TEST_F(DownloadTest, TargetHeldByARunningProgramIsWaitedFor) {
  Serve(ExecutableLikeBytes(kPiece));
  TRunningProgram program(target_);
  program.Start();
  // The program ends after about a second; the run waits for it.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    program.Stop();
  });
  std::u16string error;
  const bool ok = Download(error);
  stopper.join();
  ASSERT_TRUE(ok) << Narrow(error);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), ReadFileBytes(server_path_)));
  EXPECT_EQ(ModeOf(target_), 0755u);
  ASSERT_GE(bar_.events.size(), 6u);
  EXPECT_EQ(bar_.events[0], "max=100");
  EXPECT_EQ(bar_.events[1], "pos=0");
  EXPECT_EQ(bar_.events[2], "pos=1");
}

// Takes the full 100 waits of 200 ms.
TEST_F(DownloadTest, TargetHeldByARunningProgramFailsAfterTwentySeconds) {
  Serve(ExecutableLikeBytes(kPiece));
  TRunningProgram program(target_);
  program.Start(120);
  const std::string before = ReadFileBytes(target_);
  std::u16string error;
  ASSERT_FALSE(Download(error));
  EXPECT_EQ(error, u"檔案無法寫入： " + WidePath(target_));
  EXPECT_EQ(Counters().requests, 1u) << "the question comes first";
  EXPECT_TRUE(Pieces().empty());
  EXPECT_EQ(bar_.events.back(), "pos=100");
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), before));
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
}

// A second instance of the browser is started while the first runs: the
// question comes first, and an unchanged browser is not waited for.
TEST_F(DownloadTest, UnchangedTargetInUseIsNotWaitedFor) {
  TRunningProgram program(target_);
  program.Start(30);
  Serve(ReadFileBytes(target_));
  SetTimes(target_, kServerAccessTime, kServerWriteTime);
  std::u16string error;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = Download(error);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  program.Stop();
  ASSERT_TRUE(ok) << Narrow(error);
  EXPECT_TRUE(bar_.events.empty()) << "no wait for the target: " << bar_.events.size();
  EXPECT_EQ(Counters().requests, 1u);
  EXPECT_LT(seconds, 10.0) << "waited for the running program";
}

// Two runs on one folder at once: the second waits for the first, says so,
// and then finds the target unchanged.
TEST_F(DownloadTest, SecondRunWaitsForTheFirstAndFindsTheTargetUnchanged) {
  const std::string content = ExecutableLikeBytes(6 * kPiece + 5);
  Serve(content);
  CloseGateFrom(2 * kPiece);
  std::u16string first_error;
  bool first_ok = false;
  std::thread first([&] { first_ok = Download(first_error); });
  // The first run is held at the gate. Only that request is waited for: it
  // holds a server thread, and connections that thread has taken (other
  // pieces in flight) are not read until the gate opens.
  auto held = [&] {
    const std::vector<TPieceRequest> pieces = Pieces();
    return std::any_of(pieces.begin(), pieces.end(),
                       [](const TPieceRequest& p) { return p.offset >= 2 * kPiece; });
  };
  while (!held()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  TRecordingText label;
  TRecordingProgressBar bar;
  TCancelToken never;
  TRunControl run;
  run.Terminated = &never;
  // Lets the first run go on once the second has shown that it waits.
  run.ProcessMessages = [&] {
    if (!label.history.empty()) OpenGate();
  };
  std::u16string error;
  const bool ok = DownloadServerFile(
      u"pelkwarn", u"127.0.0.1", server_->Port(), kServerName, WidePath(target_), error,
      {.ProgressBar = &bar, .StatusLabel = &label, .PieceSize = kPiece, .Run = run});
  first.join();
  ASSERT_TRUE(first_ok) << Narrow(first_error);
  ASSERT_TRUE(ok) << Narrow(error);
  EXPECT_EQ(label.history,
            std::vector<std::u16string>{u"Nimbara.exe  另一個啟動程式正在更新…" + OwnerNote()});
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  const TServerCounters c = Counters();
  EXPECT_EQ(c.data_pieces, 7u) << "fetched once";
  EXPECT_EQ(c.file_info_requests, 3u) << "twice for the first run, once for the second";
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
}

TEST_F(DownloadTest, RunWaitingForTheLockStopsWhenTerminated) {
  Serve(ExecutableLikeBytes(kPiece));
  TFileLock other;
  ASSERT_EQ(other.TryTake(WidePath(local_.File("Nimbara.lock"))), TFileLock::TResult::kTaken);
  TCancelToken token;
  TRunControl run;
  run.Terminated = &token;
  run.ProcessMessages = [&] {
    if (!label_.history.empty()) token.Cancel();
  };
  std::u16string error;
  ASSERT_FALSE(Download(error, run));
  EXPECT_EQ(error, u"系統停止01");
  EXPECT_EQ(Counters().requests, 1u) << "the question comes before the lock";
  EXPECT_TRUE(Pieces().empty());
  EXPECT_FALSE(PathExists(target_));
}

// The lock guards writing only. Another run holds it (here another open
// file of this process, which flock tells apart as it tells processes
// apart): an up-to-date browser is not waited for; an update waits, says
// so, and either goes on when the lock is let go or fails at the limit.
TEST_F(DownloadTest, LockIsWaitedForOnlyWhenSomethingMustBeWritten) {
  const std::string content = ExecutableLikeBytes(2 * kPiece + 7);
  const std::u16string waiting = u"Nimbara.exe  另一個啟動程式正在更新…" + OwnerNote();
  struct Case {
    const char* name;
    bool up_to_date;          // the target already has the server's size and time
    bool release_when_shown;  // the holder lets go once the waiting text shows
    bool want_ok;
    bool want_waiting_text;
  } cases[] = {
      {"up to date, lock held", true, false, true, false},
      {"update due, lock held past the limit", false, false, false, true},
      {"update due, lock let go during the wait", false, true, true, true},
  };
  Serve(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(local_.path());
    std::filesystem::create_directories(local_.path());
    if (c.up_to_date) {
      WriteFileBytes(target_, content);
      SetTimes(target_, kServerAccessTime, kServerWriteTime);
    } else {
      WriteFileBytes(target_, "old");
    }
    ResetCounters();
    TFileLock other;
    ASSERT_EQ(other.TryTake(WidePath(local_.File("Nimbara.lock"))), TFileLock::TResult::kTaken);
    TRecordingText label;
    // A run that waits without end is stopped, so that it fails here
    // instead of hanging the suite.
    TCancelToken stuck;
    const auto began = std::chrono::steady_clock::now();
    TRunControl run;
    run.Terminated = &stuck;
    run.ProcessMessages = [&] {
      if (c.release_when_shown && !label.history.empty()) other.Release();
      if (std::chrono::steady_clock::now() - began > std::chrono::seconds(30)) stuck.Cancel();
    };
    std::u16string error;
    // The limit is short for the case that reaches it; the case whose lock
    // is let go never gets near it.
    const bool ok = DownloadServerFile(
        u"pelkwarn", u"127.0.0.1", server_->Port(), kServerName, WidePath(target_), error,
        {.StatusLabel = &label,
         .PieceSize = kPiece,
         .LockWaitLimit = std::chrono::milliseconds(c.release_when_shown ? 60000 : 300),
         .Run = run});
    EXPECT_EQ(ok, c.want_ok) << Narrow(error);
    EXPECT_EQ(!label.history.empty() && label.history.front() == waiting, c.want_waiting_text)
        << (label.history.empty() ? "no status text" : Narrow(label.history.front()));
    if (c.want_ok) {
      EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
    } else {
      EXPECT_EQ(error, u"檔案無法寫入： " + WidePath(target_) + u"  另一個啟動程式正在更新…" +
                           OwnerNote());
      EXPECT_EQ(ReadFileBytes(target_), "old");
      EXPECT_TRUE(Pieces().empty());
    }
    if (c.up_to_date) {
      EXPECT_EQ(Counters().requests, 1u);
    }
  }
}

// A folder where nothing new can be created (here: one this user may not
// write) does not keep an up-to-date browser from starting: the unchanged
// test needs no lock file. Run by another process, as another user when
// the tests run as root (who may write anywhere).
TEST_F(DownloadTest, UpToDateTargetInAFolderThatCannotBeWrittenNeedsNoLock) {
  const std::string content = ExecutableLikeBytes(kPiece + 3);
  Serve(content);
  WriteFileBytes(target_, content);
  SetTimes(target_, kServerAccessTime, kServerWriteTime);
  ASSERT_EQ(chmod(target_.c_str(), 0644), 0);
  ASSERT_EQ(chmod(local_.path().c_str(), 0555), 0);
  const pid_t pid = StartChildDownload(/*as_nobody=*/true);
  ASSERT_GE(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(chmod(local_.path().c_str(), 0755), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"}) << "no lock file made";
  EXPECT_EQ(Counters().requests, 1u);
}

// Launchers are separate processes: two started together both end well,
// and the file is fetched once.
TEST_F(DownloadTest, TwoProcessesAtOnceBothEndWell) {
  const std::string content = ExecutableLikeBytes(8 * kPiece + 1);
  Serve(content);
  CloseGateFrom(kPiece);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = StartChildDownload();
    ASSERT_GE(pid, 0);
    pids.push_back(pid);
  }
  // Both are under way (one fetching, one waiting) before the gate opens.
  // Only the first request is waited for: a request held at the gate holds
  // a server thread, and the server's other connections that thread has
  // taken are not read until the gate opens (after 15 s the server drops
  // them, and the fetching process asks again).
  while (Pieces().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  OpenGate();
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  EXPECT_EQ(Counters().data_pieces, 9u);
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
}

TEST_F(DownloadTest, TimeTextWithoutBarFailsAfterThePiecesAndTheNextRunReusesThem) {
  const std::string content = ExecutableLikeBytes(3 * kPiece + 1);
  Serve(content);
  WriteFileBytes(target_, "old");
  RewriteInfo([](const std::string& payload) {
    const size_t last = payload.rfind(',');
    std::string time = payload.substr(last + 1);
    time.erase(time.find('|'), 1);
    return payload.substr(0, last + 1) + time;
  });
  std::u16string error;
  ASSERT_FALSE(Download(error));
  EXPECT_EQ(Narrow(error).rfind("伺服器的檔案時間無法讀取： ", 0), 0u) << Narrow(error);
  EXPECT_EQ(ReadFileBytes(target_), "old");
  EXPECT_TRUE(SameBytes(ReadFileBytes(NewFile()), content));
  EXPECT_TRUE(PathExists(ReferenceFile()));
  EXPECT_EQ(Counters().data_pieces, 4u);

  RewriteInfo(nullptr);
  ResetCounters();
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(Counters().digest_confirmed_pieces, 4u);
  EXPECT_EQ(Counters().data_pieces, 0u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
}

TEST_F(DownloadTest, UnusableFileInformationEndsTheRunBeforeAnyFileWork) {
  Serve(ExecutableLikeBytes(kPiece));
  WriteFileBytes(target_, "old");
  for (const char* payload :
       {"4096,1|2,3|4", "abc,1|2,3|4,5|6", "-1,1|2,3|4,5|6", "4294967296,1|2,3|4,5|6", ""}) {
    SCOPED_TRACE(payload);
    RewriteInfo([payload](const std::string&) { return std::string(payload); });
    std::u16string error;
    EXPECT_FALSE(Download(error));
    EXPECT_EQ(Narrow(error), "伺服器的檔案資訊無法使用： " + Narrow(kServerName) + ": \"" +
                                 std::string(payload) + "\"");
    EXPECT_TRUE(Pieces().empty());
    EXPECT_EQ(ReadFileBytes(target_), "old");
    EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
  }
}

// Every failure says what failed and on what.
TEST_F(DownloadTest, EveryFailureNamesItsCause) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<std::string()> want;  // the expected text, or its start
  } cases[] = {
      {"nothing published on the server", [] {},
       [] { return "file not found: " + Narrow(kServerName); }},
      {"the target's folder is missing",
       [this] {
         Serve(ExecutableLikeBytes(kPiece));
         target_ = local_.File("gone/Nimbara.exe");
       },
       [this] {
         return "無法建立鎖定檔： " + local_.File("gone/Nimbara.lock") +
                ": No such file or directory";
       }},
      {"the new file cannot be created",
       [this] {
         Serve(ExecutableLikeBytes(kPiece));
         std::filesystem::create_directories(NewFile() + "/inside");
       },
       [this] { return "下載失敗： Cannot create file " + NewFile() + ": Is a directory"; }},
      {"a folder in the reference file's place",
       [this] {
         Serve(ExecutableLikeBytes(kPiece));
         std::filesystem::create_directories(ReferenceFile() + "/inside");
       },
       [this] { return "下載失敗： Cannot create file " + ReferenceFile() + ": Is a directory"; }},
      {"an unusable answer",
       [this] {
         Serve(ExecutableLikeBytes(kPiece));
         RewriteInfo([](const std::string&) { return std::string("busy"); });
       },
       [] { return "伺服器的檔案資訊無法使用： " + Narrow(kServerName) + ": \"busy\""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(local_.path());
    std::filesystem::create_directories(local_.path());
    std::filesystem::remove(server_path_);
    target_ = local_.File("Nimbara.exe");
    RewriteInfo(nullptr);
    c.setup();
    std::u16string error;
    EXPECT_FALSE(Download(error));
    const std::string want = c.want();
    EXPECT_EQ(Narrow(error).substr(0, want.size()), want) << Narrow(error);
    EXPECT_FALSE(PathExists(target_));
  }
  RewriteInfo(nullptr);
}

TEST_F(DownloadTest, WithoutReplaceTheContentStaysInTheNewFile) {
  const std::string content = ExecutableLikeBytes(2 * kPiece + 3);
  Serve(content);
  WriteFileBytes(target_, "old");
  std::u16string error;
  ASSERT_TRUE(Download(error, {}, /*replace=*/false)) << Narrow(error);
  EXPECT_EQ(ReadFileBytes(target_), "old");
  EXPECT_TRUE(SameBytes(ReadFileBytes(NewFile()), content));
  EXPECT_EQ(WriteTimeOf(NewFile()), kServerWriteTime);
  EXPECT_FALSE(PathExists(ReferenceFile()));
}

TEST_F(DownloadTest, FolderInTheTargetsPlaceFailsTheReplacement) {
  const std::string content = ExecutableLikeBytes(kPiece + 1);
  Serve(content);
  std::filesystem::create_directories(target_ + "/inside");
  std::u16string error;
  ASSERT_FALSE(Download(error));
  EXPECT_EQ(error, u"無法改變檔名： " + WidePath(NewFile()) + u" => " + WidePath(target_));
  EXPECT_TRUE(SameBytes(ReadFileBytes(NewFile()), content)) << "the complete content stays";
  EXPECT_TRUE(PathExists(target_ + "/inside"));
  EXPECT_FALSE(PathExists(ReferenceFile()));
}

TEST_F(DownloadTest, ReadOnlyTargetServesAsReferenceWithoutReplace) {
  std::string content = ExecutableLikeBytes(3 * kPiece);
  WriteFileBytes(target_, content);
  chmod(target_.c_str(), 0444);
  content[kPiece] ^= 1;
  Serve(content);
  std::u16string error;
  ASSERT_TRUE(Download(error, {}, /*replace=*/false)) << Narrow(error);
  EXPECT_EQ(Counters().digest_confirmed_pieces, 2u);
  EXPECT_EQ(Counters().data_pieces, 1u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(NewFile()), content));
  EXPECT_EQ(ModeOf(target_), 0444u);
  EXPECT_FALSE(SameBytes(ReadFileBytes(target_), content));
}

// The old browser serves as the reference under a second name. While it
// runs it cannot be opened for writing, and a leftover second name of a
// read-only browser is removed without making the browser writable.
TEST_F(DownloadTest, RunningReadOnlyTargetServesAsReferenceWithoutReplace) {
  TRunningProgram program(target_);
  program.Start(30);
  std::string content = ReadFileBytes(target_);
  chmod(target_.c_str(), 0555);
  ASSERT_EQ(link(target_.c_str(), ReferenceFile().c_str()), 0);  // left by a killed run
  content[content.size() / 2] ^= 1;
  Serve(content);
  std::u16string error;
  const bool ok = Download(error, {}, /*replace=*/false);
  program.Stop();
  ASSERT_TRUE(ok) << Narrow(error);
  EXPECT_GE(Counters().digest_confirmed_pieces, 1u);
  EXPECT_EQ(Counters().data_pieces, 1u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(NewFile()), content));
  EXPECT_EQ(ModeOf(target_), 0555u);
  EXPECT_FALSE(PathExists(ReferenceFile()));
}

}  // namespace
