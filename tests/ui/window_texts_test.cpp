// What either window shows and logs once the start sequence has returned:
// the status text of each kind of failure, the line on standard error and
// in the log, and the ends that are logged but not shown. Built into the
// Linux suite and the Windows window tests alike.
#include "ui/window_texts.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "app/launch_params.h"
#include "base/utf.h"
#include "support/test_support.h"

namespace {

// Only host and port are set, the two fields the failure texts check for an empty host or a zero
// port. The other fields keep TLaunchParams' defaults.
TLaunchParams Params(const std::u16string& host, int32_t port) {
  TLaunchParams params;
  params.ServerHost = host;
  params.ServerPort = port;
  return params;
}

TStartResult Result(TStartOutcome outcome, const std::u16string& message,
                    const std::u16string& browser_path = u"") {
  TStartResult result;
  result.outcome = outcome;
  result.message = message;
  result.browser_path = browser_path;
  return result;
}

// Reading across the rows: when the server is not alive, a message of its own is shown as it is.
// Without a message, an empty host gives the fixed parameter text, port 0 gives the parameter
// string's problem, and usable parameters give the RESULTOK text even when a problem is known. A
// failed download appends "錯誤訊息：" and the cause to the last status, unless the status already ends
// in the cause, so "逾時 下載中" still gets it.
TEST(WindowTextsTest, FailureStatusTextNamesTheCauseOfEachFailure) {
  const TLaunchParams usable = Params(u"127.0.0.1", 8080);
  const std::u16string problem = u"port: expected a number, found '80:'";
  const struct {
    const char* name;
    TStartResult result;
    TLaunchParams params;
    std::u16string parameter_problem;
    std::u16string status_text;  // the status line before
    std::u16string want;
  } cases[] = {
      {"alive check with its message", Result(TStartOutcome::kServerNotAlive, u"E008 連線失敗"),
       usable, problem, u"", u"E008 連線失敗"},
      {"no host, no problem known", Result(TStartOutcome::kServerNotAlive, u""), Params(u"", 8080),
       u"", u"", u"參數字串沒有可用的網站與 Port"},
      {"port 0, the parameter string's problem", Result(TStartOutcome::kServerNotAlive, u""),
       Params(u"127.0.0.1", 0), problem, u"", problem},
      {"answer other than RESULTOK", Result(TStartOutcome::kServerNotAlive, u""), usable, problem,
       u"", u"伺服器對 TEST_SERVER_ALIVE 的回答不是 RESULTOK"},
      {"bad address with its message", Result(TStartOutcome::kBadAddress, u"位址不能當資料夾"),
       usable, u"", u"", u"位址不能當資料夾"},
      {"download: cause after the last status",
       Result(TStartOutcome::kDownloadFailed, u"E020 傳送失敗"), usable, u"", u"下載中 50%",
       u"下載中 50% 錯誤訊息：E020 傳送失敗"},
      {"download: no status, no cause", Result(TStartOutcome::kDownloadFailed, u""), usable, u"",
       u"", u"錯誤訊息：下載失敗，未說明原因"},
      {"download: status, no cause", Result(TStartOutcome::kDownloadFailed, u""), usable, u"",
       u"下載中", u"下載中 錯誤訊息：下載失敗，未說明原因"},
      {"download: the status already ends in the cause",
       Result(TStartOutcome::kDownloadFailed, u"(02) 逾時"), usable, u"", u"下載中 (02) 逾時",
       u"下載中 (02) 逾時"},
      {"download: the cause only inside the status",
       Result(TStartOutcome::kDownloadFailed, u"逾時"), usable, u"", u"逾時 下載中",
       u"逾時 下載中 錯誤訊息：逾時"},
      {"browser not started, the system's reason after the path",
       Result(TStartOutcome::kBrowserNotStarted, u"Permission denied", u"C:\\Web\\Nimbara.exe"),
       usable, u"", u"下載中", u"無法啟動： C:\\Web\\Nimbara.exe: Permission denied"},
      {"browser not started, no reason known",
       Result(TStartOutcome::kBrowserNotStarted, u"", u"C:\\Web\\Nimbara.exe"), usable, u"", u"",
       u"無法啟動： C:\\Web\\Nimbara.exe"},
      {"bad port", Result(TStartOutcome::kBadPort, u"Port 不是數字"), usable, u"", u"下載中",
       u"Port 不是數字"},
      {"signature rejected", Result(TStartOutcome::kSignatureRejected, u"簽章不符"), usable, u"",
       u"", u"簽章不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideToUtf8(FailureStatusText(c.result, c.params, c.parameter_problem, c.status_text)),
              WideToUtf8(c.want));
  }
}

TEST(WindowTextsTest, FailureLineLeadsWithTheMessageLineWhenThereIsOne) {
  // The message line leads and is joined to the cause by a colon and a space. With no message
  // line, the cause stands alone.
  EXPECT_EQ(FailureLine(u"網站不存在", u"E008 連線失敗"), "網站不存在: E008 連線失敗");
  EXPECT_EQ(FailureLine(u"", u"無法啟動： /x"), "無法啟動： /x");
}

// A window as the start sequence sees it: only its status line and its
// closing flag matter here, and what its start button does when the
// sequence disables it (its first step).
class TStubWindow : public TStartFrontEnd {
 public:
  void SetMessageLine(const std::u16string&) override {}
  // The recording text keeps every status that was set, so a test can read the last one and tell
  // from an empty history that nothing was shown.
  TStatusText& StatusLine() override { return status; }
  TProgressBar* ProgressBar() override { return nullptr; }
  // The hook runs when the sequence disables the start button, which lets a test throw from inside
  // the sequence.
  void SetStartEnabled(bool) override {
    if (on_start_enabled) on_start_enabled();
  }
  void ProcessMessages() override {}
  void Close() override {}
  std::u16string AddressText() override { return {}; }
  std::u16string PortText() override { return {}; }
  std::u16string ParentExeName() override { return {}; }
  // Cancelling this token makes the stub count as a closed window, as the closed-window case below
  // does.
  const TCancelToken& Terminated() override { return terminated; }

