// The mirror end to end: an origin server and a mirror server on 127.0.0.1,
// the launcher's own download through the mirror.

#include "origin_mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "server_test_client.h"
#include "support/test_support.h"
#include "sync/download_server_file.h"

namespace {

// Items for Call, in narrow strings; DownloadServerFile takes UTF-16 instead.
const std::string kLogin = "LOGINKEY:pelkwarn";
// The '/'-separated name serves both for paths under the served folders and as the name asked of
// the servers.
const std::string kExe = "_WEBPATH/CorvanePage/Nimbara.exe";
// The '\\'-separated name the launcher's download sends.
const std::u16string kExeWire = u"_WEBPATH\\CorvanePage\\Nimbara.exe";
// The piece size the launcher downloads by; file sizes below are built from it, so 3 * kPiece +
// 1234 makes three full pieces and one of 1234 bytes.
constexpr int64_t kPiece = 524288;

// "size,creation,access,write" without the creation and access times.
std::string SizeAndWriteTime(const std::string& answer) {
  // Keeps the text before the first comma and from the last comma on: "1000,A,B,C" gives "1000" +
  // ",C" = "1000,C". The answer must hold at least one comma.
  return answer.substr(0, answer.find(',')) + answer.substr(answer.rfind(','));
}

class OriginMirrorTest : public ::testing::Test {
 protected:
  // Held by pointer so a test can destroy the origin server mid-test and make it unreachable.
  OriginMirrorTest() : origin_(std::make_unique<TServerFixture>()) {}
  ~OriginMirrorTest() override {
    // Stopped here, before any member is destroyed, because the clock and log callbacks point into
    // this object.
    if (mirror_) mirror_->Stop();
  }

  // The mirror of origin_, serving mirror_server_'s folder; its clock moves
  // only by Advance.
  void StartMirror() {
    TMirrorSettings settings;
    settings.origin_host = "127.0.0.1";
    settings.origin_port = origin_->port();
    settings.login_key = "pelkwarn";
    settings.publisher_key = publisher_key_;
    settings.root = mirror_server_.root();
    // Thirty seconds; the tests move the clock by 29, 1 and 30 to land just under and exactly on
    // it.
    settings.check_interval = std::chrono::seconds(30);
    // Mirror time is start_ plus seconds_, so only Advance moves it and the tests never wait for
    // real time to pass.
    settings.clock = [this] { return start_ + std::chrono::seconds(seconds_.load()); };
    settings.log = [this](const std::string& line) {
      // Guarded because the mirror may log from its own threads while Log() reads from the test
      // thread.
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_ += line + "\n";
    };
    // The mirror takes the settings by move and owns them from here on.
    mirror_ = std::make_unique<TOriginMirror>(std::move(settings));
    std::string error;
    // A failed ASSERT only returns from this helper; the test body carries on after it.
    ASSERT_TRUE(mirror_->Start(&error)) << error;
    // From here the mirror server answers through the mirror, which fetches from the origin as
    // needed.
    mirror_->Install(&mirror_server_.server());
  }
  // Adds to the atomic counter that the clock callback reads.
  void Advance(int seconds) { seconds_ += seconds; }

