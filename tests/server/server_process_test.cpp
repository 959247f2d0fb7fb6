// The corvane-server program as a process: options, a port in use, and a
// clean stop on SIGTERM and SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "server_test_client.h"
#include "support/test_support.h"

namespace {

// Path of the built server binary, taken from a build-directory macro, so these tests run the real
// program as a separate process.
const std::string kServer = std::string(CORVANE_BIN_DIR) + "/corvane-server";

// A started child: its pid, and the files its standard output and error go to, which are read back
// after it ends.
struct TProcess {
  pid_t pid = -1;
  std::string out_path, err_path;
};

TProcess Spawn(const std::vector<std::string>& args, const TTempDir& dir,
               const std::string& tmpdir = std::string()) {
  TProcess p;
  p.out_path = dir.File("stdout.txt");
  p.err_path = dir.File("stderr.txt");
  p.pid = fork();
  if (p.pid == 0) {
    const int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After dup2 the server writes to the files through descriptors 1 and 2.
    dup2(out, 1);
    dup2(err, 2);
    if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kServer.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kServer.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers the child inherited, and
    // WaitExit then sees 127.
    _exit(127);
  }
  return p;
}

// Waits for the process to end (up to 20 s, then kills it); its exit code,
// or -1 when it did not end by itself or ended by a signal.
int WaitExit(pid_t pid) {
  // Polling with WNOHANG every 10 ms for 2000 rounds gives the 20-second limit while still
  // allowing a hung process to be killed.
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The blocking waitpid after SIGKILL reaps the child so that no zombie is left.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// --help exits 0; rfind with position 0 checks that the usage text is a prefix of standard output.
TEST(ServerProcessTest, HelpAndBadOptions) {
  TTempDir dir;
  TProcess help = Spawn({"--help"}, dir);
  EXPECT_EQ(WaitExit(help.pid), 0);
  EXPECT_EQ(ReadFileBytes(help.out_path).rfind("Usage: corvane-server --root DIR", 0), 0u);

  TProcess bad = Spawn({"--root", dir.path(), "--bogus"}, dir);
  // An unknown option is a usage error, status 2, with a pointer to --help.
  EXPECT_EQ(WaitExit(bad.pid), 2);
  EXPECT_EQ(ReadFileBytes(bad.err_path),
            "corvane-server: unknown option: --bogus\n(see corvane-server --help)\n");

  TProcess no_root = Spawn({"--root", dir.File("none"), "--listen", "127.0.0.1:0"}, dir);
  // A missing served folder is a start failure, status 1, with no --help hint.
  EXPECT_EQ(WaitExit(no_root.pid), 1);
  EXPECT_EQ(ReadFileBytes(no_root.err_path),
            "corvane-server: served folder does not exist: " + dir.File("none") + "\n");
}

TEST(ServerProcessTest, PortInUseGivesAClearMessageAndNonZeroExit) {
  TTempDir dir;
  // Binding port 0 lets the system pick a free port. The socket keeps listening until the close at
  // the end, so the server's own bind fails.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = LoopbackAddress(0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t length = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  const int port = ntohs(addr.sin_port);

  TProcess p = Spawn({"--root", dir.path(), "--listen", "127.0.0.1:" + std::to_string(port)}, dir);
  // Unlike --check-config, where a busy address is only a note, a real start on it fails with
  // status 1 and the system error text.
  EXPECT_EQ(WaitExit(p.pid), 1);
  EXPECT_EQ(ReadFileBytes(p.err_path), "corvane-server: cannot listen on 127.0.0.1:" +
                                           std::to_string(port) + ": Address already in use\n");
  close(fd);
}

TEST(ServerProcessTest, StopSignalsEndItCleanlyAndRemoveItsUploadFolder) {
  // Each signal gets its own folders and port, so nothing left by one run can satisfy the next
  // run's checks.
  for (const int signal_number : {SIGTERM, SIGINT, SIGQUIT}) {
    TTempDir dir;
    TTempDir tmp;
    const int port = FreeLoopbackPort();
    TProcess p = Spawn({"--root", dir.path(), "--listen", "127.0.0.1:" + std::to_string(port)}, dir,
                       tmp.path());
    ASSERT_TRUE(WaitListening(port));
    const TFramedAnswer alive = Call(port, "TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn"});
    EXPECT_EQ(alive.payload, "RESULTOK");
    // Asking for a stream id makes the server create its private upload folder under TMPDIR, so
    // tmp holds exactly one entry before the signal.
    const TFramedAnswer id = Call(port, "GET_SERVER_STREAM_ID", {"LOGINKEY:pelkwarn"});
    EXPECT_TRUE(id.ok);
    EXPECT_EQ(ListFolder(tmp.path()).size(), 1u);  // the private upload folder

    ASSERT_EQ(kill(p.pid, signal_number), 0);
    // A stop signal must end the process on its own with status 0; WaitExit returns -1 for a kill
    // or a timeout.
    EXPECT_EQ(WaitExit(p.pid), 0) << signal_number;
    const std::string log = ReadFileBytes(p.err_path);
    // Request log lines carry the command, the result and a byte count: 8 for the alive answer and
    // 32 for the stream id.
    EXPECT_NE(log.find(" TEST_SERVER_ALIVE ok 8 "), std::string::npos) << log;
    EXPECT_NE(log.find(" GET_SERVER_STREAM_ID ok 32 "), std::string::npos) << log;
    const std::string stopping = signal_number == SIGTERM  ? "stopping on SIGTERM"
                                 : signal_number == SIGINT ? "stopping on SIGINT"
                                                           : "stopping on SIGQUIT";
    EXPECT_NE(log.find(stopping), std::string::npos) << log;
    EXPECT_NE(log.find("stopped"), std::string::npos) << log;
    // The upload folder is removed on the way out, leaving tmp empty.
    EXPECT_TRUE(ListFolder(tmp.path()).empty());
  }
}

// Waits (up to 10 s) until the file holds the text.
bool WaitForText(const std::string& path, const std::string& text) {
  // 1000 rounds of 10 ms give 10 seconds. The existence check comes first so that a log file not
  // yet created is never read.
  for (int i = 0; i < 1000; ++i) {
    if (access(path.c_str(), F_OK) == 0 && ReadFileBytes(path).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// --check-config looks at what a server started with the settings would
// meet, without starting one.
TEST(ServerProcessTest, CheckConfigFindsWhatWouldKeepTheServerFromServing) {
  TTempDir dir;
  TTempDir root;
  // The check wants a served folder readable by others, so root and empty are opened to 0755 while
  // closed keeps its 0700.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  std::filesystem::create_directories(root.File("_WEBPATH/CorvanePage"));
  // Only the browser file's existence matters, so two bytes suffice; empty lacks it and drives the
  // "no browser" case.
  WriteFileBytes(root.File("_WEBPATH/CorvanePage/Nimbara.exe"), "MZ");
  TTempDir closed;  // 0700
  TTempDir empty;
  ASSERT_EQ(chmod(empty.path().c_str(), 0755), 0);
  // An address in use: the socket stays bound for the whole test.
  const int busy_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in busy{};
  busy.sin_family = AF_INET;
  busy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t busy_length = sizeof(busy);
  ASSERT_EQ(bind(busy_fd, reinterpret_cast<sockaddr*>(&busy), sizeof(busy)), 0);
  ASSERT_EQ(listen(busy_fd, 1), 0);
  // getsockname reads back the port the system chose for the port-0 bind.
  ASSERT_EQ(getsockname(busy_fd, reinterpret_cast<sockaddr*>(&busy), &busy_length), 0);
  const std::string busy_address = "127.0.0.1:" + std::to_string(ntohs(busy.sin_port));

  const std::string browser = "/_WEBPATH/CorvanePage/Nimbara.exe";
  // One row per settings file. Each row holds the expected exit status, the text expected before
  // "configuration ok" on standard output or before "not usable" on standard error, and whether
  // the row runs only with effective uid 0; otherwise that row is skipped.
  const struct {
    const char* what;
    std::string settings;
    int status;
    std::string out;  // standard output, or empty: "configuration ok"
    std::string err;  // standard error, before "configuration ... not usable"
    bool as_root_only;
  } cases[] = {
      {"good", "root = " + root.path() + "\nlisten = 127.0.0.1:0\nmax-body = 8m\n", 0, "", "",
       false},
      {"address in use", "root = " + root.path() + "\nlisten = " + busy_address + "\n", 0,
       "corvane-server: note: cannot listen on " + busy_address +
           ": Address already in use (a running server?)\n",
       "", false},
      {"no browser", "root = " + empty.path() + "\nlisten = 127.0.0.1:0\n", 1, "",
       "corvane-server: " + empty.path() + browser +
           " is missing: launchers will find nothing to fetch\n",
       false},
      {"no served folder", "root = " + root.File("none") + "\nlisten = 127.0.0.1:0\n", 1, "",
       "corvane-server: served folder " + root.File("none") + ": No such file or directory\n",
       false},
      {"served folder closed to the service's user",
       "root = " + closed.path() + "\nlisten = 127.0.0.1:0\n", 1, "",
       "corvane-server: served folder " + closed.path() +
           " is not readable by other users, and the service runs as a user of its own: " +
           closed.path() + " (mode 0700)\n",
       true},
      {"log file",
       "root = " + root.path() + "\nlisten = 127.0.0.1:0\nlog-file = " + root.File("none/x.log") +
           "\n",
       1, "",
       "corvane-server: log file " + root.File("none/x.log") + " cannot be made in " +
           root.File("none") + ": No such file or directory\n",
       false},
      {"address not of this machine", "root = " + root.path() + "\nlisten = 192.0.2.1:0\n", 1, "",
       "corvane-server: cannot listen on 192.0.2.1:0: Cannot assign requested address\n", false},
  };
  // Every case rewrites the same check.conf and spawns into the same dir, so the previous case's
  // output files are replaced.
  for (const auto& c : cases) {
    if (c.as_root_only && geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    const std::string file = dir.File("check.conf");
    WriteFileBytes(file, c.settings);
    TProcess p = Spawn({"--config", file, "--check-config"}, dir);
    EXPECT_EQ(WaitExit(p.pid), c.status);
    // With status 0 any problem is at most a note on standard output, and standard error stays
    // empty. A port in use counts as a likely running server, while an address not on this machine
    // fails with status 1.
    if (c.status == 0) {
      EXPECT_EQ(ReadFileBytes(p.out_path),
                c.out + "corvane-server: configuration ok (" + file + ")\n");
      EXPECT_EQ(ReadFileBytes(p.err_path), "");
    } else {
      EXPECT_EQ(ReadFileBytes(p.err_path),
                c.err + "corvane-server: configuration (" + file + ") not usable\n");
    }
  }
  close(busy_fd);
}

TEST(ServerProcessTest, VersionAndBadConfig) {
  TTempDir dir;
  TProcess version = Spawn({"--version"}, dir);
  EXPECT_EQ(WaitExit(version.pid), 0);
  // --version prints a single line and exits 0.
  EXPECT_EQ(ReadFileBytes(version.out_path), std::string("corvane-server (CorvaneBoot) 1.0\n"));

  WriteFileBytes(dir.File("bad.conf"), "root = " + dir.path() + "\nbogus = 1\n");
  TProcess bad = Spawn({"--config", dir.File("bad.conf"), "--check-config"}, dir);
  EXPECT_EQ(WaitExit(bad.pid), 2);
  EXPECT_EQ(ReadFileBytes(bad.err_path), "corvane-server: " + dir.File("bad.conf") +
                                             ":2: unknown option: bogus\n(see corvane-server "
                                             "--help)\n");
}

TEST(ServerProcessTest, SighupReopensTheLogFileAndRereadsTheLimits) {
  TTempDir dir;
  TTempDir root;
  WriteFileBytes(root.File("f.bin"), std::string(5000, 'f'));
  const int port = FreeLoopbackPort();
  const std::string log = dir.File("server.log");
  // The 16M piece limit lets the first 2000-byte piece through, and its log line shows the file
  // was in use before rotation.
  WriteFileBytes(dir.File("s.conf"), "root = " + root.path() + "\nmax-piece = 16M\n");
  TProcess p = Spawn(
      {"--config", dir.File("s.conf"), "--listen", std::to_string(port), "--log-file", log}, dir);
  ASSERT_TRUE(WaitListening(port));
  const std::vector<std::string> piece = {"LOGINKEY:pelkwarn", "_FILENAME:f.bin", "_BE:0",
                                          "_LEN:2000"};
  EXPECT_TRUE(Call(port, "GET_SERVER_FILE_STREAM", piece).ok);
  ASSERT_TRUE(WaitForText(log, " GET_SERVER_FILE_STREAM ok 2000 "));

  // Rotated away, a smaller piece limit in the file, then SIGHUP.
  ASSERT_EQ(rename(log.c_str(), dir.File("server.log.1").c_str()), 0);
  // With the log already renamed away as rotation would, the rewritten file lowers max-piece to
  // 1000 and changes cache and threads. SIGHUP reports cache and threads as kept until restart,
  // threads first.
  WriteFileBytes(dir.File("s.conf"),
                 "root = " + root.path() + "\nmax-piece = 1000\ncache = 1M\nthreads = 3\n");
  ASSERT_EQ(kill(p.pid, SIGHUP), 0);
  // The reopen creates a fresh file at the original path, so this line lands there and not in
  // server.log.1.
  ASSERT_TRUE(WaitForText(log, "SIGHUP: log reopened, limits re-read"));
  EXPECT_TRUE(WaitForText(
      log,
      "SIGHUP: changed but kept until the server is started again (restart it): threads, "
      "cache\n"));
  // The same 2000-byte piece is now refused, with the new limit in the message, so limits change
  // in the running server.
  EXPECT_EQ(Call(port, "GET_SERVER_FILE_STREAM", piece).error,
            "piece length 2000 above the limit of 1000 bytes");
  EXPECT_TRUE(WaitForText(log, " GET_SERVER_FILE_STREAM error="));
  // The refusal appears only in the new file; the rotated one holds no error line.
  EXPECT_EQ(ReadFileBytes(dir.File("server.log.1")).find("error="), std::string::npos);

  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(p.pid), 0);
  EXPECT_TRUE(WaitForText(log, "stopped"));
  // With --log-file, every line goes to the file and standard error stays empty.
  EXPECT_TRUE(ReadFileBytes(p.err_path).empty());  // everything went to the log file
}

// What cannot be a configuration file stops the start with status 2, at
// once: no abort, no wait for a writer, no endless read.
TEST(ServerProcessTest, ConfigurationThatIsNoRegularFileStopsTheStart) {
  TTempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.path(), "a folder"},
      {dir.File("fifo"), "a FIFO"},
      {"/dev/urandom", "a character device"},
  };
  for (const auto& [path, kind] : cases) {
    // --root is given so that only the configuration path can stop the start, which must end with
    // status 2 and the kind of file in the message.
    TProcess p = Spawn({"--config", path, "--root", dir.path()}, dir);
    EXPECT_EQ(WaitExit(p.pid), 2) << path;
    EXPECT_EQ(ReadFileBytes(p.err_path), "corvane-server: cannot read the configuration file " +
                                             path + ": " + kind +
                                             ", not a regular file\n(see corvane-server --help)\n");
  }
}

// SIGHUP with a configuration that cannot be taken keeps the running
// settings, all of them, and the server serving.
TEST(ServerProcessTest, SighupKeepsTheRunningSettingsWhenTheConfigurationIsUnusable) {
  TTempDir dir;
  TTempDir root;
  WriteFileBytes(root.File("f.bin"), std::string(5000, 'f'));
  const int port = FreeLoopbackPort();
  const std::string conf = dir.File("s.conf");
  WriteFileBytes(conf, "root = " + root.path() + "\nmax-piece = 16M\n");
  // There is no --log-file here, so SIGHUP messages go to standard error, which the test reads.
  TProcess p = Spawn({"--config", conf, "--listen", std::to_string(port)}, dir);
  ASSERT_TRUE(WaitListening(port));
  const std::vector<std::string> piece = {"LOGINKEY:pelkwarn", "_FILENAME:f.bin", "_BE:0",
                                          "_LEN:2000"};

  // The file became a folder.
  ASSERT_EQ(unlink(conf.c_str()), 0);
  // Replacing the file with a folder makes the reload fail at the file-kind check.
  ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
  ASSERT_EQ(kill(p.pid, SIGHUP), 0);
  EXPECT_TRUE(WaitForText(p.err_path,
                          "SIGHUP: configuration not taken: cannot read the "
                          "configuration file " +
                              conf + ": a folder, not a regular file\n"));
  // The 16M limit is still in force, so the 2000-byte piece still passes.
  EXPECT_TRUE(Call(port, "GET_SERVER_FILE_STREAM", piece).ok);

  // Binary junk after a line that alone would lower the piece limit.
  ASSERT_EQ(rmdir(conf.c_str()), 0);
  WriteFileBytes(conf, "root = " + root.path() + "\nmax-piece = 1000\n" +
                           std::string("\x7f\x45\x4c\x46\x02\x01\x00\xff", 8));
  ASSERT_EQ(kill(p.pid, SIGHUP), 0);
  EXPECT_TRUE(WaitForText(p.err_path, "SIGHUP: configuration not taken: " + conf +
                                          ":3: binary data (byte 0x7F), not text\n"));
  EXPECT_TRUE(Call(port, "GET_SERVER_FILE_STREAM", piece).ok);

  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(p.pid), 0);
  // Neither reload ever reported success.
  EXPECT_EQ(ReadFileBytes(p.err_path).find("limits re-read"), std::string::npos);
}

TEST(ServerProcessTest, NoUploadsHealthCheckProxyAndMissingBrowserWarning) {
  TTempDir dir;
  TTempDir tmp;
  const int port = FreeLoopbackPort();
  TProcess p = Spawn({"--root", dir.path(), "--listen", "localhost:" + std::to_string(port),
                      "--no-uploads", "--trusted-proxy", "127.0.0.1"},
                     dir, tmp.path());
  ASSERT_TRUE(WaitListening(port));
  EXPECT_EQ(Call(port, "GET_SERVER_STREAM_ID", {"LOGINKEY:pelkwarn"}).error,
            "uploads are switched off on this server");
  // With uploads off, no upload folder is made under TMPDIR, even after a stream-id request.
  EXPECT_TRUE(ListFolder(tmp.path()).empty());  // no upload folder made

  // Through a proxy at 127.0.0.1: the log names the forwarded client, the
  // address the proxy added (its header line comes last).
  TWireRequest alive = BuildEnvelope("TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn"});
  alive.header_lines.push_back("X-Forwarded-For: 198.51.100.7");
  alive.header_lines.push_back("X-Forwarded-For: 192.0.2.1, 203.0.113.9");
  EXPECT_EQ(ParseFramed(Send(port, alive).body).payload, "RESULTOK");

