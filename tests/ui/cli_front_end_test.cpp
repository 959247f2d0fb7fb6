// corvaneboot-cli's options and failures: the option parser as a table,
// then the program as a process against a reference server on 127.0.0.1:
// each option and each refused input with its exit status, --check,
// --no-start, --quiet, Ctrl-C, and the log file.
#include "ui/cli_front_end.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_fd.h"
#include "corvane_version.h"
#include "support/test_support.h"
#include "ui/ui_test_server.h"
#include "ui/ui_test_support.h"

namespace {

// help, version, check, no_start, quiet, parameter.
TCliOptions Want(bool help, bool version, bool check, bool no_start, bool quiet,
                 const std::string& parameter = "") {
  // The table passes 0 and 1, which convert to bool here; parameter defaults to empty so most rows
  // can leave it out.
  TCliOptions options;
  options.help = help;
  options.version = version;
  options.check = check;
  options.no_start = no_start;
  options.quiet = quiet;
  options.parameter = parameter;
  return options;
}

// Each row lists the arguments, whether parsing must succeed, and either the expected options or a
// fragment the error must contain. "--" ends option parsing, so a following "--check" becomes the
// parameter. A lone "-" is taken as a parameter. Bundled "-qV" sets both flags, and "-qx" fails on
// its second letter.
TEST(ParseCliArgumentsTest, Table) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    // Compared only when ok is true; rows that must fail are judged by error_part instead.
    TCliOptions want;  // when ok
    const char* error_part;
  } cases[] = {
      {{}, true, Want(0, 0, 0, 0, 0), ""},
      {{"h$1$"}, true, Want(0, 0, 0, 0, 0, "h$1$"), ""},
      {{"--help"}, true, Want(1, 0, 0, 0, 0), ""},
      {{"-h"}, true, Want(1, 0, 0, 0, 0), ""},
      {{"--version"}, true, Want(0, 1, 0, 0, 0), ""},
      {{"-V"}, true, Want(0, 1, 0, 0, 0), ""},
      {{"--check", "h$1$"}, true, Want(0, 0, 1, 0, 0, "h$1$"), ""},
      {{"h$1$", "--no-start", "--quiet"}, true, Want(0, 0, 0, 1, 1, "h$1$"), ""},
      {{"-qV"}, true, Want(0, 1, 0, 0, 1), ""},
      {{"--", "--check"}, true, Want(0, 0, 0, 0, 0, "--check"), ""},
      {{"-"}, true, Want(0, 0, 0, 0, 0, "-"), ""},
      {{"--chek"}, false, Want(0, 0, 0, 0, 0), "unrecognized option '--chek'"},
      {{"--help=x"}, false, Want(0, 0, 0, 0, 0), "unrecognized option '--help=x'"},
      {{"-x"}, false, Want(0, 0, 0, 0, 0), "invalid option -- 'x'"},
      {{"-qx"}, false, Want(0, 0, 0, 0, 0), "invalid option -- 'x'"},
      {{"a$1$", "b$2$"},
       false,
       Want(0, 0, 0, 0, 0),
       "one parameter string at most, found a second one: 'b$2$'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The arguments are joined only to label the trace, so a failed expectation names the row it
    // came from.
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    TCliOptions options;
    // The parameter is preset so that rows that must fail can prove a refused command line leaves
    // it as it was.
    options.parameter = "untouched";
    std::string error;
    // ASSERT stops the test at the first row whose success flag differs, and shows the parser's
    // message.
    ASSERT_EQ(ParseCliArguments(c.args, options, error), c.ok) << error;
    if (!c.ok) {
      // error_part only has to appear as a substring, so the parser may put other text around it.
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
      EXPECT_EQ(options.parameter, "untouched");
      continue;
    }
    EXPECT_EQ(options.help, c.want.help);
    EXPECT_EQ(options.version, c.want.version);
    EXPECT_EQ(options.check, c.want.check);
    EXPECT_EQ(options.no_start, c.want.no_start);
    EXPECT_EQ(options.quiet, c.want.quiet);
    EXPECT_EQ(options.parameter, c.want.parameter);
  }
}

