// The start sequence against a reference server on 127.0.0.1, through a
// recording front end: the alive check, the browser folder, the download,
// the browser start and each way it can end.
#include "launcher/start_sequence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/launch_params.h"
#include "net/link_settings.h"
#include "pack/text_encodings.h"
#include "platform/native_path.h"
#include "support/test_support.h"
#include "sync/signed_download.h"
#include "ui/ui_test_server.h"
#include "ui/ui_test_support.h"
#include "ui/window_texts.h"

namespace {

// A front end that stores whatever the start sequence sets and hands back fixed texts, so a test
// can inspect the message line, status, button state, pump count and closed flag after
// TntButton1Click returns. The fields are public so a test can change address, port or publisher
// key, or cancel the token, before a run.
class TRecordingFrontEnd : public TStartFrontEnd {
 public:
  void SetMessageLine(const std::u16string& text) override { message_line = text; }
  TStatusText& StatusLine() override { return status; }
  TProgressBar* ProgressBar() override { return &bar; }
  void SetStartEnabled(bool enabled) override { start_enabled = enabled; }
  // Only counts calls; NoUsableParametersFailAtOnce uses the count to see that messages were
  // pumped before the alive check.
  void ProcessMessages() override { ++pumps; }
  void Close() override { closed = true; }
  std::u16string AddressText() override { return address; }
  std::u16string PortText() override { return port; }
  std::u16string ParentExeName() override { return parent; }
  // Returned by reference, so cancelling terminated before a run is seen by the sequence
  // (ClosedFrontEndStartsNothing).
  const TCancelToken& Terminated() override { return terminated; }
  std::string PublisherKeyText() override { return publisher_key; }

  std::u16string message_line;
  TRecordingText status;
  TRecordingProgressBar bar;
  // Starts true so a test can see the sequence switch it off; every outcome checked here expects
  // it off.
  bool start_enabled = true;
  int pumps = 0;
  bool closed = false;
  std::u16string address = u"127.0.0.1";
  // Empty until SetUp fills front_.port; tests that build their own front end copy it from front_.
  std::u16string port;
  std::u16string parent = u"/usr/bin/parent-shell";
  TCancelToken terminated;
  std::string publisher_key;  // none: browsers are not checked
};

// The sequence reads the globals LaunchParams and ProxyType, so SetUp saves them and points them
// at a fresh server and home folder, and TearDown restores them; without this, later tests would
// inherit the changed values.
class StartSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_params_ = LaunchParams;
    saved_proxy_ = ProxyType;
    // Started before port() is read, because the port exists only once the server listens.
    server_.Start();
    LaunchParams = TLaunchParams();
    LaunchParams.ServerHost = u"127.0.0.1";
    LaunchParams.ServerPort = server_.port();
    // DataDir is the temporary folder, so the CorvaneBoot tree that BrowserFolder names is made
    // under home_ and removed with it.
    LaunchParams.DataDir = home_.wpath();
    LaunchParams.ModuleIndex = 3;
    LaunchParams.CmNo = u"C001";
    // A non-ASCII login, which the download test expects back unchanged from the decoded launch
    // string.
    LaunchParams.LoginId = u"使用者";
    LaunchParams.LoginPasw = u"pw";
    ProxyType = 0;
    // The port box holds the port in decimal, for example 40123 becomes u"40123".
    front_.port = AsciiToWide(std::to_string(server_.port()));
  }
  void TearDown() override {
    LaunchParams = saved_params_;
    ProxyType = saved_proxy_;
  }

  // The address text becomes one folder in this path, which is why AddressFolderProblem has to
  // refuse texts such as "..".
  std::string BrowserFolder() const { return home_.File("CorvaneBoot/127.0.0.1/CorvaneWeb"); }
  std::string BrowserPath() const { return BrowserFolder() + "/Nimbara.exe"; }

  TTestServer server_;
  TTempDir home_;
  TRecordingFrontEnd front_;

 private:
  TLaunchParams saved_params_;
  int32_t saved_proxy_ = 0;
};

