// The window program's options before any window opens: what each one
// shows, where (a refused option is an error), and the exit status.
#include "ui/window_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WindowEntryTest, OptionsEndTheProgramWithTheirTextAndStatus) {
  struct Case {
    std::vector<std::string> args;
    bool ends;
    int exit_status;
    std::string text;
    bool refused;
  };
  const std::string usage = "usage text\n";
  const std::string version = "corvaneboot (CorvaneBoot) 9.9\n";
  const Case cases[] = {
      {{"corvaneboot"}, false, 0, "", false},
      {{"corvaneboot", "--help"}, true, 0, usage, false},
      {{"corvaneboot", "-h", "--version"}, true, 0, usage, false},
      {{"corvaneboot", "--version"}, true, 0, version, false},
      {{"corvaneboot", "-V"}, true, 0, version, false},
      {{"corvaneboot", "--verbose"},
       true,
       kWindowUsageStatus,
       "corvaneboot: unrecognized option '--verbose'\nusage: corvaneboot [PARAMETER-STRING]\n"
       "Try 'corvaneboot --help' for more information.\n",
       true},
      // A parameter string is no option, even one that starts with "-".
      {{"corvaneboot", "127.0.0.1$80$1$C001$id$pw$"}, false, 0, "", false},
      {{"corvaneboot", "-x$80$1$C001$id$pw$"}, false, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    const TWindowOptionEnd end = WindowOptionOutcome(c.args, usage, version);
    EXPECT_EQ(end.ends, c.ends);
    EXPECT_EQ(end.exit_status, c.exit_status);
    EXPECT_EQ(end.text, c.text);
    EXPECT_EQ(end.refused, c.refused);
  }
}

}  // namespace