// The built corvaneboot-cli runs as a child process with HOME set to a fresh temporary directory,
// so the download, the cache and the log all land under home_ and go away with it.
class CliProcessTest : public ::testing::Test {
 protected:
  std::string Params(int port, const std::string& password = "pw") const {
    return "127.0.0.1$" + std::to_string(port) + "$*DIR*" + home_.path() + "$1$C001$user$" +
           password + "$";
  }
  std::vector<std::string> Env() const {
    // HOME is set to the temporary directory, so every path below resolves under home_.
    return {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CACHE_HOME", "HOME=" + home_.path()};
  }
  std::string BrowserPath() const {
    // The program is expected to place the browser here, in a directory named after the host.
    return home_.File("CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.exe");
  }
  // The launcher log, read back as raw bytes from the cache directory under home_.
  std::string Log() const { return ReadFileBytes(home_.File(".cache/CorvaneBoot/launcher.log")); }
  TProcessResult Cli(const std::vector<std::string>& args) const {
    // Each run gets a 30000 ms limit.
    return RunProgram(BinPath("corvaneboot-cli"), args, Env(), 30000);
  }

  TTempDir home_;
};

TEST_F(CliProcessTest, HelpNamesTheLog) {
  const TProcessResult run = Cli({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  // The help text must give the log's full path under the temporary HOME, as a whole sentence on
  // its own line.
  EXPECT_NE(run.out.find("\nEach run and its failures are logged in " +
                         home_.File(".cache/CorvaneBoot/launcher.log") + ".\n"),
            std::string::npos)
      << run.out;
}

TEST_F(CliProcessTest, OptionsAndRefusedInputsWithTheirExitStatus) {
  TTestServer server;
  // The server publishes a browser, yet every row here must be answered or refused without a
  // request; the checks after the loop prove that.
  server.PublishBrowser(RecordingBrowserScript());
  server.Start();
  const std::string port = std::to_string(server.port());
  // out_start is matched as a prefix of standard output and err_contains as a substring of
  // standard error. An empty err_contains requires standard error to be empty. Help and version
  // exit 0, unknown options exit 64, and parameter strings that cannot work exit 2. With "-V", a
  // parameter is given but only the version is printed.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;
    std::string err_contains;
  } cases[] = {
      {{"--help"}, 0, "usage: corvaneboot-cli [OPTION]... [PARAMETER-STRING]\n", ""},
      {{"-h"}, 0, "usage: corvaneboot-cli", ""},
      {{"--version"}, 0, VersionText("corvaneboot-cli"), ""},
      {{"-V", Params(server.port())}, 0, VersionText("corvaneboot-cli"), ""},
      {{"--bogus"}, 64, "", "corvaneboot-cli: unrecognized option '--bogus'\nusage: "},
      {{"-x", Params(server.port())}, 64, "", "invalid option -- 'x'"},
      {{Params(server.port()), Params(server.port())}, 64, "", "one parameter string at most"},
      // What a parameter string that cannot work gets: the field, what was
      // expected, what was found.
      {{"127.0.0.1:" + port}, 2, "網站：\n", "host:port is written host$port$, found '127.0.0.1:"},
      {{"127.0.0.1$" + port + ":$1$"},
       2,
       "網站：127.0.0.1\nPort：0\n",
       "網站不存在\ncorvaneboot-cli: port: expected a number, found '" + port + ":'\n"},
      {{"127.0.0.1$0$1$"}, 2, "網站：", "port: expected a number from 1 to 65535, found '0'"},
      {{"127.0.0.1$70000$1$"}, 2, "網站：", "port: expected a number from 1 to 65535"},
      {{"127.0.0.1$" + port}, 2, "網站：", "port: expected a number ending in \"$\", found '"},
      {{"$" + port + "$1$"}, 2, "網站：", "host: expected a name or address, found ''"},
      {{"a/b$" + port + "$1$"}, 2, "網站：", "host: expected a name or address without '/'"},
      // host:port in the host field, the port field missing: the later fields
      // slid one place.
      {{"127.0.0.1:" + port + "$1$C001$$$"},
       2,
       "網站：",
       "host: expected a name or address without ':' (the port is the next field, here '1'), "
       "found '127.0.0.1:" +
           port + "'"},
      // An unquoted string in a shell loses its "$" fields.
      {{"127.0.0.1080"}, 2, "網站：", "every field ends in \"$\""},
  };
  for (const auto& c : cases) {
    // Only the first argument labels the trace, which is enough to tell the rows apart.
    SCOPED_TRACE(c.args.front());
    const TProcessResult run = Cli(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    // Comparing a prefix of out_start's length means an empty out_start accepts any output.
    EXPECT_EQ(run.out.substr(0, c.out_start.size()), c.out_start) << run.out;
    if (c.err_contains.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err_contains), std::string::npos) << run.err;
    }
  }
  // Zero requests show that option and parameter errors are reported before any connection is
  // made.
  EXPECT_EQ(server.server().Counters().requests, 0u) << "none of these asks the server";
  EXPECT_FALSE(PathExists(BrowserPath()));
}

// The runs depend on one another: each one starts from the files the previous run left under
// home_.
TEST_F(CliProcessTest, CheckSaysWhetherAnUpdateIsDue) {
  TTestServer server;
  server.PublishBrowser(RecordingBrowserScript());
  server.Start();

  // Nothing is downloaded yet, so --check exits 10, prints the browser path and fetches no data
  // pieces.
  const TProcessResult due = Cli({"--check", Params(server.port())});
  EXPECT_EQ(due.exit_code, 10) << due.err;
  EXPECT_NE(due.out.find("update due: " + BrowserPath() + "\n"), std::string::npos) << due.out;
  EXPECT_FALSE(PathExists(BrowserPath())) << "--check downloads nothing";
  EXPECT_EQ(server.server().Counters().data_pieces, 0u);

  // --no-start brings it up to date without starting it.
  const TProcessResult ready = Cli({"--no-start", Params(server.port())});
  // --no-start exits 0 and leaves exactly the published bytes at the browser path.
  EXPECT_EQ(ready.exit_code, 0) << ready.err;
  EXPECT_NE(ready.err.find("up to date, not started: " + BrowserPath()), std::string::npos)
      << ready.err;
  EXPECT_EQ(ReadFileBytes(BrowserPath()), RecordingBrowserScript());
  // If no .arg file appears beside the browser within 300 ms, the browser is taken as not started.
  EXPECT_EQ(WaitForFile(BrowserPath() + ".arg", 300), "") << "not started";

  // Options may follow the parameter. With the browser current, --check exits 0, and --quiet
  // leaves both streams empty.
  const TProcessResult current = Cli({Params(server.port()), "--check", "--quiet"});
  EXPECT_EQ(current.exit_code, 0) << current.err;
  EXPECT_EQ(current.out, "");
  EXPECT_EQ(current.err, "");

  // A newer publication makes an update due again.
  server.PublishBrowser(RecordingBrowserScript() + "# newer\n");
  // Appending a line changes the published content, so the local copy is out of date again and
  // --check returns 10.
  EXPECT_EQ(Cli({"--check", Params(server.port())}).exit_code, 10);

  const int nobody = FreeLoopbackPort();
  // FreeLoopbackPort gives a port nobody listens on, so the server check fails with exit 2.
  const TProcessResult dead = Cli({"--check", Params(nobody)});
  EXPECT_EQ(dead.exit_code, 2);
  // rfind with start position 0 returns 0 only when standard error begins with the fixed first
  // line.
  EXPECT_EQ(dead.err.rfind("網站不存在\n", 0), 0u) << dead.err;
  // The +1 requires at least two bytes after that first line, so a cause must follow it.
  EXPECT_GT(dead.err.size(), std::string("網站不存在\n").size() + 1) << "and the cause";

  TTestServer empty;
  empty.Start();
  // A server that publishes nothing gives exit 3, and the error names the file it could not get.
  const TProcessResult nothing = Cli({"--check", Params(empty.port())});
  EXPECT_EQ(nothing.exit_code, 3);
  EXPECT_NE(nothing.err.find("錯誤訊息："), std::string::npos) << nothing.err;
  EXPECT_NE(nothing.err.find("Nimbara.exe"), std::string::npos) << "names what " << nothing.err;
}

TEST_F(CliProcessTest, QuietPrintsOnlyFailures) {
  TTestServer server;
  // 3 << 20 appends 3145728 bytes after "exit 0", which makes the download large.
  server.PublishBrowser(RecordingBrowserScript() + "exit 0\n" + ExecutableLikeBytes(3 << 20));
  server.Start();
  const TProcessResult run = Cli({"-q", Params(server.port())});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Up to 10 s is allowed for the .arg file to appear, showing that --quiet still starts the
  // browser.
  EXPECT_FALSE(WaitForFile(BrowserPath() + ".arg", 10000).empty());

  TTestServer alive_not_ok;
  // An alive answer of RESULTNO fails with exit 2. Under --quiet this failure is still printed:
  // exactly two lines on standard error and nothing on standard output.
  alive_not_ok.AnswerAlive("RESULTNO");
  alive_not_ok.Start();
  const TProcessResult failed = Cli({"--quiet", Params(alive_not_ok.port())});
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "網站不存在\n伺服器對 TEST_SERVER_ALIVE 的回答不是 RESULTOK\n");
}

