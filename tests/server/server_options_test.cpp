// The program's options beyond the plain command line: the configuration
// file, listen forms and byte counts.

#include "server_options.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(ConfigFileTest, LinesSetTheSameOptionsAsTheCommandLine) {
  const std::string text =
      "# corvane-server configuration\n"
      "\n"
      "root = /srv/corvane   # the published folder\n"
      "max-body = 1m\n"
      "--cache=2G\n"
      "  quiet\n"
      "no-prefetch = false\n"
      "no-uploads = yes\n"
      "listen = 9000\r\n"
      "trusted-proxy = 10.0.0.5\n";
  TServerOptions o;
  std::string error;
  ASSERT_TRUE(ApplyConfigText(text, "a.conf", &o, &error)) << error;
  EXPECT_EQ(o.root, "/srv/corvane");
  EXPECT_EQ(o.max_body_bytes, 1 << 20);
  EXPECT_EQ(o.cache_bytes, 2LL << 30);
  EXPECT_FALSE(o.log_requests);
  EXPECT_TRUE(o.prefetch);
  EXPECT_FALSE(o.uploads);
  EXPECT_EQ(o.listen_address, "127.0.0.1");
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.trusted_proxy, "10.0.0.5");
}

TEST(ConfigFileTest, FaultsNameTheFileAndLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bogus = 1\n", "a.conf:1: unknown option: bogus"},
      {"# ok\ncache = 12X\n", "a.conf:2: bad value for --cache (bytes): 12X"},
      {"root\n", "a.conf:1: option root needs a value (name = value)"},
      {"root =\n", "a.conf:1: bad value for --root (a folder): "},
      {"quiet = maybe\n", "a.conf:1: bad value for quiet (true or false): maybe"},
      {"threads = 0\n", "a.conf:1: bad value for --threads (1 to 256): 0"},
      {"config = other.conf\n", "a.conf:1: unknown option: config"},
  };
  for (const auto& [text, expected] : cases) {
    TServerOptions o;
    std::string error;
    EXPECT_FALSE(ApplyConfigText(text, "a.conf", &o, &error)) << text;
    EXPECT_EQ(error, expected);
  }
}

TEST(ConfigFileTest, TheCommandLineWinsOverTheFile) {
  TTempDir dir;
  WriteFileBytes(dir.File("s.conf"), "root = /from/file\ncache = 1M\nmax-body = 2M\n");
  TServerProgramOptions program;
  std::string error;
  ASSERT_TRUE(ParseServerProgramOptions({"--cache", "4M", "--config", dir.File("s.conf")}, &program,
                                        &error))
      << error;
  EXPECT_EQ(program.config_file, dir.File("s.conf"));
  EXPECT_EQ(program.server.root, "/from/file");
  EXPECT_EQ(program.server.cache_bytes, 4 << 20);
  EXPECT_EQ(program.server.max_body_bytes, 2 << 20);

  EXPECT_FALSE(ParseServerProgramOptions({"--config", dir.File("none.conf")}, &program, &error));
  EXPECT_EQ(error, "cannot read the configuration file " + dir.File("none.conf") +
                       ": No such file or directory");

  ASSERT_TRUE(ParseServerProgramOptions({"--version"}, &program, &error));
  EXPECT_TRUE(program.version);
  ASSERT_TRUE(ParseServerProgramOptions({"--root", "/r", "--check-config"}, &program, &error));
  EXPECT_TRUE(program.check_config);
}

TEST(ServerOptionsFormsTest, ListenAndByteCounts) {
  const std::vector<std::tuple<std::string, std::string, int>> listens = {
      {"8080", "127.0.0.1", 8080},
      {"localhost:0", "localhost", 0},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"[::1]:8443", "::1", 8443},
  };
  for (const auto& [text, address, port] : listens) {
    TServerOptions o;
    bool help = false;
    std::string error;
    ASSERT_TRUE(ParseServerOptions({"--root", "/r", "--listen", text}, &o, &help, &error))
        << text << ": " << error;
    EXPECT_EQ(o.listen_address, address) << text;
    EXPECT_EQ(o.port, port) << text;
  }

  const std::vector<std::pair<std::string, int64_t>> counts = {
      {"100", 100},      {"1k", 1024},        {"1K", 1024},    {"1KiB", 1024},
      {"1kb", 1024},     {"3m", 3 << 20},     {"3M", 3 << 20}, {"3MB", 3 << 20},
      {"2g", 2LL << 30}, {"2GiB", 2LL << 30}, {"7B", 7},
  };
  for (const auto& [text, bytes] : counts) {
    int64_t value = -1;
    EXPECT_TRUE(ParseByteCount(text, &value)) << text;
    EXPECT_EQ(value, bytes) << text;
    EXPECT_TRUE(ParseByteCount(ByteCountText(bytes), &value));
    EXPECT_EQ(value, bytes) << ByteCountText(bytes);
  }
  for (const std::string bad : {"", "K", "1.5M", "12X", "1Mi", "-1", "1 M"}) {
    int64_t value = 0;
    EXPECT_FALSE(ParseByteCount(bad, &value)) << bad;
  }
}

}  // namespace
