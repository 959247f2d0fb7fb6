// The program's options beyond the plain command line: the configuration
// file (what is read, how its lines and quotes are read), listen forms,
// addresses and byte counts.

#include "server_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {

using namespace std::string_literals;

// Each line exercises one reading rule. A full-line comment and a blank line are skipped, and a
// trailing "# ..." after a value is dropped along with the spaces before it. A line may use the
// command-line form "--cache=2G", a bare switch name may be indented, and a line ending in "\r\n"
// is accepted.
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
      "trusted-proxy = 10.0.0.5\n"
      "answer-memory = 64M\n"
      "min-answer-rate = 16K\n"
      "max-upload-streams-per-address = 3\n";
  TServerOptions o;
  std::string error;
  ASSERT_TRUE(ApplyConfigText(text, "a.conf", &o, &error)) << error;
  EXPECT_EQ(o.root, "/srv/corvane");
  // Size suffixes are binary multiples: "1m" is 1 << 20 = 1048576 bytes, "2G" is 2 << 30 and "16K"
  // is 16384.
  EXPECT_EQ(o.max_body_bytes, 1 << 20);
  EXPECT_EQ(o.cache_bytes, 2LL << 30);
  // The bare "quiet" switch clears log_requests. "no-prefetch = false" leaves prefetch on and
  // "no-uploads = yes" turns uploads off, so a switch takes a yes form as well as true and false.
  EXPECT_FALSE(o.log_requests);
  EXPECT_TRUE(o.prefetch);
  EXPECT_FALSE(o.uploads);
  // A listen value that is only a port keeps the loopback address 127.0.0.1.
  EXPECT_EQ(o.listen_address, "127.0.0.1");
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.trusted_proxy, "10.0.0.5");
  EXPECT_EQ(o.answer_memory_bytes, 64 << 20);
  EXPECT_EQ(o.min_answer_bytes_per_second, 16 << 10);
  EXPECT_EQ(o.max_upload_streams_per_address, 3);
}

TEST(ConfigFileTest, FaultsNameTheFileAndLine) {
  // Every message starts with the file name given to ApplyConfigText and the line where reading
  // stopped, and the "# ok" case shows that a comment line still counts. The NUL case needs the
  // "s" suffix, since a plain literal would end the std::string at the zero byte and the parser
  // would never see it. "config" is not an option a file may set.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bogus = 1\n", "a.conf:1: unknown option: bogus"},
      {"# ok\ncache = 12X\n", "a.conf:2: bad value for --cache (bytes): 12X"},
      {"root\n", "a.conf:1: option root needs a value (name = value)"},
      {"root =\n", "a.conf:1: bad value for --root (a folder): "},
      {"quiet = maybe\n", "a.conf:1: bad value for quiet (true or false): maybe"},
      {"threads = 0\n", "a.conf:1: bad value for --threads (1 to 256): 0"},
      {"config = other.conf\n", "a.conf:1: unknown option: config"},
      // Not text.
      {"root = /r\nlogin-key = a\0b\n"s, "a.conf:2: binary data (byte 0x00), not text"},
      {"root = /r\x1b[2J\n", "a.conf:1: binary data (byte 0x1B), not text"},
      {"root = /r\rx\n", "a.conf:1: binary data (byte 0x0D), not text"},
      {"# \xff\xfe\n", "a.conf:1: not UTF-8 text"},
      {"login-key = \xc3\x28\n", "a.conf:1: not UTF-8 text"},
      {"login-key = a\xc2\x9b"
       "31m\n",
       "a.conf:1: control character U+009B, not text"},
      // Quotes.
      {"log-file = \"/tmp/x y\n",
       "a.conf:1: unmatched \" quote (a quoted value ends with the same quote)"},
      {"log-file = '/tmp/x y\"\n",
       "a.conf:1: unmatched ' quote (a quoted value ends with the same quote)"},
      {"login-key = \"ab\\\"\n",
       "a.conf:1: unmatched \" quote (a quoted value ends with the same quote)"},
      {"log-file = /tmp/x y'\n",
       "a.conf:1: unmatched ' quote at the end of the value (quote the whole value, or none of "
       "it)"},
      {"log-file = \"/tmp/x\" y\n", "a.conf:1: text after the closing quote: y"},
      {"root = \"\"\n", "a.conf:1: bad value for --root (a folder): "},
      // Addresses.
      {"trusted-proxy = not-an-address\n",
       "a.conf:1: bad value for --trusted-proxy (an IPv4 or IPv6 address): not-an-address"},
      {"trusted-proxy = [::1]\n",
       "a.conf:1: bad value for --trusted-proxy (an IPv4 or IPv6 address): [::1]"},
  };
  // A fresh TServerOptions per case makes every case start from defaults; only the false result
  // and the exact message are checked.
  for (const auto& [text, expected] : cases) {
    TServerOptions o;
    std::string error;
    EXPECT_FALSE(ApplyConfigText(text, "a.conf", &o, &error)) << text;
    EXPECT_EQ(error, expected);
  }
}