  // A launcher's download of the browser through the mirror into a fresh
  // file; its bytes, or "" with the failure added to the test.
  std::string LauncherDownload() {
    // ++runs_ gives each download a new numbered file, so no run can reuse bytes left by an
    // earlier one.
    const std::u16string target = launcher_dir_.WFile("Nimbara" + std::to_string(++runs_) + ".exe");
    TDownloadSettings settings;
    settings.KeepResponsive = false;
    std::u16string error;
    if (!DownloadServerFile(u"pelkwarn", u"127.0.0.1", mirror_server_.port(), kExeWire, target,
                            error, settings)) {
      // A non-fatal failure; the caller's comparison with "" then fails as well and shows what was
      // expected.
      ADD_FAILURE() << WideToUtf8(error);
      return "";
    }
    return ReadFileBytes(WideToUtf8(target));
  }
  TFramedAnswer AskSizeTime(const std::string& name = kExe) {
    // Asks the mirror directly with a '/'-separated name, the way a launcher's size question
    // reaches it.
    return Call(mirror_server_.port(), "GET_SERVER_FILE_SIZE_TIME", {kLogin, "_FILENAME:" + name});
  }
  std::string MirrorCopy(const std::string& name = kExe) {
    // The mirror's stored copy, read straight from its folder instead of through the server.
    return ReadFileBytes(mirror_server_.root() + "/" + name);
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  std::unique_ptr<TServerFixture> origin_;
  // The server whose folder the mirror fills and through which launchers download.
  TServerFixture mirror_server_;
  // Where the launcher downloads land.
  TTempDir launcher_dir_;
  std::unique_ptr<TOriginMirror> mirror_;
  // Fixed at construction, so mirror time depends on seconds_ alone.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Atomic so the clock callback may read it on any thread while Advance adds to it.
  std::atomic<int> seconds_{0};
  int runs_ = 0;
  // Copied into the settings by StartMirror, so a test must set it before that call.
  std::string publisher_key_;  // for StartMirror
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(OriginMirrorTest, LauncherGetsTheOriginsBytesAndSignature) {
  const std::string content = ExecutableLikeBytes(3 * kPiece + 1234);
  origin_->PutFile(kExe, content);
  // The ".sig" companion has to follow the file to the mirror without ever being asked for by
  // name.
  origin_->PutFile(kExe + ".sig", "signature bytes");
  // Present at the origin but never requested, to show that the mirror fetches on demand and not
  // by copying the whole folder.
  origin_->PutFile("_WEBPATH/other.bin", "nobody asks for this");
  StartMirror();

  EXPECT_EQ(LauncherDownload(), content);
  EXPECT_EQ(MirrorCopy(), content);
  EXPECT_EQ(MirrorCopy(kExe + ".sig"), "signature bytes");
  // Only the requested file and its signature were fetched.
  EXPECT_FALSE(PathExists(mirror_server_.root() + "/_WEBPATH/other.bin"));
  EXPECT_EQ(mirror_->Counters().versions_taken, 1u);
  // The mirror's copy carries the origin's size and last write time (what a
  // launcher compares), so the launcher's copy does too.
  EXPECT_EQ(SizeAndWriteTime(AskSizeTime().payload),
            SizeAndWriteTime(
                Call(origin_->port(), "GET_SERVER_FILE_SIZE_TIME", {kLogin, "_FILENAME:" + kExe})
                    .payload));
}

TEST_F(OriginMirrorTest, NewVersionIsTakenAfterTheCheckIntervalByItsChangedPieces) {
  std::string content = ExecutableLikeBytes(4 * kPiece);
  origin_->PutFile(kExe, content);
  StartMirror();
  ASSERT_EQ(LauncherDownload(), content);
  mirror_->WaitIdle();

  std::string changed = content;
  // The 1000 changed bytes start at 2 * kPiece = 1,048,576, so they all fall inside the third of
  // the four pieces.
  for (int64_t i = 0; i < 1000; ++i) changed[static_cast<size_t>(2 * kPiece + i)] ^= 0x5A;
  origin_->PutFile(kExe, changed);
  // Baselines, so the checks below count only what happens after the change.
  const uint64_t questions = origin_->server().Counters().file_info_requests;
  const uint64_t data_pieces = origin_->server().Counters().data_pieces;

  // Within the interval the origin is not asked: the old version is served.
  Advance(29);
  EXPECT_EQ(LauncherDownload(), content);
  mirror_->WaitIdle();
  // No new size question went to the origin, so the old copy was served without a check.
  EXPECT_EQ(origin_->server().Counters().file_info_requests, questions);

  // Clock at 30 s; the next question triggers a check, and WaitIdle waits for the fetch that
  // follows.
  Advance(1);
  ASSERT_TRUE(AskSizeTime().ok);
  mirror_->WaitIdle();
  EXPECT_EQ(MirrorCopy(), changed);
  EXPECT_EQ(LauncherDownload(), changed);
  // Only the changed piece crossed the link; the others were confirmed.
  EXPECT_EQ(origin_->server().Counters().data_pieces - data_pieces, 1u);
  EXPECT_EQ(mirror_->Counters().versions_taken, 2u);
}

TEST_F(OriginMirrorTest, LaunchersAskingAtOnceCauseOneCheckAndOneFetch) {
  // 2 * kPiece + 77 bytes make three pieces, hence three data pieces at the origin for a single
  // fetch.
  const std::string content = ExecutableLikeBytes(2 * kPiece + 77);
  origin_->PutFile(kExe, content);
  StartMirror();

  constexpr int kLaunchers = 8;
  std::vector<TFramedAnswer> answers(kLaunchers);
  std::atomic<int> ready{0};
  std::vector<std::thread> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.emplace_back([&, i] {
      // Each thread counts itself in and spins until all eight have, so the eight questions reach
      // the mirror almost at once.
      ready++;
      while (ready.load() < kLaunchers) std::this_thread::yield();
      // Each thread writes only its own slot, so no lock is needed.
      answers[static_cast<size_t>(i)] = AskSizeTime();
    });
  }
  for (std::thread& t : launchers) t.join();
  for (const TFramedAnswer& answer : answers) {
    ASSERT_TRUE(answer.ok) << answer.error;
    // The size before the first comma must be the origin's size on every answer, including those
    // that arrived during the fetch.
    EXPECT_EQ(answer.payload.substr(0, answer.payload.find(',')), std::to_string(content.size()));
  }
  mirror_->WaitIdle();
  EXPECT_EQ(mirror_->Counters().checks, 1u);
  EXPECT_EQ(mirror_->Counters().versions_taken, 1u);
  EXPECT_EQ(origin_->server().Counters().data_pieces, 3u);

  // Once the interval is over, a rush of launchers again makes one question.
  Advance(30);
  const uint64_t questions = origin_->server().Counters().file_info_requests;
  // The old threads are joined, so they can be dropped; ready goes back to zero for the second
  // gate.
  launchers.clear();
  ready = 0;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.emplace_back([&, i] {
      ready++;
      while (ready.load() < kLaunchers) std::this_thread::yield();
      answers[static_cast<size_t>(i)] = AskSizeTime();
    });
  }
  for (std::thread& t : launchers) t.join();
  mirror_->WaitIdle();
  // Eight launchers at once still cause one question to the origin.
  EXPECT_EQ(origin_->server().Counters().file_info_requests - questions, 1u);
  EXPECT_EQ(mirror_->Counters().checks, 2u);
}

TEST_F(OriginMirrorTest, OriginOutOfReachKeepsServingAndSaysSinceWhen) {
  const std::string content = ExecutableLikeBytes(kPiece + 5);
  origin_->PutFile(kExe, content);
  StartMirror();
  ASSERT_EQ(LauncherDownload(), content);
  mirror_->WaitIdle();
  // Zero while the origin has never failed to answer.
  EXPECT_EQ(mirror_->Counters().origin_unreachable_since_unix, 0);

  // Destroying the fixture shuts the origin down, so its port stops answering.
  origin_.reset();  // the origin is gone
  Advance(30);
  // The check fails, but the launcher still gets the bytes the mirror already held.
  EXPECT_EQ(LauncherDownload(), content);
  mirror_->WaitIdle();
  EXPECT_NE(mirror_->Counters().origin_unreachable_since_unix, 0);
  EXPECT_EQ(MirrorCopy(), content);
  EXPECT_NE(Log().find("not answering"), std::string::npos) << Log();
  // A plain HTTP GET to /healthz, outside the framed protocol, answers 200 with one "name value"
  // line per figure.
  const THttpReply health = SendHttp(mirror_server_.port(), "GET", {}, "", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("mirror_origin_unreachable_since " +
                             std::to_string(mirror_->Counters().origin_unreachable_since_unix)),
            std::string::npos)
      << health.body;
  // Still 1: losing the origin does not count as a new version.
  EXPECT_NE(health.body.find("mirror_versions_taken 1\n"), std::string::npos) << health.body;
}

TEST_F(OriginMirrorTest, FileGoneAtTheOriginIsDropped) {
  origin_->PutFile(kExe, "version one");
  StartMirror();
  ASSERT_TRUE(AskSizeTime().ok);
  ASSERT_EQ(MirrorCopy(), "version one");

  // std::remove returns 0 when it deleted the origin's file.
  ASSERT_EQ(std::remove((origin_->root() + "/" + kExe).c_str()), 0);
  Advance(30);
  // The answer is ignored; the question only serves to start the check.
  AskSizeTime();
  mirror_->WaitIdle();
  // The mirror deletes its copy when the origin no longer has the file.
  EXPECT_FALSE(PathExists(mirror_server_.root() + "/" + kExe));
  EXPECT_EQ(mirror_->Counters().files_dropped, 1u);
  const TFramedAnswer after = AskSizeTime();
  EXPECT_FALSE(after.ok);
  // Afterwards the mirror refuses the name just as a server without the file does.
  EXPECT_EQ(after.error, "file not found: " + kExe);
}

TEST_F(OriginMirrorTest, UploadsAndTheWorkFolderAreRefused) {
  origin_->PutFile(kExe, "bytes");
  StartMirror();
  // Makes the one check that the count at the end expects.
  ASSERT_TRUE(AskSizeTime().ok);
  const struct {
    std::string command;
    std::vector<std::string> items;
    std::string error;
  } cases[] = {
      {"GET_SERVER_STREAM_ID", {kLogin}, "this server is a mirror"},
      {"UPLOAD_STREAM_TO_SERVER", {kLogin, "_STREAMID:1"}, "this server is a mirror"},
      {"GET_SERVER_FILE_SIZE_TIME",
       {kLogin, "_FILENAME:.corvane-mirror\\x.cur"},
       "file not found: .corvane-mirror\\x.cur"},
      {"GET_SERVER_FILE_SIZE_TIME",
       {kLogin, "_FILENAME:a\\..\\b"},
       "server file name with an empty, \".\" or \"..\" component refused: a\\..\\b"},
  };
  for (const auto& c : cases) {
    const TFramedAnswer answer = Call(mirror_server_.port(), c.command, c.items);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.error, c.error) << c.command;
  }
  // After all the refusals, an ordinary command still works.
  EXPECT_TRUE(Call(mirror_server_.port(), "TEST_SERVER_ALIVE", {kLogin}).ok);
  EXPECT_EQ(mirror_->Counters().checks, 1u);  // refused names cause no question
}