  const THttpReply health = SendHttp(port, "GET", {}, "", "/healthz");
  EXPECT_EQ(health.status, 200);
  // The counts match the two calls made before it, with the refused stream-id call as the one
  // error.
  EXPECT_EQ(health.body.rfind("ok\nrequests 2\nerrors 1\n", 0), 0u) << health.body;
  EXPECT_NE(health.body.find("\nupload_streams 0\n"), std::string::npos) << health.body;
  // Any other GET stays a protocol refusal.
  EXPECT_EQ(SendHttp(port, "GET", {}, "", "/other").status, 200);

  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(p.pid), 0);
  const std::string log = ReadFileBytes(p.err_path);
  // The served folder is empty, so the start logs the missing-browser warning to standard error.
  EXPECT_NE(log.find("warning: " + dir.path() +
                     "/_WEBPATH/CorvanePage/Nimbara.exe is missing: launchers will find nothing "
                     "to fetch"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" 203.0.113.9 TEST_SERVER_ALIVE ok 8 "), std::string::npos) << log;
}

}  // namespace

namespace {

// True while the process has not ended.
bool StillRunning(pid_t pid) {
  // waitpid with WNOHANG returns 0 while the child runs; a child that has ended is reaped here.
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

// The periodic upload clean-up runs every 10 s; a server whose uploads are off
// (on the command line, or through the settings file the package installs)
// keeps serving well past several of those periods.
TEST(ServerProcessTest, ServersWithoutUploadsKeepServingPastTheMaintenancePeriod) {
  TTempDir dir;
  TTempDir packaged_dir;
  const int plain_port = FreeLoopbackPort();
  TProcess plain = Spawn(
      {"--root", dir.path(), "--listen", "127.0.0.1:" + std::to_string(plain_port), "--no-uploads"},
      dir);
  // The package's own file; the command line moves only the folder and the
  // address.
  const int packaged_port = FreeLoopbackPort();
  // The packaged configuration from the source tree is read as it is; only --root and --listen on
  // the command line override it. Uploads being off comes from that file, as the refused stream-id
  // call shows.
  TProcess packaged = Spawn(
      {"--config", std::string(CORVANE_SOURCE_DIR) + "/packaging/corvane-server.conf", "--root",
       packaged_dir.path(), "--listen", "127.0.0.1:" + std::to_string(packaged_port)},
      packaged_dir);
  ASSERT_TRUE(WaitListening(plain_port));
  ASSERT_TRUE(WaitListening(packaged_port));
  EXPECT_EQ(Call(packaged_port, "GET_SERVER_STREAM_ID", {"LOGINKEY:pelkwarn"}).error,
            "uploads are switched off on this server");

  // 23 seconds at one round per second spans two full clean-up periods and part of a third. Each
  // round checks that both processes are alive and answering.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(23);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(StillRunning(plain.pid)) << "after " << rounds << " s";
    ASSERT_TRUE(StillRunning(packaged.pid)) << "after " << rounds << " s";
    EXPECT_EQ(Call(plain_port, "TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn"}).payload, "RESULTOK");
    EXPECT_EQ(Call(packaged_port, "TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn"}).payload, "RESULTOK");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ++rounds;
  }

  // Both servers must still stop with status 0; their error output is printed on failure.
  for (const TProcess* p : {&plain, &packaged}) {
    ASSERT_EQ(kill(p->pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(p->pid), 0) << ReadFileBytes(p->err_path);
  }
}