// A value wholly in matching quotes loses them; quotes elsewhere are kept.
TEST(ConfigFileTest, QuotedValues) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"\"/tmp/x y\"", "/tmp/x y"},
      {"'/tmp/x y'   # a comment", "/tmp/x y"},
      {"\" padded \"", " padded "},
      {"\"a#b\"", "a#b"},
      {"'it\"s'", "it\"s"},
      {"\"say \\\"hi\\\" \\\\ \\n\"", "say \"hi\" \\ \\n"},
      {"it's", "it's"},
      {"a\"b\"c", "a\"b\"c"},
      {"\xe4\xbc\xba\xe6\x9c\x8d", "\xe4\xbc\xba\xe6\x9c\x8d"},
  };
  for (const auto& [written, key] : keys) {
    TServerOptions o;
    std::string error;
    // Each value is wrapped in a full line, so a comment after the closing quote is dropped while
    // a # inside the quotes stays part of the value.
    EXPECT_TRUE(ApplyConfigText("login-key = " + written + "\n", "a.conf", &o, &error))
        << written << ": " << error;
    EXPECT_EQ(o.login_key, key) << written;
  }

  // A byte-order mark first, quoted switch values, and a second address form.
  TServerOptions o;
  std::string error;
  // The leading byte-order mark is skipped rather than read as part of the first option name.
  // Quote removal also applies to switch values, so a quoted "yes" still sets quiet.
  ASSERT_TRUE(
      ApplyConfigText("\xEF\xBB\xBFroot = '/srv/a b'\nquiet = \"yes\"\n"
                      "trusted-proxy = 0:0::01\n",
                      "a.conf", &o, &error))
      << error;
  EXPECT_EQ(o.root, "/srv/a b");
  EXPECT_FALSE(o.log_requests);
  EXPECT_EQ(o.trusted_proxy, "::1");  // the form peers are compared in
}