// Refused: the empty text, "." and "..", anything containing '/', and an embedded NUL (given with
// an explicit length of 4, since the literal alone would end at the NUL). "..." and "a\\b" pass,
// because only '/' separates folders here.
TEST(AddressFolderProblemTest, RefusesTextsThatCannotBeOneFolderName) {
  const std::u16string refused[] = {
      u"", u".", u"..", u"a/b", u"/", u"../x", std::u16string(u"ab\0c", 4)};
  for (const std::u16string& text : refused)
    EXPECT_FALSE(AddressFolderProblem(text).empty()) << WideToUtf8(text);
  const std::u16string accepted[] = {u"127.0.0.1", u"server.example", u"...", u"a\\b", u"伺服器"};
  for (const std::u16string& text : accepted)
    EXPECT_EQ(AddressFolderProblem(text), u"") << WideToUtf8(text);
  // The message names the refused text.
  EXPECT_NE(AddressFolderProblem(u"a/b").find(u"a/b"), std::u16string::npos);
}

TEST_F(StartSequenceTest, AliveCheckNeedsExactlyResultOk) {
  std::u16string message = u"old";
  // With the server's own handler the check passes and clears the earlier "old" message.
  EXPECT_TRUE(CheckServerAlive(u"127.0.0.1", server_.port(), message));
  EXPECT_EQ(message, u"");

  struct TCase {
    const char* payload;
    bool ok;
    bool message_expected;
  };
  // Different case, a trailing space, extra letters or an empty payload all fail without a
  // message, so only the exact text passes. An error answer fails as well, and its text becomes
  // the message.
  const TCase cases[] = {
      {"resultok", true, false}, {"RESULTOK ", true, false},  {"RESULTOKAY", true, false},
      {"", true, false},         {"伺服器忙碌", false, true},  // an error answer: its text is the
                                                               // message
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.payload);
    server_.AnswerAlive(c.payload, c.ok);
    EXPECT_FALSE(CheckServerAlive(u"127.0.0.1", server_.port(), message));
    EXPECT_EQ(!message.empty(), c.message_expected) << WideToUtf8(message);
  }
}

// An empty host or a port of 0 fails at once: the message stays empty and the server counts no
// request.
TEST_F(StartSequenceTest, AliveCheckWithoutHostOrPortSendsNothing) {
  std::u16string message = u"old";
  EXPECT_FALSE(CheckServerAlive(u"", server_.port(), message));
  EXPECT_EQ(message, u"");
  EXPECT_FALSE(CheckServerAlive(u"127.0.0.1", 0, message));
  EXPECT_EQ(server_.server().Counters().requests, 0u);
}

// FreeLoopbackPort gives a port with nobody listening, so the check fails. No CorvaneBoot folder
// exists afterwards, because the folder is made only after the check.
TEST_F(StartSequenceTest, UnreachableServerShowsTheCallsMessage) {
  LaunchParams.ServerPort = FreeLoopbackPort();
  const TStartResult result = TntButton1Click(front_);
  EXPECT_EQ(result.outcome, TStartOutcome::kServerNotAlive);
  EXPECT_EQ(front_.message_line, u"網站不存在");
  EXPECT_FALSE(front_.status.text().empty());
  EXPECT_FALSE(front_.start_enabled);
  EXPECT_FALSE(front_.closed);
  EXPECT_FALSE(PathExists(home_.File("CorvaneBoot")));
}

// Unlike the unreachable server, port 0 fails before any request, so the status line stays empty.
TEST_F(StartSequenceTest, NoUsableParametersFailAtOnce) {
  LaunchParams.ServerPort = 0;
  const TStartResult result = TntButton1Click(front_);
  EXPECT_EQ(result.outcome, TStartOutcome::kServerNotAlive);
  EXPECT_EQ(front_.message_line, u"網站不存在");
  EXPECT_EQ(front_.status.text(), u"");
  EXPECT_FALSE(front_.start_enabled);
  EXPECT_GE(front_.pumps, 1) << "the disabled button is shown before the check";
  EXPECT_EQ(server_.server().Counters().requests, 0u);
}

