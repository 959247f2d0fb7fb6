// The launcher and the reference server as docs/deploy.md deploys them: the
// real corvaneboot-cli and corvane-server programs behind the machine's
// nginx with the configurations shipped in packaging/nginx/, one server
// process behind one proxy and two processes behind a balancing proxy.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/launch_params.h"
#include "deploy/deploy_support.h"
#include "net/command_calls.h"
#include "net/post_server_request.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"

namespace {

constexpr int64_t kPiece = 524288;
const char kProxyConf[] = "corvane-proxy.conf";
const char kScaleOutConf[] = "corvane-scale-out.conf";

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// The counters of one server process ("SERVER_STATS", asked directly).
std::map<std::string, int64_t> Stats(int port) {
  std::u16string text, error;
  std::map<std::string, int64_t> values;
  if (!CallCommandText(u"A001", u"SERVER_STATS", u"127.0.0.1", port, {u"LOGINKEY:pelkwarn"}, text,
                       error, 0, 1)) {
    ADD_FAILURE() << "SERVER_STATS on port " << port << ": " << WideToUtf8(error);
    return values;
  }
  std::istringstream in(WideToUtf8(text));
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    values[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
  }
  // Statistics calls count as requests: leave them out.
  static std::map<int, int64_t> calls;
  values["requests"] -= ++calls[port];
  return values;
}

std::string PackagedSettings() {
  return std::string(CORVANE_SOURCE_DIR) + "/packaging/corvane-server.conf";
}

class NginxDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    ProxyType = 1;
    // Six full pieces and a short one.
    Publish(RecordingBrowser(RandomBytes(6 * kPiece + 1000, 3)));
  }
  void TearDown() override { ProxyType = 0; }

  void Publish(const std::string& bytes) {
    browser_ = bytes;
    std::filesystem::create_directories(root_.File("_WEBPATH/CorvanePage"));
    WriteFileBytes(root_.File("_WEBPATH/CorvanePage/Nimbara.exe"), bytes);
  }
  int64_t Pieces() const { return (static_cast<int64_t>(browser_.size()) + kPiece - 1) / kPiece; }

  // corvaneboot-cli against 127.0.0.1:port with its browser folder below home.
  TRunResult Launch(int port, const TTempDir& home) {
    const std::string params =
        "127.0.0.1$" + std::to_string(port) + "$*DIR*" + home.path() + "$1$C001$demo$pw$";
    return RunToEnd(BinPath("corvaneboot-cli"), {params},
                    {"HOME=" + home.path(), "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                     "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"},
                    60000);
  }
  // The launcher's copy is the published browser and was started.
  void ExpectBrowserStarted(const TTempDir& home) {
    const std::string copy = home.File("CorvaneBoot/127.0.0.1/CorvaneWeb/Nimbara.exe");
    ASSERT_TRUE(PathExists(copy));
    EXPECT_TRUE(ReadFileBytes(copy) == browser_) << "the copy differs from the published file";
    std::string recorded;
    for (int i = 0; i < 500 && recorded.empty(); ++i) {
      if (PathExists(copy + ".arg")) recorded = ReadFileBytes(copy + ".arg");
      if (recorded.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(recorded.rfind("CORVANEBOOT=TRUE,", 0), 0u)
        << "the browser did not run: " << recorded;
    std::filesystem::remove(copy + ".arg");
  }

  TTempDir root_;
  std::string browser_;
};

TEST_F(NginxDeployTest, DocumentedConfigurationsAreTheShippedFiles) {
  const std::string docs = ReadFileBytes(std::string(CORVANE_SOURCE_DIR) + "/docs/deploy.md");
  for (const char* file : {kProxyConf, kScaleOutConf}) {
    const std::string config =
        ReadFileBytes(std::string(CORVANE_SOURCE_DIR) + "/packaging/nginx/" + file);
    EXPECT_NE(docs.find(config), std::string::npos) << "docs/deploy.md does not show " << file;
  }
}

TEST_F(NginxDeployTest, LauncherDownloadsAndStartsTheBrowserThroughTheProxy) {
  // The packaged settings; the command line's folder and address win.
  TServerProcess server(root_.path(), {"--config", PackagedSettings()});
  ASSERT_TRUE(server.listening()) << server.Log();
  TNginx nginx(NginxConfigForTest(kProxyConf, {server.port()}));
  ASSERT_TRUE(nginx.listening()) << nginx.startup_error();

  TTempDir home;
  const TRunResult first = Launch(nginx.port(), home);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ExpectBrowserStarted(home);
  std::map<std::string, int64_t> stats = Stats(server.port());
  EXPECT_EQ(stats["data_pieces"], Pieces());
  EXPECT_EQ(stats["errors"], 0);

  // A new browser that differs in one piece: the others are confirmed by
  // digest through the proxy, the changed one is transferred.
  std::string changed = browser_;
  changed[3 * kPiece + 17] ^= 0x5A;
  Publish(changed);
  const TRunResult second = Launch(nginx.port(), home);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  ExpectBrowserStarted(home);
  const std::map<std::string, int64_t> after = Stats(server.port());
  EXPECT_EQ(after.at("data_pieces") - stats["data_pieces"], 1);
  EXPECT_EQ(after.at("digest_confirmed_pieces") - stats["digest_confirmed_pieces"], Pieces() - 1);
}

TEST_F(NginxDeployTest, HeaderSettingsTheLauncherNeeds) {
  TServerProcess server(root_.path());
  ASSERT_TRUE(server.listening()) << server.Log();
  // ignore_invalid_headers off is what keeps the fields; underscores_in_headers
  // alone still loses the names with "+", "/" or "=".
  const struct {
    const char* what;
    std::vector<std::string> removed;
    int exit_code;
  } cases[] = {
      {"nginx's defaults", {"underscores_in_headers", "ignore_invalid_headers"}, 2},
      {"underscores_in_headers alone", {"ignore_invalid_headers"}, 2},
      {"ignore_invalid_headers alone", {"underscores_in_headers"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string config = NginxConfigForTest(kProxyConf, {server.port()});
    for (const std::string& line : c.removed) config = WithoutLinesContaining(config, line);
    TNginx nginx(config);
    ASSERT_TRUE(nginx.listening()) << nginx.startup_error();
    TTempDir home;
    const TRunResult run = Launch(nginx.port(), home);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) continue;
    // The server check fails with the server's own text naming a lost field.
    EXPECT_EQ(run.err.rfind("網站不存在\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("missing or wrong field"), std::string::npos) << run.err;
  }
}

// The peer field of the log line of each "TEST_SERVER_ALIVE" request.
std::vector<std::string> AlivePeers(const std::string& log) {
  std::vector<std::string> peers;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string time, peer, command;
    if (fields >> time >> peer >> command && command == "TEST_SERVER_ALIVE") peers.push_back(peer);
  }
  return peers;
}

TEST_F(NginxDeployTest, TrustedProxyLogsTheForwardedClientAddress) {
  if (RunToEnd(BinPath("corvane-server"), {"--help"}, {}, 10000).out.find("--trusted-proxy") ==
      std::string::npos) {
    GTEST_SKIP() << "this corvane-server has no --trusted-proxy";
  }
  // nginx reaches the servers from 127.0.0.2; the launcher comes from 127.0.0.1.
  std::string config = NginxConfigForTest(kProxyConf, {0});
  const std::string pass = "proxy_pass http://corvane_server;";
  ASSERT_NE(config.find(pass), std::string::npos);
  config.replace(config.find(pass), pass.size(), pass + " proxy_bind 127.0.0.2;");
  const struct {
    std::vector<std::string> options;
    const char* peer;
  } cases[] = {{{}, "127.0.0.2"}, {{"--trusted-proxy", "127.0.0.2"}, "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    TServerProcess server(root_.path(), c.options);
    ASSERT_TRUE(server.listening()) << server.Log();
    std::string this_config = config;
    const std::string placeholder = "server 127.0.0.1:0;";
    this_config.replace(this_config.find(placeholder), placeholder.size(),
                        "server 127.0.0.1:" + std::to_string(server.port()) + ";");
    TNginx nginx(this_config);
    ASSERT_TRUE(nginx.listening()) << nginx.startup_error();
    TTempDir home;
    const TRunResult run = Launch(nginx.port(), home);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> peers = AlivePeers(server.Log());
    ASSERT_EQ(peers.size(), 1u) << server.Log();
    EXPECT_EQ(peers[0].rfind(c.peer, 0), 0u) << peers[0];
  }
}

TEST_F(NginxDeployTest, LauncherThroughTwoProcessesAndWhenOneIsDown) {
  std::vector<std::unique_ptr<TServerProcess>> servers;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(std::make_unique<TServerProcess>(
        root_.path(), std::vector<std::string>{"--config", PackagedSettings()}));
    ASSERT_TRUE(servers.back()->listening()) << servers.back()->Log();
  }
  TNginx nginx(NginxConfigForTest(kScaleOutConf, {servers[0]->port(), servers[1]->port()}));
  ASSERT_TRUE(nginx.listening()) << nginx.startup_error();

  TTempDir home;
  const TRunResult first = Launch(nginx.port(), home);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ExpectBrowserStarted(home);
  // One client address: every request of the launcher went to one process.
  const int64_t served0 = Stats(servers[0]->port())["requests"];
  const int64_t served1 = Stats(servers[1]->port())["requests"];
  EXPECT_TRUE((served0 == 0) != (served1 == 0)) << served0 << " and " << served1;
  const size_t busy = served0 > 0 ? 0 : 1;
  const size_t other = 1 - busy;
  EXPECT_EQ(Stats(servers[busy]->port())["data_pieces"], Pieces());

  // That process stops (a restart, a machine down): nginx moves the client
  // to the other one, which serves the same folder.
  EXPECT_EQ(servers[busy]->Stop(), 0);
  TTempDir second_home;
  const TRunResult second = Launch(nginx.port(), second_home);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  ExpectBrowserStarted(second_home);
  EXPECT_EQ(Stats(servers[other]->port())["data_pieces"], Pieces());
}

TEST_F(NginxDeployTest, DividedUploadNeedsTheClientKeptOnOneProcess) {
  std::vector<std::unique_ptr<TServerProcess>> servers;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(std::make_unique<TServerProcess>(root_.path()));
    ASSERT_TRUE(servers.back()->listening()) << servers.back()->Log();
  }
  const std::string config =
      NginxConfigForTest(kScaleOutConf, {servers[0]->port(), servers[1]->port()});
  // A body of 3 MB goes ahead in pieces under one upload stream; "ECHO"
  // answers the reassembled body.
  const std::string body = RandomBytes(3000000, 5);
  auto echo = [&](int port, std::u16string* error) {
    TMemoryStream body_stream(body), response;
    const bool ok = PostServerRequest(u"A001", u"ECHO", u"127.0.0.1", port, {u"LOGINKEY:pelkwarn"},
                                      body_stream, response, *error, 0, 1);
    return ok && response.Bytes() == body;
  };
  auto requests = [&](size_t i) { return Stats(servers[i]->port())["requests"]; };
  auto errors = [&](size_t i) { return Stats(servers[i]->port())["errors"]; };

  {
    TNginx nginx(config);
    ASSERT_TRUE(nginx.listening()) << nginx.startup_error();
    std::u16string error;
    EXPECT_TRUE(echo(nginx.port(), &error)) << WideToUtf8(error);
    // The stream identifier, at least six pieces and the request itself.
    EXPECT_GE(requests(0) + requests(1), 8);
    EXPECT_TRUE(requests(0) == 0 || requests(1) == 0) << requests(0) << " and " << requests(1);
    EXPECT_EQ(errors(0) + errors(1), 0);
  }
  {
    // Round robin instead: the pieces land on the process that did not hand
    // out the identifier and are refused there.
    TNginx nginx(WithoutLinesContaining(config, "hash $remote_addr"));
    ASSERT_TRUE(nginx.listening()) << nginx.startup_error();
    const int64_t before0 = requests(0), before1 = requests(1);
    std::u16string error;
    echo(nginx.port(), &error);
    EXPECT_GT(requests(0), before0);
    EXPECT_GT(requests(1), before1);
    EXPECT_GT(errors(0) + errors(1), 0) << "no piece was refused";
  }
}

}  // namespace