// Only a regular file of at most 1 MiB is read; opening never waits.
TEST(ConfigFileTest, OnlyRegularFilesUpToTheLimitAreRead) {
  TTempDir dir;
  // A FIFO with no writer would block a plain open; the later loop expects it refused instead.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // Each comment line is 2 + 1021 + 1 = 1024 bytes, so 1023 of them give 1047552 bytes. The last
  // line, "root = /r\n" (10 bytes) plus 1013 '#' and a newline, adds 1024 more, for exactly
  // 1048576. The over-limit file is that plus one byte.
  const std::string comment = "# " + std::string(1021, 'c') + "\n";  // 1 KiB a line
  std::string at_limit;
  for (int i = 0; i < 1023; ++i) at_limit += comment;
  at_limit += "root = /r\n" + std::string(1024 - 10 - 1, '#') + "\n";
  ASSERT_EQ(at_limit.size(), size_t{1} << 20);
  WriteFileBytes(dir.File("at-limit.conf"), at_limit);
  WriteFileBytes(dir.File("over-limit.conf"), at_limit + "\n");

  TServerProgramOptions program;
  std::string error;
  // A file of exactly the limit is read in full, as the root set on its very last line shows.
  ASSERT_TRUE(ParseServerProgramOptions({"--config", dir.File("at-limit.conf")}, &program, &error))
      << error;
  EXPECT_EQ(program.server.root, "/r");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {dir.path(), "a folder, not a regular file"},
      {dir.File("fifo"), "a FIFO, not a regular file"},
      {"/dev/null", "a character device, not a regular file"},
      {"/dev/urandom", "a character device, not a regular file"},
      {dir.File("over-limit.conf"), "larger than the limit of 1 MiB"},
  };
  for (const auto& [path, reason] : refused) {
    // --root is given so that only the configuration file can fail the parse. /dev/null is refused
    // by its kind even though it reads as empty.
    EXPECT_FALSE(ParseServerProgramOptions({"--root", "/r", "--config", path}, &program, &error))
        << path;
    EXPECT_EQ(error, "cannot read the configuration file " + path + ": " + reason);
  }
}

TEST(ServerOptionsFormsTest, TrustedProxyIsAnAddress) {
  // Stored forms are normalised: hex is lowercased and zero runs are compressed, so
  // "2001:DB8:0:0::7" becomes "2001:db8::7". An IPv4-mapped address keeps its dotted tail.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"10.0.0.5", "10.0.0.5"},
      {"::1", "::1"},
      {"2001:DB8:0:0::7", "2001:db8::7"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
  };
  for (const auto& [text, stored] : good) {
    TServerOptions o;
    bool help = false;
    std::string error;
    ASSERT_TRUE(ParseServerOptions({"--root", "/r", "--trusted-proxy", text}, &o, &help, &error))
        << text << ": " << error;
    EXPECT_EQ(o.trusted_proxy, stored);
  }
  // Host names, out-of-range or short IPv4, brackets, zone suffixes, a leading space and the empty
  // string are all refused, and the text is echoed unchanged in the message. The "=" form lets the
  // empty value reach the address check.
  for (const std::string bad :
       {"not-an-address", "localhost", "10.0.0.256", "10.0.0", "[::1]", "fe80::1%lo", " ::1", ""}) {
    TServerOptions o;
    bool help = false;
    std::string error;
    EXPECT_FALSE(ParseServerOptions({"--root", "/r", "--trusted-proxy=" + bad}, &o, &help, &error))
        << bad;
    EXPECT_EQ(error, "bad value for --trusted-proxy (an IPv4 or IPv6 address): " + bad);
  }
}