  TRecordingText status;
  TCancelToken terminated;
  std::function<void()> on_start_enabled;
};

// Whatever the sequence lets out is caught before it reaches the window's
// event loop and shown as the cause of a failed download.
TEST(WindowTextsTest, AnExceptionOutOfTheStartSequenceEndsItAsAFailedDownload) {
  // raise runs inside the sequence's first step. cause is the message expected in the result, and
  // status is what the status line shows after ReportStartEnd. An int carries no text, so its
  // cause is empty and the status falls back to the download's no-cause text.
  const struct {
    const char* name;
    std::function<void()> raise;
    std::u16string cause;
    std::u16string status;
  } cases[] = {
      {"memory exhausted", [] { throw std::bad_alloc(); }, u"std::bad_alloc",
       u"錯誤訊息：std::bad_alloc"},
      {"an error with a UTF-8 text", [] { throw std::runtime_error("無法寫入 /web: 磁碟已滿"); },
       u"無法寫入 /web: 磁碟已滿", u"錯誤訊息：無法寫入 /web: 磁碟已滿"},
      {"not a standard exception", [] { throw 7; }, u"", u"錯誤訊息：下載失敗，未說明原因"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStubWindow window;
    window.on_start_enabled = c.raise;
    TStartResult result;
    ASSERT_NO_THROW(result = GuardedStartSequence(window));
    EXPECT_EQ(result.outcome, TStartOutcome::kDownloadFailed);
    EXPECT_EQ(WideToUtf8(result.message), WideToUtf8(c.cause));
    // No log is given. The pair holds an empty message line and the status line's current text as
    // the status before the failure.
    ReportStartEnd(result, window, {u"", window.status.text()}, u"", nullptr);
    EXPECT_EQ(WideToUtf8(window.status.text()), WideToUtf8(c.status));
  }
}

class ReportStartEndTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_params_ = LaunchParams; }
  void TearDown() override { LaunchParams = saved_params_; }

  // The log's one line, without its time stamp and program name.
  std::string LoggedEvent() const {
    // Lines look like "...] event\n". For "[t] x\n" (6 bytes), "] " is at 2, and substr(4, 6 - 2 -
    // 3) yields "x" without the trailing newline.
    const std::string text = ReadFileBytes(path_);
    const size_t start = text.find("] ");
    // A missing "] ", or a file that does not end in a newline (including an empty one), reads as
    // no line. Any newline before the last byte means a second line.
    if (start == std::string::npos || text.empty() || text.back() != '\n') return "(no line)";
    if (text.find('\n') != text.size() - 1) return "(more than one line)";
    return text.substr(start + 2, text.size() - start - 3);
  }

  // Members are initialised in declaration order: path_ needs dir_, and log_ is built on path_, so
  // dir_ must stay declared first.
  TTempDir dir_;
  std::string path_ = dir_.File("launcher.log");
  TLauncherLog log_{path_, "corvaneboot"};
  TStubWindow window_;

 private:
  TLaunchParams saved_params_;
};

// An empty host and port 0, with no message from the sequence. The status shows the parameter
// problem, while the log line joins the message line and the problem as FailureLine does, after
// "failure: ".
TEST_F(ReportStartEndTest, AFailureGoesToTheStatusLineAndTheLog) {
  LaunchParams = Params(u"", 0);
  ReportStartEnd(Result(TStartOutcome::kServerNotAlive, u""), window_, {u"網站不存在", u""},
                 u"host: expected a name or address, found ''", &log_);
  EXPECT_EQ(WideToUtf8(window_.status.text()), "host: expected a name or address, found ''");
  EXPECT_EQ(LoggedEvent(), "failure: 網站不存在: host: expected a name or address, found ''");
}