namespace {

TEST(ServerProcessTest, MirrorOfAnotherServer) {
  // The origin runs inside the test process through TServerFixture and holds the 11-byte browser
  // file the mirror should copy.
  TServerFixture origin;
  origin.PutFile("_WEBPATH/CorvanePage/Nimbara.exe", "the browser");
  TTempDir dir;
  TTempDir tmp;
  const int port = FreeLoopbackPort();
  const std::string origin_address = "127.0.0.1:" + std::to_string(origin.port());
  TProcess p = Spawn({"--root", dir.path(), "--listen", "127.0.0.1:" + std::to_string(port),
                      "--mirror-of", origin_address, "--mirror-check", "5"},
                     dir, tmp.path());
  ASSERT_TRUE(WaitListening(port));
  // The mirror starts with an empty folder yet logs no missing-browser warning.
  EXPECT_EQ(ReadFileBytes(p.err_path).find("is missing"), std::string::npos);
  // The name uses backslashes, as the protocol sends it. The answer starts with the size 11, and
  // the file then exists in the mirror's own folder with the origin's bytes.
  const TFramedAnswer info =
      Call(port, "GET_SERVER_FILE_SIZE_TIME",
           {"LOGINKEY:pelkwarn", "_FILENAME:_WEBPATH\\CorvanePage\\Nimbara.exe"});
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.payload.rfind("11,", 0), 0u) << info.payload;
  EXPECT_EQ(ReadFileBytes(dir.path() + "/_WEBPATH/CorvanePage/Nimbara.exe"), "the browser");
  // A mirror refuses upload streams.
  EXPECT_EQ(Call(port, "GET_SERVER_STREAM_ID", {"LOGINKEY:pelkwarn"}).error,
            "this server is a mirror");
  const THttpReply health = SendHttp(port, "GET", {}, "", "/healthz");
  EXPECT_NE(health.body.find("\nmirror_of " + origin_address + "\n"), std::string::npos)
      << health.body;
  // One version was taken from the origin: the browser file.
  EXPECT_NE(health.body.find("\nmirror_versions_taken 1\n"), std::string::npos) << health.body;

  ASSERT_EQ(kill(p.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(p.pid), 0);
  // The log is read here, before the check process below writes over stderr.txt in the same dir.
  const std::string log = ReadFileBytes(p.err_path);
  EXPECT_NE(log.find(" as a mirror of " + origin_address + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("is missing"), std::string::npos) << log;

  // An empty folder is fine for a mirror: it fetches the browser on demand.
  TTempDir empty;
  ASSERT_EQ(chmod(empty.path().c_str(), 0755), 0);  // the check wants it readable by all
  // --check-config with --mirror-of accepts a folder that lacks the browser file.
  TProcess check = Spawn({"--root", empty.path(), "--listen", "127.0.0.1:0", "--mirror-of",
                          origin_address, "--check-config"},
                         dir, tmp.path());
  EXPECT_EQ(WaitExit(check.pid), 0) << ReadFileBytes(check.err_path);
  // This search runs over the log read before the check process started.
  EXPECT_NE(log.find("mirror: took the origin's _WEBPATH/CorvanePage/Nimbara.exe (11 bytes)"),
            std::string::npos)
      << log;
}

}  // namespace