TEST(ConfigFileTest, TheCommandLineWinsOverTheFile) {
  TTempDir dir;
  WriteFileBytes(dir.File("s.conf"), "root = /from/file\ncache = 1M\nmax-body = 2M\n");
  TServerProgramOptions program;
  std::string error;
  // The command-line --cache 4M beats the file's 1M even though it comes before --config. root and
  // max-body, which are absent from the command line, come from the file.
  ASSERT_TRUE(ParseServerProgramOptions({"--cache", "4M", "--config", dir.File("s.conf")}, &program,
                                        &error))
      << error;
  EXPECT_EQ(program.config_file, dir.File("s.conf"));
  EXPECT_EQ(program.server.root, "/from/file");
  EXPECT_EQ(program.server.cache_bytes, 4 << 20);
  EXPECT_EQ(program.server.max_body_bytes, 2 << 20);

  // A missing file is reported with the system's error text after the path.
  EXPECT_FALSE(ParseServerProgramOptions({"--config", dir.File("none.conf")}, &program, &error));
  EXPECT_EQ(error, "cannot read the configuration file " + dir.File("none.conf") +
                       ": No such file or directory");

  // --version is accepted without --root, and --check-config is a plain flag next to the usual
  // options.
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

  // Suffix letters are case-insensitive, and a following "iB" or "B" changes nothing; all of them
  // are multiples of 1024. A lone "B" means plain bytes.
  const std::vector<std::pair<std::string, int64_t>> counts = {
      {"100", 100},      {"1k", 1024},        {"1K", 1024},    {"1KiB", 1024},
      {"1kb", 1024},     {"3m", 3 << 20},     {"3M", 3 << 20}, {"3MB", 3 << 20},
      {"2g", 2LL << 30}, {"2GiB", 2LL << 30}, {"7B", 7},
  };
  for (const auto& [text, bytes] : counts) {
    int64_t value = -1;
    EXPECT_TRUE(ParseByteCount(text, &value)) << text;
    EXPECT_EQ(value, bytes) << text;
    // Each count is also turned back into text with ByteCountText and parsed again, which must
    // give the same number.
    EXPECT_TRUE(ParseByteCount(ByteCountText(bytes), &value));
    EXPECT_EQ(value, bytes) << ByteCountText(bytes);
  }
  // Fractions, signs, inner spaces, a bare suffix, an unknown letter and the partial "Mi" form are
  // all refused.
  for (const std::string bad : {"", "K", "1.5M", "12X", "1Mi", "-1", "1 M"}) {
    int64_t value = 0;
    EXPECT_FALSE(ParseByteCount(bad, &value)) << bad;
  }
}

TEST(ServerOptionsFormsTest, MirrorOfNamesHostAndPort) {
  TServerOptions o;
  std::string error;
  ASSERT_TRUE(ApplyConfigText("mirror-of = central.example.com:8080\nmirror-check = 5\n", "m.conf",
                              &o, &error))
      << error;
  EXPECT_EQ(o.mirror_host, "central.example.com");
  EXPECT_EQ(o.mirror_port, 8080);
  EXPECT_EQ(o.mirror_check_seconds, 5);
  // By default there is no mirror host and the check period is 30 seconds.
  EXPECT_TRUE(TServerOptions().mirror_host.empty());
  EXPECT_EQ(TServerOptions().mirror_check_seconds, 30);

  bool help = false;
  // A bracketed IPv6 host is stored without its brackets, as with listen.
  ASSERT_TRUE(ParseServerOptions({"--root", "/r", "--mirror-of", "[::1]:81"}, &o, &help, &error))
      << error;
  EXPECT_EQ(o.mirror_host, "::1");
  EXPECT_EQ(o.mirror_port, 81);
  // Only the decoded length, 32 bytes, and the value of the final byte are checked.
  const std::string key_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  ASSERT_TRUE(
      ParseServerOptions({"--root", "/r", "--mirror-publisher-key", key_text}, &o, &help, &error))
      << error;
  ASSERT_EQ(o.mirror_publisher_key.size(), 32u);
  EXPECT_EQ(o.mirror_publisher_key[31], '\x1f');
  // Refused values: a host with no port, port 0 or 65536, an empty host, and a check period of 0
  // or 86401 seconds.
  const std::vector<std::vector<std::string>> refused = {
      {"--mirror-of", "central"},       {"--mirror-of", "central:0"}, {"--mirror-of", ":8080"},
      {"--mirror-of", "central:65536"}, {"--mirror-check", "0"},      {"--mirror-check", "86401"},
  };
  for (const std::vector<std::string>& args : refused) {
    std::vector<std::string> line = {"--root", "/r"};
    line.insert(line.end(), args.begin(), args.end());
    EXPECT_FALSE(ParseServerOptions(line, &o, &help, &error)) << args[1];
    // Only that the message names the offending option is checked, not its wording.
    EXPECT_NE(error.find(args[0]), std::string::npos) << error;
  }
}

}  // namespace