// The whole path: the published file arrives byte for byte, the progress bar got events, the
// status shows the finished text and the window closes. The script then records the launch string
// it was given.
TEST_F(StartSequenceTest, DownloadsStartsTheBrowserAndCloses) {
  server_.PublishBrowser(RecordingBrowserScript());
  const TStartResult result = TntButton1Click(front_);
  ASSERT_EQ(result.outcome, TStartOutcome::kBrowserStarted) << WideToUtf8(result.message);
  EXPECT_TRUE(front_.closed);
  EXPECT_FALSE(front_.start_enabled);
  EXPECT_EQ(ReadFileBytes(BrowserPath()), RecordingBrowserScript());
  EXPECT_EQ(front_.status.text(), u"Nimbara.exe  資料下載完畢！");
  EXPECT_FALSE(front_.bar.events.empty());

  // The browser runs on its own, so the test waits up to 10 s for the file its script writes.
  const std::string recorded = WaitForFile(BrowserPath() + ".arg", 10000);
  ASSERT_FALSE(recorded.empty()) << "the browser did not run";
  std::vector<std::string> keys;
  // keys keeps the order of the entries; the first value is read as is and the others are
  // base64-decoded.
  std::map<std::string, std::string> values = DecodeLaunchString(recorded, &keys);
  const std::vector<std::string> expected_keys = {
      "CORVANEBOOT", "BASE",      "PORT",          "LOGINTYPE",      "CM_NO",
      "LOGINID",     "LOGINPASW", "CORVANEWEBDIR", "PARENT_EXENAME", "PARENT_PARENT_EXENAME",
      "PROXY_TYPE"};
  // All eleven keys, in this exact order.
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(values["CORVANEBOOT"], "TRUE");
  EXPECT_EQ(values["BASE"], "127.0.0.1");
  EXPECT_EQ(values["PORT"], std::to_string(server_.port()));
  EXPECT_EQ(values["LOGINTYPE"], "3");
  EXPECT_EQ(values["CM_NO"], "C001");
  EXPECT_EQ(values["LOGINID"], "使用者");
  EXPECT_EQ(values["LOGINPASW"], "pw");
  EXPECT_EQ(values["CORVANEWEBDIR"], BrowserFolder());
  // PARENT_EXENAME is this test's own executable, with links resolved; PARENT_PARENT_EXENAME comes
  // from the front end's ParentExeName.
  EXPECT_EQ(values["PARENT_EXENAME"], RealPath("/proc/self/exe"));
  EXPECT_EQ(values["PARENT_PARENT_EXENAME"], "/usr/bin/parent-shell");
  EXPECT_EQ(values["PROXY_TYPE"], "0");
}