TEST_F(OriginMirrorTest, MirrorOfAMirror) {
  const std::string content = ExecutableLikeBytes(2 * kPiece + 9);
  origin_->PutFile(kExe, content);
  origin_->PutFile(kExe + ".sig", "signature");
  StartMirror();
  TServerFixture branch_server;
  TMirrorSettings settings;
  settings.origin_host = "127.0.0.1";
  // The branch's origin is the first mirror, so a request travels branch, then mirror, then
  // origin.
  settings.origin_port = mirror_server_.port();  // the regional mirror
  settings.login_key = "pelkwarn";
  settings.root = branch_server.root();
  // Log lines from the branch are dropped; only the first mirror's log is kept for checks.
  settings.log = [](const std::string&) {};
  TOriginMirror branch(std::move(settings));
  std::string error;
  ASSERT_TRUE(branch.Start(&error)) << error;
  branch.Install(&branch_server.server());

  const std::u16string target = launcher_dir_.WFile("branch.exe");
  TDownloadSettings download;
  download.KeepResponsive = false;
  std::u16string download_error;
  ASSERT_TRUE(DownloadServerFile(u"pelkwarn", u"127.0.0.1", branch_server.port(), kExeWire, target,
                                 download_error, download))
      << WideToUtf8(download_error);
  EXPECT_EQ(ReadFileBytes(WideToUtf8(target)), content);
  // The signature reached the branch too, through both mirrors.
  EXPECT_EQ(ReadFileBytes(branch_server.root() + "/" + kExe + ".sig"), "signature");
  // The middle mirror kept its own copy on the way.
  EXPECT_EQ(MirrorCopy(), content);
  EXPECT_EQ(branch.Counters().versions_taken, 1u);
  // Stopped before branch and branch_server go out of scope.
  branch.Stop();
}

