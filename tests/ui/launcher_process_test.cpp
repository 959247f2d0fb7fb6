// The real programs as processes against a reference server on 127.0.0.1,
// with a test browser that records its argument: the window (offscreen),
// the terminal front end and its exit statuses, a stamped copy without an
// argument, and the demo browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane_version.h"
#include "support/test_support.h"
#include "ui/ui_test_server.h"
#include "ui/ui_test_support.h"

namespace {

// What the terminal front end says first when it carries no publisher key.
const std::string kNotChecked = "未設定發行者公鑰：不檢查發行簽章\n";

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(); }

  // "127.0.0.1$port$*DIR*home$module$C001$user$pw$"
  std::string Params(int port, int module = 2) const {
    return "127.0.0.1$" + std::to_string(port) + "$*DIR*" + home_.path() + "$" +
           std::to_string(module) + "$C001$使用者$pw$";
  }
  std::vector<std::string> Env() const {
    return {"QT_QPA_PLATFORM=offscreen", "DISPLAY",
            "WAYLAND_DISPLAY",           "XDG_CACHE_HOME",
            "HOME=" + home_.path(),      "CORVANEBOOT_CONF=" + LauncherConf()};
  }
  // The launcher setting the programs read (none unless a test writes it).
  std::string LauncherConf() const { return home_.File("launcher.conf"); }
  std::string BrowserPath() const {
    return home_.File("CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.exe");
  }
  std::string Recorded(int timeout_ms = 10000) const {
    return WaitForFile(BrowserPath() + ".arg", timeout_ms);
  }

  // Where the data folder lies when the machine has neither the fixed nor
  // the shared one.
  std::string DocumentsDataFolder() const { return home_.File("Documents/CorvaneWeb"); }
  static bool MachineHasADataFolder() {
    return std::filesystem::exists("/opt/CorvaneWeb") ||
           std::filesystem::exists("/var/lib/CorvaneWeb");
  }

  TTestServer server_;
  TTempDir home_;
};

TEST_F(LauncherProcessTest, WindowStartsTheBrowserAndClosesByItself) {
  server_.PublishBrowser(RecordingBrowserScript());
  const TProcessResult run =
      RunProgram(BinPath("corvaneboot"), {Params(server_.port(), 18)}, Env(), 30000);
  ASSERT_FALSE(run.timed_out) << "the window stayed open\n" << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;

  const std::string recorded = Recorded();
  ASSERT_FALSE(recorded.empty()) << "the browser did not run";
  std::map<std::string, std::string> values = DecodeLaunchString(recorded);
  const std::map<std::string, std::string> expected = {
      {"CORVANEBOOT", "TRUE"},
      {"BASE", "127.0.0.1"},
      {"PORT", std::to_string(server_.port())},
      {"LOGINTYPE", "18"},
      {"CM_NO", "C001"},
      {"LOGINID", "使用者"},
      {"LOGINPASW", "pw"},
      {"CORVANEWEBDIR", home_.File("CorvaneBoot/127.0.0.1/CorvaneWeb")},
      {"PARENT_EXENAME", RealPath(BinPath("corvaneboot"))},
      {"PARENT_PARENT_EXENAME", RealPath("/proc/self/exe")},
      {"PROXY_TYPE", "0"},
  };
  EXPECT_EQ(values, expected);
}

TEST_F(LauncherProcessTest, WindowStaysOpenWhenTheServerIsNotAlive) {
  server_.PublishBrowser(RecordingBrowserScript());
  server_.AnswerAlive("NOTOK");
  const TProcessResult run =
      RunProgram(BinPath("corvaneboot"), {Params(server_.port())}, Env(), 4000);
  EXPECT_TRUE(run.timed_out) << "the window closed: " << run.exit_code;
  const TServerCounters counters = server_.server().Counters();
  EXPECT_EQ(counters.requests, 1u) << "the alive check, by itself";
  EXPECT_EQ(counters.file_info_requests, 0u);
  EXPECT_FALSE(PathExists(BrowserPath()));
  if (!MachineHasADataFolder()) {
    // Made at start-up, before the window opened.
    EXPECT_TRUE(std::filesystem::is_directory(DocumentsDataFolder()));
  }
}