TEST_F(ReportStartEndTest, AStartedBrowserOrAClosedWindowIsLoggedNotShown) {
  ReportStartEnd(Result(TStartOutcome::kBrowserStarted, u"", u"/web/Nimbara.exe"), window_,
                 {u"", u"下載完成"}, u"", &log_);
  EXPECT_TRUE(window_.status.history.empty());
  EXPECT_EQ(LoggedEvent(), "done: browser started: /web/Nimbara.exe");

  // A cancelled token marks this window closed. Its own log file keeps its line apart from the
  // first log, and it is searched directly because LoggedEvent reads only path_.
  TStubWindow closed;
  closed.terminated.Cancel();
  TLauncherLog second(dir_.File("second.log"), "corvaneboot");
  ReportStartEnd(Result(TStartOutcome::kDownloadFailed, u"stopped"), closed, {u"", u"下載中"}, u"",
                 &second);
  EXPECT_TRUE(closed.status.history.empty()) << "a closed window names no failure";
  const std::string text = ReadFileBytes(dir_.File("second.log"));
  EXPECT_NE(text.find("] stopped: the window was closed\n"), std::string::npos) << text;
}

TEST_F(ReportStartEndTest, WithoutALogTheFailureIsStillShown) {
  LaunchParams = Params(u"127.0.0.1", 8080);
  ReportStartEnd(Result(TStartOutcome::kBrowserNotStarted, u"", u"/web/Nimbara.exe"), window_,
                 {u"", u""}, u"", nullptr);
  EXPECT_EQ(WideToUtf8(window_.status.text()), "無法啟動： /web/Nimbara.exe");
}

}  // namespace

namespace {

TEST(WindowFiguresTest, TextOfEachStateOfATransfer) {
  constexpr int64_t kMiB = 1 << 20;
  // Traced through the rows: halfway is 32 MiB / 2 s = 16.0 MiB/s with 32 MiB left, so 0:02. Slow
  // and long is 1 MiB / 64 s = 16.0 KiB/s with 63 MiB left, so 4032 s = 1:07:12. More than
  // announced shows 64.0/64.0 at 16.0 MiB/s, so the done count is capped at the total before the
  // rate is taken. A zero elapsed time gives --- B/s and --:--.
  const struct {
    const char* what;
    TProgressFigures figures;
    std::u16string text;
  } cases[] = {
      {"counting steps", {5, 20, false, 1.0}, u""},
      {"no total yet", {0, 0, true, 0}, u""},
      {"other units",
       {512 * 1024, 64 * kMiB, true, 1.0},
       u"512.0 KiB/64.0 MiB  512.0 KiB/s  剩餘 2:07"},
      {"bytes and GiB", {100, int64_t{3} << 30, true, 0}, u"100 B/3.0 GiB  --- B/s  剩餘 --:--"},
      {"just begun", {0, 64 * kMiB, true, 0}, u"0 B/64.0 MiB  --- B/s  剩餘 --:--"},
      {"halfway in 2 s",
       {32 * kMiB, 64 * kMiB, true, 2.0},
       u"32.0/64.0 MiB  16.0 MiB/s  剩餘 0:02"},
      {"slow and long",
       {1 * kMiB, 64 * kMiB, true, 64.0},
       u"1.0/64.0 MiB  16.0 KiB/s  剩餘 1:07:12"},
      {"more than announced",
       {80 * kMiB, 64 * kMiB, true, 4.0},
       u"64.0/64.0 MiB  16.0 MiB/s  剩餘 0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowFiguresText(c.figures), c.text) << c.what;
}

TEST(WindowFiguresTest, DrawnAtAPhaseStartAtTheEndAndAtMostFourTimesASecond) {
  double now = 10;
  // The clock reads now, so the test sets every instant. SetMaximum, SetByteTotal and PieceDone
  // report whether the figures were drawn.
  TWindowFigures figures([&now] { return now; });
  EXPECT_TRUE(figures.SetMaximum(4)) << "the digest pass begins";
  EXPECT_EQ(figures.Text(), u"") << "steps, not bytes";
  figures.SetPosition(4);
  EXPECT_TRUE(figures.SetByteTotal(4 << 20)) << "the transfer begins";
  int drawn = 0;
  // Pieces arrive at 10.1, 10.2 and 10.3 s, and at most four draws a second allow only one of the
  // three.
  for (int piece = 1; piece <= 3; ++piece) {
    now += 0.1;
    drawn += figures.PieceDone(1 << 20, false) ? 1 : 0;
  }
  EXPECT_EQ(drawn, 1) << "three pieces in 0.3 s";
  now += 0.01;
  EXPECT_TRUE(figures.PieceDone(1 << 20, true)) << "the last piece always shows";
  // 4 MiB since the transfer began at 10.0 s, with now at 10.31 s: 4 / 0.31 = 12.9 MiB/s, nothing
  // left, so 0:00.
  EXPECT_EQ(figures.Text(), u"4.0/4.0 MiB  12.9 MiB/s  剩餘 0:00");
}

}  // namespace