TEST_F(OriginMirrorTest, WithAPublisherKeyABadlySignedVersionIsNotTaken) {
  const TTestPublisherKey key = NewTestPublisherKey();
  const std::string v1 = ExecutableLikeBytes(kPiece + 100);
  std::string v2 = v1;
  // v2 differs from v1 in a single bit of byte 10.
  v2[10] ^= 1;
  origin_->PutFile(kExe, v1);
  origin_->PutFile(kExe + ".sig", SignatureFor(v1, 1, key));
  // Set before StartMirror, which copies it into the mirror's settings.
  publisher_key_ = key.public_key;
  StartMirror();
  ASSERT_EQ(LauncherDownload(), v1);

  // A signature for other bytes than the file: the old version stays.
  origin_->PutFile(kExe, v2);
  // Signed over v1 + "x", so the signature fits neither v1 nor v2.
  origin_->PutFile(kExe + ".sig", SignatureFor(v1 + "x", 2, key));
  Advance(30);
  AskSizeTime();
  mirror_->WaitIdle();
  EXPECT_EQ(MirrorCopy(), v1);
  // The old signature stays beside the old file, so launchers still get a matching pair.
  EXPECT_EQ(MirrorCopy(kExe + ".sig"), SignatureFor(v1, 1, key));
  EXPECT_EQ(mirror_->Counters().signatures_refused, 1u);
  EXPECT_NE(Log().find("mirror: new version of " + kExe + " not taken, the old copy stays: "),
            std::string::npos)
      << Log();
  // Launchers keep receiving v1 after the refusal.
  EXPECT_EQ(LauncherDownload(), v1);

  // Signed properly, it is taken with its signature.
  origin_->PutFile(kExe + ".sig", SignatureFor(v2, 2, key));
  // Another full interval, so the next question checks the origin again.
  Advance(30);
  AskSizeTime();
  mirror_->WaitIdle();
  EXPECT_EQ(MirrorCopy(), v2);
  EXPECT_EQ(MirrorCopy(kExe + ".sig"), SignatureFor(v2, 2, key));
  EXPECT_EQ(mirror_->Counters().versions_taken, 2u);
}

}  // namespace