// First a publication signed by the embedded key is accepted and started. Then each refused
// publication leaves the accepted browser and its records in place and does not run anything.
TEST_F(StartSequenceTest, WithAPublisherKeyStartsOnlyWhatThePublisherSigned) {
  const TTestPublisherKey key = NewTestPublisherKey();
  const TTestPublisherKey other = NewTestPublisherKey();
  front_.publisher_key = key.key_text;
  const std::string browser = RecordingBrowserScript();
  server_.PublishBrowser(browser);
  // The numbers given to SignatureFor are compared across runs: the last case signs with 4 after 5
  // was accepted and is refused as older.
  server_.PublishBrowserSignature(SignatureFor(browser, 5, key));
  const TStartResult started = TntButton1Click(front_);
  ASSERT_EQ(started.outcome, TStartOutcome::kBrowserStarted) << WideToUtf8(started.message);
  EXPECT_TRUE(front_.closed);
  EXPECT_EQ(front_.status.text(), u"Nimbara.exe  資料下載完畢！");
  ASSERT_FALSE(WaitForFile(BrowserPath() + ".arg", 10000).empty()) << "the browser did not run";
  // The record is removed so that the check after the loop shows whether any refused round ran the
  // browser.
  std::filesystem::remove(BrowserPath() + ".arg");

  // Publications the launcher refuses; the accepted browser stays.
  std::string changed = browser + "\n# changed\n";
  const struct {
    const char* what;
    std::string content;
    std::string signature;  // empty: none on the server
    std::u16string status;  // after the common beginning, up to the path
  } cases[] = {
      {"another key", changed, SignatureFor(changed, 6, other),
       u"簽章不是以本程式的發行者金鑰簽署"},
      {"the old signature", changed, SignatureFor(browser, 5, key), u"檔案大小與簽章不符"},
      {"no signature", changed, "", u"無法取得簽章檔"},
      {"an older publication", changed, SignatureFor(changed, 4, key), u"發行序號比已接受的舊"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.PublishBrowser(c.content);
    // The signature is removed every round so that "no signature" really has none, not the
    // previous round's.
    std::filesystem::remove(server_.root() + "/_WEBPATH/CorvanePage/Nimbara.exe.sig");
    if (!c.signature.empty()) server_.PublishBrowserSignature(c.signature);
    // A fresh front end each round, so the message line, status and flags start clean.
    TRecordingFrontEnd front;
    front.port = front_.port;
    front.publisher_key = key.key_text;
    const TStartResult result = TntButton1Click(front);
    EXPECT_EQ(result.outcome, TStartOutcome::kSignatureRejected);
    const std::u16string expected = kSignatureCheckFailed + c.status;
    EXPECT_EQ(front.status.text().substr(0, expected.size()), expected)
        << WideToUtf8(front.status.text());
    EXPECT_EQ(result.message, front.status.text());
    EXPECT_EQ(front.message_line, u"");
    EXPECT_FALSE(front.closed);
    EXPECT_FALSE(front.start_enabled);
    EXPECT_EQ(ReadFileBytes(BrowserPath()), browser);
    // The folder holds exactly the accepted browser with its .accepted and .sig files, with
    // nothing left over from the refused rounds.
    EXPECT_EQ(ListFolder(BrowserFolder()),
              (std::vector<std::string>{"Nimbara.exe", "Nimbara.exe.accepted", "Nimbara.exe.sig"}));
  }
  EXPECT_FALSE(PathExists(BrowserPath() + ".arg")) << "a refused start ran the browser";
}

// A key text the launcher cannot use. The refusal comes before any file information request, so no
// browser file is written.
TEST_F(StartSequenceTest, UnusablePublisherKeyStartsNothing) {
  server_.PublishBrowser(RecordingBrowserScript());
  front_.publisher_key = "c2hvcnQ=";
  const TStartResult result = TntButton1Click(front_);
  EXPECT_EQ(result.outcome, TStartOutcome::kSignatureRejected);
  EXPECT_EQ(front_.status.text(), std::u16string(kSignatureCheckFailed) + u"內嵌的發行者公鑰無效");
  EXPECT_EQ(server_.server().Counters().file_info_requests, 0u);
  EXPECT_FALSE(PathExists(BrowserPath()));
  EXPECT_FALSE(front_.closed);
}

// Each address is refused as a folder name before anything is made or asked: the status is
// AddressFolderProblem's own text, and the server counts no file information request.
TEST_F(StartSequenceTest, RefusesAnAddressThatIsNoFolderName) {
  server_.PublishBrowser(RecordingBrowserScript());
  for (const char16_t* address : {u"..", u"a/../..", u""}) {
    TRecordingFrontEnd front;
    front.port = front_.port;
    front.address = address;
    const TStartResult result = TntButton1Click(front);
    EXPECT_EQ(result.outcome, TStartOutcome::kBadAddress) << WideToUtf8(address);
    EXPECT_EQ(front.message_line, u"網站不存在");
    EXPECT_EQ(front.status.text(), AddressFolderProblem(address));
    EXPECT_FALSE(front.start_enabled);
    EXPECT_FALSE(front.closed);
  }
  EXPECT_FALSE(PathExists(home_.File("CorvaneBoot")));
  EXPECT_EQ(server_.server().Counters().file_info_requests, 0u);
}

// A port box that is not a number stops the run, the status names the text, and no file
// information is requested.
TEST_F(StartSequenceTest, PortBoxThatIsNoNumberStopsBeforeTheDownload) {
  server_.PublishBrowser(RecordingBrowserScript());
  front_.port = u"80a";
  const TStartResult result = TntButton1Click(front_);
  EXPECT_EQ(result.outcome, TStartOutcome::kBadPort);
  EXPECT_NE(front_.status.text().find(u"80a"), std::u16string::npos);
  EXPECT_FALSE(front_.start_enabled);
  EXPECT_EQ(server_.server().Counters().file_info_requests, 0u);
}

// The folder is made before the download fails, but no browser file is left and the window stays
// open with its message line empty.
TEST_F(StartSequenceTest, FailedDownloadLeavesTheFolderAndTheWindow) {
  // Nothing published: the file information call fails.
  const TStartResult result = TntButton1Click(front_);
  EXPECT_EQ(result.outcome, TStartOutcome::kDownloadFailed);
  EXPECT_FALSE(result.message.empty());
  EXPECT_EQ(front_.message_line, u"") << "no \"網站不存在\" for a download";
  EXPECT_TRUE(PathExists(BrowserFolder()));
  EXPECT_FALSE(PathExists(BrowserPath()));
  EXPECT_FALSE(front_.closed);
  EXPECT_FALSE(front_.start_enabled);
}

// The status line keeps the download's last status text and shows the cause
// after it; a folder that cannot be made says so.
TEST_F(StartSequenceTest, FailedDownloadShowsItsCauseOnTheStatusLine) {
  // Both the setup and the expected prefix are functions, because they use this fixture's paths,
  // which are known only at run time.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<std::u16string()> want;
  } cases[] = {
      {"nothing published", [] {},
       [] { return u"file not found: " + std::u16string(kBrowserServerFileName); }},
      {"a folder in the browser's place",
       [this] {
         server_.PublishBrowser(RecordingBrowserScript());
         // The data arrive, but a non-empty folder at the browser's path makes the final rename
         // fail, so the status keeps the finished text and adds the rename cause after it.
         std::filesystem::create_directories(BrowserPath() + "/inside");
       },
       [this] {
         return u"Nimbara.exe  資料下載完畢！  無法改變檔名： " +
                WidePath(BrowserFolder() + "/Nimbara.download") + u" => " + WidePath(BrowserPath());
       }},
      {"a base folder that cannot be made",
       [this] { WriteFileBytes(home_.File("CorvaneBoot"), "a file, not a folder"); },
       [this] {
         // A plain file at CorvaneBoot makes the folder impossible to create, and the system's
         // "File exists" follows the path.
         return u"無法建立資料夾： " + WidePath(home_.File("CorvaneBoot")) + u": File exists";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared every round so one case's folder or file cannot affect the next.
    std::filesystem::remove_all(home_.File("CorvaneBoot"));
    c.setup();
    TRecordingFrontEnd front;
    front.port = front_.port;
    const TStartResult result = TntButton1Click(front);
    EXPECT_EQ(result.outcome, TStartOutcome::kDownloadFailed);
    const std::u16string want = c.want();
    // Compared as UTF-8 so that a mismatch prints readable text.
    EXPECT_EQ(WideToUtf8(front.status.text().substr(0, want.size())), WideToUtf8(want));
    EXPECT_FALSE(result.message.empty());
    EXPECT_FALSE(front.closed);
  }
}

// Three files the system refuses to execute, each with its own system error text. The file stays
// on disk, the window stays open, and result.message is exactly that text.
TEST_F(StartSequenceTest, BrowserThatCannotStartLeavesTheWindowOpenWithTheSystemsReason) {
  // An interpreter without any execute permission, which not even root can
  // run.
  const std::string closed_shell = home_.File("closed-shell");
  WriteFileBytes(closed_shell, "#!/bin/sh\n");
  ASSERT_EQ(chmod(closed_shell.c_str(), 0644), 0);
  const struct {
    const char* what;
    std::string published;
    std::string reason;
  } cases[] = {
      {"not a program in any format the system runs",
       std::string("\x7f"
                   "ELF broken",
                   11),
       "Exec format error"},
      {"a script whose interpreter is missing", "#!" + home_.File("no-such-shell") + "\n",
       "No such file or directory"},
      {"a script whose interpreter cannot be run", "#!" + closed_shell + "\n", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home_.File("CorvaneBoot"));
    server_.PublishBrowser(c.published);
    TRecordingFrontEnd front;
    front.port = front_.port;
    const TStartResult result = TntButton1Click(front);
    EXPECT_EQ(result.outcome, TStartOutcome::kBrowserNotStarted);
    EXPECT_EQ(WideToUtf8(result.message), c.reason);
    EXPECT_TRUE(PathExists(BrowserPath()));
    EXPECT_FALSE(front.closed);
    EXPECT_FALSE(front.start_enabled);
    // What the front ends show: their own text first, then the reason.
    EXPECT_EQ(WideToUtf8(FailureStatusText(result, LaunchParams, u"", front.status.text())),
              "無法啟動： " + BrowserPath() + ": " + c.reason);
  }
}

TEST_F(StartSequenceTest, ClosedFrontEndStartsNothing) {
  server_.PublishBrowser(RecordingBrowserScript());
  ASSERT_EQ(TntButton1Click(front_).outcome, TStartOutcome::kBrowserStarted);
  ASSERT_FALSE(WaitForFile(BrowserPath() + ".arg", 10000).empty());
  // Removed so that the last check can tell whether the browser ran again.
  std::remove((BrowserPath() + ".arg").c_str());

  // Up to date now: the download has no step that looks at the flag, the
  // sequence itself does.
  TRecordingFrontEnd closed;
  closed.port = front_.port;
  // The token is cancelled before the run, so the sequence stops even though nothing needs
  // downloading.
  closed.terminated.Cancel();
  EXPECT_EQ(TntButton1Click(closed).outcome, TStartOutcome::kCancelled);
  EXPECT_FALSE(closed.closed);

  // Changed on the server: the closed front end's flag already stops the
  // alive check, so nothing is asked or downloaded.
  server_.PublishBrowser(RecordingBrowserScript() + "# changed\n");
  const TStartResult result = TntButton1Click(closed);
  EXPECT_EQ(result.outcome, TStartOutcome::kCancelled);
  EXPECT_EQ(result.message, kLinkCancelledText);
  // Counters were not reset, so the 1 is the first run's single piece.
  EXPECT_EQ(server_.server().Counters().data_pieces, 1u) << "only the first run's piece";
  EXPECT_TRUE(WaitForFile(BrowserPath() + ".arg", 300).empty()) << "the browser ran";
}

// The second run finds the local copy unchanged: one file information request, no pieces fetched
// or confirmed by digest, and no status text at all.
TEST_F(StartSequenceTest, SecondRunFindsTheBrowserUnchanged) {
  // A runnable script of three pieces: a long comment after the script.
  server_.PublishBrowser(RecordingBrowserScript() + "# " + std::string(1200000, 'x') + "\n");
  ASSERT_EQ(TntButton1Click(front_).outcome, TStartOutcome::kBrowserStarted);
  const TServerCounters first = server_.server().Counters();
  EXPECT_EQ(first.data_pieces, 3u) << "1.2 MB in pieces of 512 KiB";

  // Reset so that the second run's counts are its own.
  server_.server().ResetCounters();
  TRecordingFrontEnd again;
  again.port = front_.port;
  ASSERT_EQ(TntButton1Click(again).outcome, TStartOutcome::kBrowserStarted);
  const TServerCounters second = server_.server().Counters();
  EXPECT_EQ(second.file_info_requests, 1u);
  EXPECT_EQ(second.data_pieces, 0u);
  EXPECT_EQ(second.digest_confirmed_pieces, 0u);
  EXPECT_TRUE(again.status.history.empty()) << "no status text on the unchanged path";
}

}  // namespace
