/*
 * Runs a table of argument vectors through ParseToolCommandLine with one fixed option set. The
 * tests check the operands, the flags and the option values it collects, and the outcome it
 * reports. The outcome is kHelp, kVersion or kWrongUsage, with an error text for the last.
 */
#include "tools/tool_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The first list holds options that take no value; the second holds options that consume the next
// argument as their value.
const TToolOptions kOptions = {{"--force", "--show"}, {"--publisher-key", "--sequence"}};

TEST(ToolCommandLineTest, OptionsAndOperandsInAnyOrder) {
  struct TCase {
    std::vector<std::string> args;
    std::vector<std::string> operands;
    std::vector<std::string> flags;
    std::string key;  // the value of --publisher-key, "" when not given
  };
  const std::vector<TCase> cases = {
      {{"in", "out", "h$80$1$"}, {"in", "out", "h$80$1$"}, {}, ""},
      {{"--force", "in", "out", "p"}, {"in", "out", "p"}, {"--force"}, ""},
      {{"in", "--force", "out", "--show"}, {"in", "out"}, {"--force", "--show"}, ""},
      {{"--publisher-key", "KEY", "in", "out"}, {"in", "out"}, {}, "KEY"},
      // A value is taken whatever it looks like; the last one counts.
      {{"--publisher-key", "-1", "--publisher-key", "--force"}, {}, {}, "--force"},
      // "--" ends the options; a lone "-" is an operand.
      {{"--", "--force", "-h"}, {"--force", "-h"}, {}, ""},
      {{"-", "x"}, {"-", "x"}, {}, ""},
      {{}, {}, {}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TToolCommandLine line;
    std::string error;
    // ASSERT returns from the whole test, so one parse that fails to reach kRun skips the cases
    // after it.
    ASSERT_EQ(ParseToolCommandLine(c.args, kOptions, &line, &error), TToolParse::kRun) << error;
    EXPECT_EQ(line.operands, c.operands);
    // flags is compared in its own iteration order, copied into a vector.
    EXPECT_EQ(std::vector<std::string>(line.flags.begin(), line.flags.end()), c.flags);
    // Value gives a pointer that is null when the option never appeared. Has agrees with it, and
    // an option never given, like --sequence here, is absent.
    const std::string* key = line.Value("--publisher-key");
    EXPECT_EQ(key ? *key : "", c.key);
    EXPECT_EQ(line.Has("--publisher-key"), !c.key.empty());
    EXPECT_EQ(line.Has("--sequence"), false);
  }
}

TEST(ToolCommandLineTest, HelpVersionAndWrongUsage) {
  struct TCase {
    std::vector<std::string> args;
    TToolParse outcome;
    std::string error;
  };
  // The first of --help, --version or an unknown option in argument order decides the outcome.
  // Options are matched only by full spelling, so neither a prefix like --seq nor a "=value"
  // suffix is accepted.
  const std::vector<TCase> cases = {
      {{"in", "--help", "--bogus"}, TToolParse::kHelp, ""},
      {{"-h"}, TToolParse::kHelp, ""},
      {{"--version", "--help"}, TToolParse::kVersion, ""},
      {{"in", "--bogus", "--help"}, TToolParse::kWrongUsage, "unrecognized option '--bogus'"},
      {{"--seq", "1"}, TToolParse::kWrongUsage, "unrecognized option '--seq'"},
      {{"--help=x"}, TToolParse::kWrongUsage, "unrecognized option '--help=x'"},
      {{"in", "out", "--sequence"}, TToolParse::kWrongUsage, "option '--sequence' needs a value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TToolCommandLine line;
    std::string error;
    EXPECT_EQ(ParseToolCommandLine(c.args, kOptions, &line, &error), c.outcome);
    // Help and version leave error empty; only wrong usage fills it.
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