TEST_F(CliProcessTest, PlainProgressLinesAndTheSummaryWithoutTerminal) {
  TTestServer server;
  const std::string browser = RecordingBrowserScript() + "exit 0\n" + ExecutableLikeBytes(5 << 20);
  server.PublishBrowser(browser);
  server.Start();
  const TProcessResult run = Cli({Params(server.port())});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Without a terminal there must be no '\r', so progress goes out as separate lines rather than
  // being redrawn.
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  // 5 << 20 bytes is shown as "5.0 MiB of 5.0 MiB" once progress reaches 100%.
  EXPECT_NE(run.err.find("100%  5.0 MiB of 5.0 MiB  "), std::string::npos) << run.err;
  // 5 MiB and the script: 11 pieces, none of them here before.
  EXPECT_NE(
      run.err.find("Nimbara.exe  資料下載完畢！\n5.0 MiB, 11 pieces: 0 confirmed, 11 fetched, "),
      std::string::npos)
      << run.err;
}

TEST_F(CliProcessTest, OnATerminalOneLineRedrawnWithinItsWidth) {
  TTestServer server;
  server.PublishBrowser(RecordingBrowserScript() + "exit 0\n" + ExecutableLikeBytes(4 << 20));
  // SlowPieces(150) slows delivery so the line is drawn several times during the download.
  server.SlowPieces(150);
  server.Start();
  for (const int columns : {40, 120}) {
    SCOPED_TRACE(columns);
    // The download is cleared before each width, so the 120-column run also fetches every piece;
    // otherwise its "0 confirmed, 9 fetched" summary could not match.
    std::filesystem::remove_all(home_.File("CorvaneBoot"));
    const TProcessResult run = RunProgramInTerminal(
        BinPath("corvaneboot-cli"), {"--no-start", Params(server.port())}, Env(), columns, 30000);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // The terminal turns "\n" into "\r\n"; what stands between two
    // returns is one drawing of the line (or a text line).
    std::vector<std::string> drawn;
    size_t begin = 0;
    // The output is split at each '\r', skipping a '\n' that follows directly, so "a\r\nb\rc"
    // yields "a" and "b". Text after the last '\r' is not collected.
    for (size_t at = run.out.find('\r'); at != std::string::npos; at = run.out.find('\r', begin)) {
      drawn.push_back(run.out.substr(begin, at - begin));
      begin = at + 1;
      if (begin < run.out.size() && run.out[begin] == '\n') ++begin;
    }
    size_t progress = 0;
    for (const std::string& text : drawn) {
      // Only pieces holding both "% " and "MiB" count as progress drawings; other pieces are text
      // lines.
      if (text.find("% ") == std::string::npos || text.find("MiB") == std::string::npos) continue;
      ++progress;
      // Trailing spaces are trimmed first, so only the visible text must be narrower than the
      // terminal.
      const std::string line = text.substr(0, text.find_last_not_of(' ') + 1);
      EXPECT_LT(line.size(), static_cast<size_t>(columns)) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    // At least five drawings are needed to show the line was redrawn while the pieces arrived.
    EXPECT_GE(progress, 5u) << "redrawn in place while the pieces come\n" << run.out;
    // 4 << 20 bytes plus the script makes 9 pieces, against 11 for the 5 MiB download above.
    EXPECT_NE(run.out.find("4.0 MiB, 9 pieces: 0 confirmed, 9 fetched, "), std::string::npos)
        << run.out;
    if (columns == 120) {
      // The "% [" bar is required only at 120 columns; at 40 it may be left out.
      EXPECT_NE(run.out.find("% ["), std::string::npos) << "a bar where there is room";
    }
  }
}

TEST_F(CliProcessTest, FirstCtrlCStopsTheDownloadAndExits130) {
  TTestServer server;
  server.PublishBrowser(RecordingBrowserScript() + "exit 0\n" + ExecutableLikeBytes(8 << 20));
  // 8 MiB slowed by SlowPieces(100) keeps the download running long enough to be interrupted
  // partway.
  server.SlowPieces(100);
  server.Start();
  const std::string work_file = home_.File("CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.download");
  const TProcessResult run =
      RunProgram(BinPath("corvaneboot-cli"), {Params(server.port())}, Env(), 30000,
                 [&] { return server.server().Counters().data_pieces >= 2; });
  // Exit 130 is expected from the first Ctrl-C.
  EXPECT_EQ(run.exit_code, 130) << run.err;
  EXPECT_NE(run.err.find("corvaneboot-cli: stopped by Ctrl-C; nothing was started"),
            std::string::npos)
      << run.err;
  // The work file beside the browser path must survive the interrupt, while the browser itself
  // must not appear.
  EXPECT_TRUE(PathExists(work_file)) << "kept, so the next run goes on from there";
  EXPECT_FALSE(PathExists(BrowserPath()));
  // The interrupt is also written to the log, not only to standard error.
  EXPECT_NE(Log().find("stopped by Ctrl-C"), std::string::npos) << Log();
}

// A server that takes the connection (the kernel completes it in the listen
// queue) and never answers: the server check would wait for its time limit
// (180 s an attempt). The first Ctrl-C must end the program long before the
// 30 s this test allows; the time it took is recorded with the result.
TEST_F(CliProcessTest, FirstCtrlCStopsAWaitForASilentServer) {
  // The socket listens but never calls accept, so connections wait in the kernel's queue and get
  // no reply.
  TScopedFd listener(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener.Valid());
  // Binding to port 0 lets the kernel choose, and getsockname reads back the port it picked.
  sockaddr_in address = LoopbackAddress(0);
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener.Get(), 8), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  std::chrono::steady_clock::time_point signalled;
  const TProcessResult run =
      RunProgram(BinPath("corvaneboot-cli"), {Params(port)}, Env(), 30000, [&] {
        // poll with a zero timeout only checks the queue, so the predicate never blocks
        // RunProgram.
        pollfd waiting{listener.Get(), POLLIN, 0};
        if (poll(&waiting, 1, 0) != 1) return false;  // no connection queued yet
        // The time is stamped once a connection is queued, meaning the program is waiting in its
        // server check.
        signalled = std::chrono::steady_clock::now();
        return true;
      });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled);
  RecordProperty("ms_from_signal_to_exit", static_cast<int>(took.count()));
  // timed_out means the 30000 ms limit ran out before the program ended.
  ASSERT_FALSE(run.timed_out) << "still waiting for the silent server 30 s later";
  EXPECT_EQ(run.exit_code, 130) << run.err;
  EXPECT_NE(run.err.find("corvaneboot-cli: stopped by Ctrl-C; nothing was started"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(PathExists(BrowserPath()));
}

TEST_F(CliProcessTest, LogNamesEveryFailureAndNeverThePassword) {
  const std::string password = "s3cr3t-pw";
  TTestServer empty;  // nothing published
  empty.Start();
  // Three failing runs all append to the same log: an empty server (exit 3), a dead port and a
  // port that is not a number (both exit 2).
  const TProcessResult failed = Cli({Params(empty.port(), password)});
  EXPECT_EQ(failed.exit_code, 3);
  // The cause, as the last line on standard error, once.
  ASSERT_FALSE(failed.err.empty());
  // Searching backward from size()-2 skips the final newline, so last_line is where the last line
  // begins. With no earlier newline, rfind returns npos and the +1 wraps to 0.
  const size_t last_line = failed.err.rfind('\n', failed.err.size() - 2) + 1;
  const std::string stderr_cause = failed.err.substr(last_line);
  EXPECT_NE(stderr_cause.find("Nimbara.exe"), std::string::npos) << failed.err;
  // The first occurrence must be the last line itself, so the cause is not printed twice.
  EXPECT_EQ(failed.err.find(stderr_cause), last_line) << "shown once: " << failed.err;

  const int nobody = FreeLoopbackPort();
  EXPECT_EQ(Cli({Params(nobody, password)}).exit_code, 2);
  EXPECT_EQ(Cli({"127.0.0.1$x$1$C$u$" + password + "$"}).exit_code, 2);

  const std::string log = Log();
  // The same cause as on standard error, one line each, with the start
  // before them.
  EXPECT_NE(log.find("] start: host 127.0.0.1, port " + std::to_string(empty.port())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] failure: " + stderr_cause), std::string::npos) << log;
  // The dead-port failure is logged on one line: the fixed first line of standard error, then ":
  // ", then its cause.
  EXPECT_NE(log.find("] failure: 網站不存在: "), std::string::npos) << log;
  EXPECT_NE(log.find("port: expected a number, found 'x'"), std::string::npos) << log;
  // The password was in every parameter string, but must appear nowhere in the log.
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  // The three runs together must leave exactly six lines in the log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
}

}  // namespace