// The data folder comes first, even when the parameters are of no use; in
// the documents folder no probe file is written.
TEST_F(LauncherProcessTest, TerminalMakesTheDataFolderAtStartUp) {
  if (MachineHasADataFolder()) GTEST_SKIP() << "this machine has a fixed or shared data folder";
  const TProcessResult run = RunProgram(BinPath("corvaneboot-cli"), {"none"}, Env(), 10000);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  ASSERT_TRUE(std::filesystem::is_directory(DocumentsDataFolder()));
  EXPECT_TRUE(ListFolder(DocumentsDataFolder()).empty());
}

TEST_F(LauncherProcessTest, WindowNamesTheCauseOnStandardErrorAndInTheLog) {
  const struct {
    const char* what;
    std::string published;  // empty: nothing published
    std::string cause;      // the line starts with it
    bool whole;             // the cause is the whole line
  } cases[] = {
      {"nothing published", "", "file not found: _WEBPATH\\CorvanePage\\Nimbara.exe", true},
      {"browser cannot start",
       std::string("\x7f"
                   "ELF broken",
                   11),
       "無法啟動： " + BrowserPath() + ": Exec format error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTestServer server;
    if (!c.published.empty()) server.PublishBrowser(c.published);
    server.Start();
    const std::string log_path = home_.File(".cache/CorvaneBoot/launcher.log");
    std::filesystem::remove(log_path);
    // The window stays open after a failure; the test ends it.
    const TProcessResult run =
        RunProgram(BinPath("corvaneboot"), {Params(server.port())}, Env(), 5000);
    EXPECT_TRUE(run.timed_out);
    const size_t at = run.err.find("corvaneboot: " + c.cause);
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
    EXPECT_EQ(run.err.find(c.cause, at + line.size()), std::string::npos) << "shown once";
    if (c.whole) {
      EXPECT_EQ(line, "corvaneboot: " + c.cause);
    } else {
      EXPECT_GT(line.size(), std::string("corvaneboot: " + c.cause).size() + 1) << "the cause";
    }
    const std::string log = ReadFileBytes(log_path);
    EXPECT_NE(log.find("] start: host 127.0.0.1, port " + std::to_string(server.port())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] failure: " + line.substr(std::string("corvaneboot: ").size())),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("$pw$"), std::string::npos);
  }
}

TEST_F(LauncherProcessTest, WindowHelpAndVersionOpenNoWindow) {
  // No display at all: the answer comes before the window would be needed.
  const std::vector<std::string> no_display = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
  std::vector<std::string> help_env = no_display;
  help_env.push_back("XDG_CACHE_HOME=" + home_.File("cache"));
  const TProcessResult help = RunProgram(BinPath("corvaneboot"), {"--help"}, help_env, 10000);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: corvaneboot [PARAMETER-STRING]\n", 0), 0u) << help.out;
  // The log named where it really is.
  EXPECT_TRUE(help.out.ends_with("\nFailures are also written to " + home_.File("cache") +
                                 "/CorvaneBoot/launcher.log.\n"))
      << help.out;
  EXPECT_NE(help.out.find("Without a display use corvaneboot-cli.\n"), std::string::npos);
  EXPECT_NE(help.out.find("/corvaneboot/launcher.conf when that holds one.\n"), std::string::npos)
      << help.out;
  for (const std::string program : {"corvaneboot", "corvaneboot-cli", "corvaneboot-stamp",
                                    "corvaneboot-sign", "nimbara-demo", "corvane-server"}) {
    for (const std::string option : {"--version", "-V"}) {
      const TProcessResult version = RunProgram(BinPath(program), {option}, no_display, 10000);
      EXPECT_EQ(version.exit_code, 0) << program << " " << option;
      EXPECT_EQ(version.out, VersionText(program)) << option;
    }
  }
  const TProcessResult bogus = RunProgram(BinPath("corvaneboot"), {"--bogus"}, no_display, 10000);
  EXPECT_EQ(bogus.exit_code, 64);
  EXPECT_NE(bogus.err.find("unrecognized option '--bogus'"), std::string::npos) << bogus.err;
}

TEST_F(LauncherProcessTest, WindowWithoutDisplayPointsToTheTerminalFrontEnd) {
  server_.PublishBrowser(RecordingBrowserScript());
  const TProcessResult run =
      RunProgram(BinPath("corvaneboot"), {Params(server_.port())},
                 {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "HOME=" + home_.path()}, 10000);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("corvaneboot-cli"), std::string::npos) << run.err;
  EXPECT_EQ(server_.server().Counters().requests, 0u);
}

TEST_F(LauncherProcessTest, TerminalStartsTheBrowserAndPrintsTheValues) {
  server_.PublishBrowser(RecordingBrowserScript());
  const TProcessResult run =
      RunProgram(BinPath("corvaneboot-cli"), {Params(server_.port(), 1)}, Env(), 30000);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "網站：127.0.0.1\nPort：" + std::to_string(server_.port()) +
                         "\n模組：進銷存管理系統\n公司代號：C001\n");
  EXPECT_NE(run.err.find("Nimbara.exe  資料下載完畢！\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress bar when not a terminal";
  std::map<std::string, std::string> values = DecodeLaunchString(Recorded());
  EXPECT_EQ(values["LOGINTYPE"], "1");
  EXPECT_EQ(values["PARENT_EXENAME"], RealPath(BinPath("corvaneboot-cli")));
  EXPECT_EQ(values["CORVANEWEBDIR"], home_.File("CorvaneBoot/127.0.0.1/CorvaneWeb"));

  // Again: nothing is transferred, the browser starts at once.
  std::filesystem::remove(BrowserPath() + ".arg");
  server_.server().ResetCounters();
  const TProcessResult again =
      RunProgram(BinPath("corvaneboot-cli"), {Params(server_.port(), 1)}, Env(), 30000);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(server_.server().Counters().data_pieces, 0u);
  EXPECT_EQ(again.err, kNotChecked) << "no status text on the unchanged path";
  EXPECT_FALSE(Recorded().empty());
}

TEST_F(LauncherProcessTest, TerminalFailuresEndWithTheirExitStatus) {
  struct TCase {
    const char* what;
    std::string published;  // empty: nothing published
    const char* alive;      // nullptr: the server's own answer
    std::string parameters;
    int exit_code;
    std::string err_start;
    const char* err_contains;  // nullptr: err is err_start alone
    // Refused before the start sequence, so without the "not checked" line.
    bool refused_before_start = false;
    std::string err_end = {};  // how err ends, when it matters
  };
  const int nobody = FreeLoopbackPort();
  const TCase cases[] = {
      {"no usable parameters", RecordingBrowserScript(), nullptr, "none", 2, "網站不存在\n",
       "corvaneboot-cli: every field ends in \"$\"", true},
      {"port with letters", RecordingBrowserScript(), nullptr, "127.0.0.1$80a$1$", 2,
       "網站不存在\n", "corvaneboot-cli: port: expected a number, found '80a'\n", true},
      // The second line is the command call's message.
      {"server unreachable", RecordingBrowserScript(), nullptr, Params(nobody), 2, "網站不存在\n",
       "\n"},
      {"answer other than RESULTOK", RecordingBrowserScript(), "RESULTNO", Params(0), 2,
       "網站不存在\n", "伺服器對 TEST_SERVER_ALIVE 的回答不是 RESULTOK\n"},
      {"download fails", "", nullptr, Params(0), 3, "",
       "file not found: _WEBPATH\\CorvanePage\\Nimbara.exe\n"},
      {"browser cannot start",
       std::string("\x7f"
                   "ELF broken",
                   11),
       nullptr, Params(0), 4, "", "無法啟動： ", false, ": Exec format error\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTestServer server;
    if (!c.published.empty()) server.PublishBrowser(c.published);
    if (c.alive) server.AnswerAlive(c.alive);
    server.Start();
    std::string parameters = c.parameters;
    const std::string zero_port = "$0$";
    if (const size_t at = parameters.find(zero_port); at != std::string::npos)
      parameters.replace(at, zero_port.size(), "$" + std::to_string(server.port()) + "$");

    const TProcessResult run = RunProgram(BinPath("corvaneboot-cli"), {parameters}, Env(), 30000);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    const std::string err_start = (c.refused_before_start ? "" : kNotChecked) + c.err_start;
    EXPECT_EQ(run.err.substr(0, err_start.size()), err_start) << run.err;
    if (c.err_contains) {
      EXPECT_NE(run.err.find(c.err_contains, err_start.size()), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, err_start);
    }
    EXPECT_TRUE(run.err.ends_with(c.err_end)) << run.err;
    EXPECT_EQ(run.out.substr(0, 9), "網站：") << "the values are printed first";
  }
}

// A server's text reaches the terminal and the log as data: no byte of it
// can steer the terminal or start a line of its own; the log is the user's
// alone.
TEST_F(LauncherProcessTest, ServerTextIsShownEscapedAndTheLogIsPrivate) {
  TTestServer server;
  server.AnswerAlive("\x1b[2J\x1b]0;title\x07gone\r\n2026-12-13T00:00:00Z forged \xe2\x80\xae",
                     false);
  server.Start();
  const TProcessResult run =
      RunProgram(BinPath("corvaneboot-cli"), {Params(server.port())}, Env(), 30000);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  const std::string shown =
      "\\x1b[2J\\x1b]0;title\\x07gone\\x0d\\x0a2026-12-13T00:00:00Z forged \\u202e";
  EXPECT_NE(run.err.find(shown), std::string::npos) << run.err;
  for (const char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(run.err.find(c), std::string::npos);

  const std::string folder = home_.File(".cache/CorvaneBoot");
  const std::string log = ReadFileBytes(folder + "/launcher.log");
  EXPECT_NE(log.find("\\x1b[2J\\x1b]0;title\\x07gone"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\n2026-12-13T00:00:00Z forged"), std::string::npos) << "a line of its own";
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/launcher.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Made by an earlier version with the default bits: closed on the next
  // run.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod((folder + "/launcher.log").c_str(), 0644), 0);
  RunProgram(BinPath("corvaneboot-cli"), {Params(server.port())}, Env(), 30000);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/launcher.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LauncherProcessTest, StampedCopiesReachTheStampedServerWithoutArgument) {
  server_.PublishBrowser(RecordingBrowserScript());
  TTempDir copies;
  for (const std::string program : {"corvaneboot-cli", "corvaneboot"}) {
    SCOPED_TRACE(program);
    const std::string copy = copies.File(program + "-stamped");
    const TProcessResult stamp =
        RunProgram(BinPath("corvaneboot-stamp"),
                   {BinPath(program), copy, Params(server_.port(), 0)}, {}, 30000);
    ASSERT_EQ(stamp.exit_code, 0) << stamp.err;
    std::filesystem::remove(BrowserPath() + ".arg");

    const TProcessResult run = RunProgram(copy, {}, Env(), 30000);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::map<std::string, std::string> values = DecodeLaunchString(Recorded());
    EXPECT_EQ(values["PORT"], std::to_string(server_.port()));
    EXPECT_EQ(values["LOGINTYPE"], "0");
    EXPECT_EQ(values["PARENT_EXENAME"], RealPath(copy));
  }
}

// Where the parameter string comes from, first to last: the argument, the
// stamped blocks, the launcher setting, the blocks as built.
TEST_F(LauncherProcessTest, LauncherSettingServesUnstampedProgramsWithoutArgument) {
  server_.PublishBrowser(RecordingBrowserScript());
  const std::string port = std::to_string(server_.port());
  WriteFileBytes(LauncherConf(), "# the company's server\n" + Params(server_.port(), 5) + "\n");
  auto run_module = [&](const std::string& program, const std::vector<std::string>& args) {
    std::filesystem::remove(BrowserPath() + ".arg");
    const TProcessResult run = RunProgram(program, args, Env(), 30000);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return DecodeLaunchString(Recorded())["LOGINTYPE"];
  };
  // The menu entry's case: no argument, never stamped.
  EXPECT_EQ(run_module(BinPath("corvaneboot"), {}), "5");
  EXPECT_EQ(run_module(BinPath("corvaneboot-cli"), {}), "5");
  EXPECT_EQ(run_module(BinPath("corvaneboot-cli"), {Params(server_.port(), 7)}), "7");

  TTempDir copies;
  const std::string stamped = copies.File("corvaneboot-cli-stamped");
  ASSERT_EQ(RunProgram(BinPath("corvaneboot-stamp"),
                       {BinPath("corvaneboot-cli"), stamped, Params(server_.port(), 9)}, {}, 30000)
                .exit_code,
            0);
  EXPECT_EQ(run_module(stamped, {}), "9");

  // An unusable string there is refused as an argument would be, naming
  // the file, before anything is asked.
  WriteFileBytes(LauncherConf(), "127.0.0.1:" + port + "$\n");
  const uint64_t requests = server_.server().Counters().requests;
  const TProcessResult refused = RunProgram(BinPath("corvaneboot-cli"), {}, Env(), 30000);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(
      refused.err,
      std::string(
          "網站不存在\ncorvaneboot-cli: port: expected a number ending in \"$\", found '' (in a "
          "shell, put the string in single quotes) (the string in ") +
          LauncherConf() + ")\n");
  EXPECT_EQ(server_.server().Counters().requests, requests);
  // The stamped copy does not read it.
  EXPECT_EQ(run_module(stamped, {}), "9");

  // Only comments: the blocks as built.
  WriteFileBytes(LauncherConf(), "# 127.0.0.1$" + port + "$5$\n");
  const TProcessResult built_in = RunProgram(BinPath("corvaneboot-cli"), {"--check"}, Env(), 30000);
  EXPECT_NE(built_in.out.find("\nPort：80\n模組："), std::string::npos) << built_in.out;
}

// The publisher's whole path with the real tools: keygen, sign, stamp the
// key into a copy of the terminal front end; that copy starts what was
// signed and refuses (exit status 5) what was not.
TEST_F(LauncherProcessTest, StampedPublisherKeyChecksEveryPublication) {
  TTempDir work;
  const TProcessResult keygen =
      RunProgram(BinPath("corvaneboot-sign"), {"keygen", work.File("publisher.pem")}, {}, 30000);
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  ASSERT_EQ(keygen.out.size(), 45u) << keygen.out;
  const std::string key_text = keygen.out.substr(0, 44);

  const std::string published = server_.root() + "/_WEBPATH/CorvanePage/Nimbara.exe";
  server_.PublishBrowser(RecordingBrowserScript());
  const TProcessResult sign = RunProgram(
      BinPath("corvaneboot-sign"), {"sign", work.File("publisher.pem"), published}, {}, 30000);
  ASSERT_EQ(sign.exit_code, 0) << sign.err;

  const std::string cli = work.File("corvaneboot-cli");
  const TProcessResult stamp =
      RunProgram(BinPath("corvaneboot-stamp"),
                 {"--publisher-key", key_text, BinPath("corvaneboot-cli"), cli}, {}, 30000);
  ASSERT_EQ(stamp.exit_code, 0) << stamp.err;

  const TProcessResult run = RunProgram(cli, {Params(server_.port())}, Env(), 30000);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("未設定發行者公鑰"), std::string::npos) << run.err;
  EXPECT_FALSE(Recorded().empty());
  std::filesystem::remove(BrowserPath() + ".arg");

  // A script of the same size put in the browser's place with its times
  // copied (touch -r): not started; the signed browser is fetched again,
  // checked and started.
  std::string copied = "#!/bin/sh\necho forged > '" + work.File("forged") + "'\n";
  copied.resize(RecordingBrowserScript().size(), '#');
  WriteFileBytes(BrowserPath() + ".new", copied);
  struct stat times;
  ASSERT_EQ(stat(BrowserPath().c_str(), &times), 0);
  const struct timespec copied_times[2] = {times.st_atim, times.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (BrowserPath() + ".new").c_str(), copied_times, 0), 0);
  ASSERT_EQ(rename((BrowserPath() + ".new").c_str(), BrowserPath().c_str()), 0);
  // The folder open to all: with the key nothing to warn about.
  const std::string folder = home_.File("CorvaneBoot/127.0.0.1/CorvaneWeb");
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const TProcessResult mended = RunProgram(cli, {Params(server_.port())}, Env(), 30000);
  EXPECT_EQ(mended.exit_code, 0) << mended.err;
  EXPECT_FALSE(Recorded().empty());
  EXPECT_FALSE(PathExists(work.File("forged"))) << "the copy ran";
  EXPECT_EQ(ReadFileBytes(BrowserPath()), RecordingBrowserScript());
  EXPECT_EQ(mended.err.find("警告"), std::string::npos) << mended.err;
  std::filesystem::remove(BrowserPath() + ".arg");

  // Changed on the server after signing: refused before it replaces the
  // browser, which is neither replaced nor started.
  WriteFileBytes(published, RecordingBrowserScript() + "echo changed\n");
  const TProcessResult forged = RunProgram(cli, {Params(server_.port())}, Env(), 30000);
  EXPECT_EQ(forged.exit_code, 5) << forged.err;
  EXPECT_NE(forged.err.find("發行簽章檢查失敗：檔案大小與簽章不符： "), std::string::npos)
      << forged.err;
  EXPECT_EQ(ReadFileBytes(BrowserPath()), RecordingBrowserScript());
  EXPECT_FALSE(PathExists(BrowserPath().substr(0, BrowserPath().size() - 4) + ".download"));
  EXPECT_TRUE(Recorded(1000).empty()) << "the refused browser ran";

  // The window with the same key: it refuses too and stays open (its status
  // line names the failure, as the start sequence tests show).
  const std::string window = work.File("corvaneboot");
  ASSERT_EQ(RunProgram(BinPath("corvaneboot-stamp"),
                       {"--publisher-key", key_text, BinPath("corvaneboot"), window}, {}, 30000)
                .exit_code,
            0);
  const TProcessResult refused = RunProgram(window, {Params(server_.port())}, Env(), 4000);
  EXPECT_TRUE(refused.timed_out) << "the window closed: " << refused.exit_code << refused.err;
  EXPECT_EQ(ReadFileBytes(BrowserPath()), RecordingBrowserScript());
  EXPECT_TRUE(Recorded(500).empty()) << "the refused browser ran";

  // The same program without a key: not checked, and it says so.
  const TProcessResult unchecked =
      RunProgram(BinPath("corvaneboot-cli"), {Params(server_.port())}, Env(), 30000);
  EXPECT_EQ(unchecked.exit_code, 0) << unchecked.err;
  EXPECT_EQ(unchecked.err.rfind(kNotChecked, 0), 0u) << unchecked.err;

  // Without a key, the browser folder others may write is named on the
  // terminal and in the log.
  const std::string warning =
      "警告：其他使用者可以更換這個資料夾裡的瀏覽器： " + folder + ": others may write it";
  EXPECT_NE(unchecked.err.find(warning + "\n"), std::string::npos) << unchecked.err;
  EXPECT_NE(
      ReadFileBytes(home_.File(".cache/CorvaneBoot/launcher.log")).find("warning: " + warning),
      std::string::npos);
}

TEST_F(LauncherProcessTest, TerminalWithEmptyBlocksShowsTheShortStringThreeTimes) {
  TTempDir copies;
  const std::string copy = copies.File("corvaneboot-cli-empty");
  ASSERT_EQ(RunProgram(BinPath("corvaneboot-stamp"),
                       {"--force", BinPath("corvaneboot-cli"), copy, ""}, {}, 30000)
                .exit_code,
            0);
  const TProcessResult run = RunProgram(copy, {}, Env(), 30000);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err,
            "mPARA_STR:\nmPARA_STR:\nmPARA_STR:\n網站不存在\ncorvaneboot-cli: the parameter string "
            "is empty; it is written host$port$module$company$login id$password$ (the string "
            "embedded in this program: give one as the argument, or stamp the program again "
            "with corvaneboot-stamp)\n");
  EXPECT_EQ(run.out, "網站：\nPort：0\n模組：會計總帳系統\n公司代號：\n");
  EXPECT_EQ(server_.server().Counters().requests, 0u);
}

TEST_F(LauncherProcessTest, DemoBrowserPrintsTheDecodedValues) {
  // BASE=127.0.0.1, PORT=80, LOGINTYPE=-1, LOGINID=使用者, the rest empty.
  const std::string launch =
      "CORVANEBOOT=TRUE,BASE=MTI3LjAuMC4x,PORT=ODA=,LOGINTYPE=LTE=,CM_NO=,"
      "LOGINID=5L2/55So6ICF,LOGINPASW=,CORVANEWEBDIR=,PARENT_EXENAME=,"
      "PARENT_PARENT_EXENAME=,PROXY_TYPE=MA==";
  const TProcessResult run = RunProgram(BinPath("nimbara-demo"), {launch},
                                        {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}, 10000);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "CORVANEBOOT=TRUE\nBASE=127.0.0.1\nPORT=80\nLOGINTYPE=-1\nCM_NO=\nLOGINID=使用者\n"
            "LOGINPASW=\nCORVANEWEBDIR=\nPARENT_EXENAME=\nPARENT_PARENT_EXENAME=\nPROXY_TYPE=0\n");

  const TProcessResult bad = RunProgram(BinPath("nimbara-demo"), {"CORVANEBOOT=TRUE"},
                                        {"DISPLAY", "WAYLAND_DISPLAY"}, 10000);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
}

}  // namespace
