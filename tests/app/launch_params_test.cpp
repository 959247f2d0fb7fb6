/*
 * Tests the parameter-string grammar, the embedded parameter blocks with their length-prefixed
 * payload, and LoadLaunchParams with its global state. They also cover the launcher setting file's
 * parsing and location, and the problem text for a host field carrying a port. Tests that load
 * parameters change LaunchParams, ProxyType and the origin globals, and reset them at the end so
 * later tests start from defaults. Outside Windows, CORVANEBOOT_CONF is pointed at a controlled
 * path so no real setting file is read.
 */
#include "app/launch_params.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/exe_attach.h"
#include "pack/text_encodings.h"
#ifndef _WIN32
#include "support/scoped_env.h"
#include "support/test_support.h"
#endif

namespace {

// proxy is held apart from TLaunchParams because ParseLaunchParams writes it through its third
// argument.
struct TExpected {
  std::u16string host;
  int32_t port;
  std::u16string dir;
  int32_t proxy;
  int32_t module;
  std::u16string cm_no, login_id, login_pasw;
};

// *DIR* and *PROXY* are matched in any letter case and must come in that order. A *DIR* after
// *PROXY* is read as the module, giving 0, and shifts the later fields. A module of "*" gives -1,
// while a non-numeric or empty module gives 0.
TEST(ParseLaunchParamsTest, Grammar) {
  const struct {
    const char* name;
    std::u16string S;
    bool port_error;
    TExpected expected;
  } cases[] = {
      {"delivered block 1",
       u"127.0.0.1$80$1$",
       false,
       {u"127.0.0.1", 80, u"", 0, 1, u"", u"", u""}},
      {"host with :port",
       u"srv.example:8443$8080$2$C01$u1$pw$",
       false,
       {u"srv.example", 8080, u"", 0, 2, u"C01", u"u1", u"pw"}},
      {"lower-case dir keeps folder case",
       u"h$1$*dir*/Data/Mixed Case$3$a$b$c$",
       false,
       {u"h", 1, u"/Data/Mixed Case", 0, 3, u"a", u"b", u"c"}},
      {"dir then proxy with trailing text, module *",
       u"h$1$*DiR*CSIDL_APPDATA$*Proxy*anything here$*$a$b$c$",
       false,
       {u"h", 1, u"CSIDL_APPDATA", 1, -1, u"a", u"b", u"c"}},
      {"proxy alone", u"h$1$*PROXY*$4$a$b$c$", false, {u"h", 1, u"", 1, 4, u"a", u"b", u"c"}},
      {"dir after proxy shifts the fields",
       u"h$1$*PROXY*$*DIR*/x$4$a$b$",
       false,
       {u"h", 1, u"", 1, 0, u"4", u"a", u"b"}},
      {"missing final $", u"h$1$2$a$b$c", false, {u"h", 1, u"", 0, 2, u"a", u"b", u""}},
      {"module not a number", u"h$1$x1$a$b$c$", false, {u"h", 1, u"", 0, 0, u"a", u"b", u"c"}},
      {"empty module", u"h$1$$a$b$c$", false, {u"h", 1, u"", 0, 0, u"a", u"b", u"c"}},
      {"dir without closing $", u"h$1$*dir*/no/end", false, {u"h", 1, u"", 0, 0, u"", u"", u""}},
      {"Chinese texts",
       u"\u4f3a\u670d\u5668$80$1$\u516c\u53f8$\u7528\u6236$p$",
       false,
       {u"\u4f3a\u670d\u5668", 80, u"", 0, 1, u"\u516c\u53f8", u"\u7528\u6236", u"p"}},
      {"letters in the port", u"h$8o$2$a$b$c$", true, {u"h", 0, u"", 0, 0, u"", u"", u""}},
      {"port out of range", u"h$99999999999$2$", true, {u"h", 0, u"", 0, 0, u"", u"", u""}},
      {"empty port", u"h$$2$", true, {u"h", 0, u"", 0, 0, u"", u"", u""}},
      {"no separator at all", u"abcd", true, {u"", 0, u"", 0, 0, u"", u"", u""}},
      {"empty string", u"", true, {u"", 0, u"", 0, 0, u"", u"", u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLaunchParams params;
    int32_t proxy = 0;
    // A bad port throws after the host is stored, so "h$8o$2$" leaves host "h", port 0 and later
    // fields at their defaults.
    if (c.port_error) {
      EXPECT_THROW(ParseLaunchParams(c.S, params, proxy), std::invalid_argument);
    } else {
      EXPECT_NO_THROW(ParseLaunchParams(c.S, params, proxy));
    }
    EXPECT_EQ(WideToUtf8(params.ServerHost), WideToUtf8(c.expected.host));
    EXPECT_EQ(params.ServerPort, c.expected.port);
    EXPECT_EQ(WideToUtf8(params.DataDir), WideToUtf8(c.expected.dir));
    EXPECT_EQ(proxy, c.expected.proxy);
    EXPECT_EQ(params.ModuleIndex, c.expected.module);
    EXPECT_EQ(WideToUtf8(params.CmNo), WideToUtf8(c.expected.cm_no));
    EXPECT_EQ(WideToUtf8(params.LoginId), WideToUtf8(c.expected.login_id));
    EXPECT_EQ(WideToUtf8(params.LoginPasw), WideToUtf8(c.expected.login_pasw));
    // ParseLaunchParams itself never sets FromCommandLine; only LoadLaunchParams does.
    EXPECT_EQ(params.FromCommandLine, 0);
  }
}

// A block with the given payload area (cut or filled with "@" to 100 bytes).
std::string Block(int number, std::string area) {
  // resize both cuts a longer area and pads a shorter one with '@'.
  area.resize(kExeAttachPayloadAreaSize, '@');
  // The begin marker is 25 bytes, then comes the 100-byte area, then the end marker at offset 125.
  return ExeAttachBeginMarker(number) + area + ExeAttachEndMarker(number);
}

TEST(ExeAttachPayloadTest, ReadsTheLengthPrefixedPayload) {
  // 97 is the area left after the three-digit length.
  const std::string ninety_seven(97, 'x');
  const struct {
    const char* name;
    std::string area;
    std::string payload;
  } cases[] = {
      {"delivered", "015127.0.0.1$80$1$", "127.0.0.1$80$1$"},
      {"empty", "000", ""},
      {"leading blanks trimmed", "  \t005hello", "hello"},
      {"full area", "097" + ninety_seven, ninety_seven},
      {"length beyond the area", "099" + ninety_seven, ninety_seven},
      {"full area ending in a blank loses it", "097" + std::string(96, 'y') + " ",
       std::string(96, 'y')},
      {"negative length", "-05hello", ""},
      {"UTF-8 bytes kept", "006\xe5\x85\xac\xe5\x8f\xb8", "\xe5\x85\xac\xe5\x8f\xb8"},
  };
  // Leading blanks before the length are skipped. A length beyond the area is cut to the 97 bytes
  // present, a trailing blank is dropped, and a negative length gives an empty payload.
  for (const auto& c : cases) EXPECT_EQ(ExeAttachPayload(Block(2, c.area)), c.payload) << c.name;

  // A non-digit or inner blank in the length, an all-blank area, or an empty area padded to 100
  // blanks throws.
  for (const std::string& bad :
       {std::string("x05hello"), std::string("0 5hello"), std::string(100, ' '), std::string("")}) {
    std::string block = Block(3, "");
    // Replacing only the area keeps both markers valid, so the failure comes from the area alone.
    block.replace(kExeAttachPayloadOffset, kExeAttachPayloadAreaSize,
                  (bad + std::string(100, ' ')).substr(0, 100));
    EXPECT_THROW(ExeAttachPayload(block), std::invalid_argument) << "[" << bad << "]";
  }
}

TEST(ExeAttachBlockTest, DeliveredBlocksOfThisProgram) {
  for (int number = 1; number <= kExeAttachBlockCount; ++number) {
    const std::string block = ExeAttachBlock(number);
    ASSERT_EQ(block.size(), kExeAttachBlockSize);
    EXPECT_EQ(block.substr(0, 25), ExeAttachBeginMarker(number));
    EXPECT_EQ(block.substr(125), ExeAttachEndMarker(number));
    if (number > 1) {
      // Every block after the first ships empty: length "000" and 97 '#'.
      EXPECT_EQ(block.substr(25, 100), "000" + std::string(97, '#'));
    }
  }
  const std::string payload = CORVANE_DEFAULT_SERVER_ADDRESS "$80$1$";
  std::string length = std::to_string(payload.size());
  // The length is zero-padded to three digits; a 15-byte payload gives "015".
  length.insert(0, 3 - length.size(), '0');
  EXPECT_EQ(ExeAttachBlock(1).substr(25, 3 + payload.size()), length + payload);
  EXPECT_EQ(ExeAttachBlock(1).substr(28 + payload.size(), 97 - payload.size()),
            std::string(97 - payload.size(), '#'));
  EXPECT_EQ(WideToUtf8(ReadAttachedParams()), payload);
  // ExeAttachAreaAsBuilt holds only for the exact shipped area. A stamped "000" with '@' padding,
  // a length of 1, a final '@' or a block one byte short all fail.
  EXPECT_TRUE(ExeAttachBlocksAsBuilt());
  EXPECT_TRUE(ExeAttachAreaAsBuilt(ExeAttachBlock(5)));
  // What the stamper writes into an empty block 5, and any other area.
  EXPECT_FALSE(ExeAttachAreaAsBuilt(Block(5, "000")));
  EXPECT_FALSE(ExeAttachAreaAsBuilt(Block(5, "001#" + std::string(96, '#'))));
  EXPECT_FALSE(ExeAttachAreaAsBuilt(Block(5, "000" + std::string(96, '#') + "@")));
  EXPECT_FALSE(ExeAttachAreaAsBuilt(ExeAttachBlock(5).substr(1)));
  // Block numbers outside 1..kExeAttachBlockCount give an empty string.
  EXPECT_EQ(ExeAttachBlock(0), "");
  EXPECT_EQ(ExeAttachBlock(6), "");
}

class TRecordingSink : public TMessageSink {
 public:
  // Recording shown texts lets each test prove that no message appeared.
  void ShowMessage(const std::u16string& text) override { shown.push_back(text); }
  std::vector<std::u16string> shown;
};

TEST(LoadLaunchParamsTest, BlocksCommandLineAndReset) {
#ifndef _WIN32
  TScopedEnv env;
  // A path that does not exist keeps any real setting file out of the test.
  env.Set("CORVANEBOOT_CONF", "/nonexistent/launcher.conf");
#endif
  TRecordingSink sink;
  // With no argument, block 1's built-in string is used.
  LoadLaunchParams(u"", sink);
  EXPECT_TRUE(sink.shown.empty());
  EXPECT_EQ(LaunchParams.FromCommandLine, 0);
  EXPECT_EQ(WideToUtf8(LaunchParams.ServerHost), CORVANE_DEFAULT_SERVER_ADDRESS);
  EXPECT_EQ(LaunchParams.ServerPort, 80);
  EXPECT_EQ(LaunchParams.ModuleIndex, 1);

  // A short command-line argument shows nothing and is parsed as it is.
  LoadLaunchParams(u"ab$", sink);
  EXPECT_TRUE(sink.shown.empty());
  // "ab$" has an empty port field; the parse error is swallowed, leaving port 0 and no message.
  EXPECT_EQ(LaunchParams.FromCommandLine, 1);
  EXPECT_EQ(WideToUtf8(LaunchParams.ServerHost), "ab");
  EXPECT_EQ(LaunchParams.ServerPort, 0);

  // Host and port are reset before the parse; a bad port stops it quietly.
  LaunchParams.ServerPort = 1234;
  // The old port 1234 does not survive because port is reset before parsing.
  LoadLaunchParams(u"other$8o$", sink);
  EXPECT_EQ(WideToUtf8(LaunchParams.ServerHost), "other");
  EXPECT_EQ(LaunchParams.ServerPort, 0);
  EXPECT_EQ(LaunchParams.FromCommandLine, 1);

  // The host's ":1" is dropped and 9000 comes from the port field.
  LoadLaunchParams(u"h:1$9000$*dir*/d$*proxy*$*$c$i$p$", sink);
  EXPECT_EQ(WideToUtf8(LaunchParams.ServerHost), "h");
  EXPECT_EQ(LaunchParams.ServerPort, 9000);
  EXPECT_EQ(WideToUtf8(LaunchParams.DataDir), "/d");
  EXPECT_EQ(ProxyType, 1);
  EXPECT_EQ(LaunchParams.ModuleIndex, -1);
  EXPECT_EQ(WideToUtf8(LaunchParams.LoginPasw), "p");
  EXPECT_TRUE(sink.shown.empty());

  // Restoring the globals keeps later tests from seeing this string.
  LaunchParams = TLaunchParams();
  ProxyType = 0;
}

// '#' starts a comment only at the start of a line, after blanks. A second string is reported with
// its line number while the first is kept. Over 64 KiB, the file counts as present but yields no
// text.
TEST(LauncherConfTest, OneStringBetweenComments) {
  const struct {
    const char* name;
    std::string bytes;
    bool present;
    std::string text;
    std::string problem_part;
  } cases[] = {
      {"empty file", "", false, "", ""},
      {"only comments and blanks", "# the launcher setting\n\n   \n  # srv$80$1$\n", false, "", ""},
      {"string after comments", "# comment\n\nsrv$8080$1$C001$$$\n", true, "srv$8080$1$C001$$$",
       ""},
      {"blanks and CR dropped", "  \tsrv$8080$2$a$b$p w$ \r\n", true, "srv$8080$2$a$b$p w$", ""},
      {"no final newline", "srv$1$", true, "srv$1$", ""},
      {"# inside the string kept", "srv$1$1$C#1$$$\n", true, "srv$1$1$C#1$$$", ""},
      {"two strings", "# c\na$1$\n\nb$2$\n", true, "a$1$", "line 4 holds a second"},
      {"too large", std::string(64 * 1024 + 1, '#'), true, "", "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TLauncherConf conf = ParseLauncherConf(c.bytes);
    EXPECT_EQ(conf.present, c.present);
    EXPECT_EQ(conf.text, c.text);
    if (c.problem_part.empty()) {
      EXPECT_EQ(conf.problem, "");
    } else {
      EXPECT_NE(conf.problem.find(c.problem_part), std::string::npos) << conf.problem;
    }
  }
}

// A folder ending in a "bin" component maps to a sibling etc, except that /usr/bin and /bin map to
// /etc and /opt/<name>/bin to /etc/opt/<name>. Any other folder gives "".
TEST(LauncherConfTest, SettingsFolderOfThePrefixTheProgramIsIn) {
  const struct {
    std::string program_folder, settings;
  } cases[] = {
      {"/usr/bin", "/etc"},
      {"/usr/local/bin", "/usr/local/etc"},
      {"/opt/corvane/bin", "/etc/opt/corvane"},
      {"/home/u/.local/bin/", "/home/u/.local/etc"},
      {"/bin", "/etc"},
      {"/work/build/bin-x", ""},
      {"/work/build/src/ui", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SettingsFolderOfProgramFolder(c.program_folder), c.settings) << c.program_folder;
}

#ifndef _WIN32
// This test program's blocks are as built, so the launcher setting counts
// when there is no argument.
TEST(LauncherConfTest, UsedByAnUnstampedProgramWithoutArgument) {
  TTempDir dir;
  TScopedEnv env;
  const std::string path = dir.File("launcher.conf");
  env.Set("CORVANEBOOT_CONF", path);
  // The environment variable decides the path outright.
  EXPECT_EQ(LauncherConfPath(), path);
  TRecordingSink sink;

  // Missing, then only comments: the built-in block.
  for (const char* bytes : {static_cast<const char*>(nullptr), "# srv$8080$\n"}) {
    if (bytes) WriteFileBytes(path, bytes);
    LoadLaunchParams(u"", sink);
    EXPECT_EQ(LaunchParamsOrigin, TParamsOrigin::kBuiltIn);
    EXPECT_EQ(WideToUtf8(LaunchParams.ServerHost), CORVANE_DEFAULT_SERVER_ADDRESS);
    EXPECT_EQ(LaunchParams.ServerPort, 80);
    EXPECT_EQ(LaunchParamsOriginText(), "the built-in default");
    // The built-in string has no problem text.
    EXPECT_EQ(LaunchParamsProblem(u"", " (note)"), "");
  }

  // Without an argument, the file's string is used: origin kLauncherConf, not FromCommandLine.
  WriteFileBytes(path, "# the company's server\nsrv.example$8080$*PROXY*$3$C001$$$\n");
  LoadLaunchParams(u"", sink);
  EXPECT_EQ(LaunchParamsOrigin, TParamsOrigin::kLauncherConf);
  EXPECT_EQ(LaunchParamsOriginText(), path);
  EXPECT_EQ(WideToUtf8(LaunchParams.ServerHost), "srv.example");
  EXPECT_EQ(LaunchParams.ServerPort, 8080);
  EXPECT_EQ(ProxyType, 1);
  EXPECT_EQ(LaunchParams.ModuleIndex, 3);
  EXPECT_EQ(LaunchParams.FromCommandLine, 0);
  EXPECT_EQ(LaunchParamsProblem(u"", " (note)"), "");

  // The argument still wins.
  LoadLaunchParams(u"cli$2$", sink);
  EXPECT_EQ(LaunchParamsOrigin, TParamsOrigin::kCommandLine);
  EXPECT_EQ(WideToUtf8(LaunchParams.ServerHost), "cli");

  // An unusable string or file is refused, naming the file.
  WriteFileBytes(path, "srv.example:8080$\n");
  // The problem names the file. "srv.example:8080$" leaves the port field empty.
  EXPECT_EQ(LaunchParamsProblem(u"", " (note)"),
            "port: expected a number ending in \"$\", found '' (in a shell, put the string in "
            "single quotes) (the string in " +
                path + ")");
  WriteFileBytes(path, "a$1$\nb$2$\n");
  // rfind at position 0 tests that the text starts with this prefix.
  EXPECT_EQ(LaunchParamsProblem(u"", " (note)").rfind(path + ": line 2 holds a second", 0), 0u);
  LoadLaunchParams(u"", sink);
  // An unusable file yields port 0 rather than the built-in string, and still shows no message.
  EXPECT_EQ(LaunchParams.ServerPort, 0) << "nothing is read from an unusable file";
  EXPECT_TRUE(sink.shown.empty());

  // All four globals the loads touched are reset.
  LaunchParams = TLaunchParams();
  ProxyType = 0;
  LaunchParamsOrigin = TParamsOrigin::kBuiltIn;
  LaunchParamsConfFile.clear();
}
#endif

}  // namespace

namespace {

// A host field that holds "host:port": the launcher keeps the host and takes
// the port field, so the string works when both name the same port; another
// port there means the port field is missing and the later fields slid.
TEST(ParameterStringProblemTest, PortInTheHostField) {
  // A ":port" in the host is accepted when the port field names the same port or when it is not a
  // number. A different number, such as 8080 against '1', is reported with both values.
  const struct {
    std::u16string string;
    std::string problem;
  } cases[] = {
      {u"web.example.com:8080$8080$1$C001$$$", ""},
      {u"web.example.com:x$8080$1$", ""},
      {u"127.0.0.1:8080$1$C001$$$",
       "host: expected a name or address without ':' (the port is the next field, here '1'), "
       "found '127.0.0.1:8080'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParameterStringProblem(c.string), c.problem) << WideToUtf8(c.string);
}

}  // namespace
