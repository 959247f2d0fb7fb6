// The launcher's log file: where it lives, what a line looks like, rotation
// by size, and a folder that cannot be made.
#include "ui/launcher_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

TEST(LauncherLogTest, LivesInTheUsersCacheFolder) {
  TTempDir home;
  TScopedEnv env;
  env.Set("XDG_CACHE_HOME", home.File("cache"));
  EXPECT_EQ(TLauncherLog::DefaultPath(), home.File("cache") + "/CorvaneBoot/launcher.log");
  env.Unset("XDG_CACHE_HOME");
  env.Set("HOME", home.path());
  EXPECT_EQ(TLauncherLog::DefaultPath(), home.path() + "/.cache/CorvaneBoot/launcher.log");
}

TEST(LauncherLogTest, OneStampedLinePerEventInANewFolder) {
  TTempDir dir;
  const std::string path = dir.File("a/b/launcher.log");
  TLauncherLog log(path, "corvaneboot-cli");
  std::string error;
  ASSERT_TRUE(log.Write("failure: 網站不存在: two\nlines", error)) << error;
  ASSERT_TRUE(log.Write("done", error)) << error;
  const std::string text = ReadFileBytes(path);
  const std::string pid = std::to_string(getpid());
  const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ corvaneboot-cli\\[" + pid +
                        "\\] (.*)\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, line)) << text;
  EXPECT_EQ(match[1], "failure: 網站不存在: two lines");
  EXPECT_EQ(text.substr(text.size() - 5), "done\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(LauncherLogTest, RotatesBySizeKeepingOneOlderFile) {
  TTempDir dir;
  const std::string path = dir.File("launcher.log");
  const int64_t limit = 1000;
  TLauncherLog log(path, "p", limit);
  const std::string text(100, 'x');
  for (int i = 0; i < 30; ++i) log.Write(text + std::to_string(i));
  const std::string current = ReadFileBytes(path);
  const std::string older = ReadFileBytes(path + ".1");
  EXPECT_LE(static_cast<int64_t>(current.size()), limit);
  EXPECT_LE(static_cast<int64_t>(older.size()), limit);
  EXPECT_GT(older.size(), current.size() / 2);
  // Nothing lost between the two: the newest line last, the older file
  // ending right before the current one begins.
  EXPECT_NE(current.find(text + "29\n"), std::string::npos);
  const size_t first = current.find(text) + text.size();
  const int first_number = std::stoi(current.substr(first));
  EXPECT_NE(older.find(text + std::to_string(first_number - 1) + "\n"), std::string::npos);
  EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"launcher.log", "launcher.log.1"}));
}

TEST(LauncherLogTest, FailsWithAReasonWhenTheFolderCannotBeMade) {
  TTempDir dir;
  WriteFileBytes(dir.File("file"), "x");
  TLauncherLog log(dir.File("file/launcher.log"), "p");
  std::string error;
  EXPECT_FALSE(log.Write("text", error));
  EXPECT_NE(error.find(dir.File("file")), std::string::npos) << error;

  TLauncherLog none("", "p");
  EXPECT_TRUE(none.Write("text", error)) << "no cache folder: nothing logged";
}

// The log's path is UTF-8; a folder name that is not cannot be given the
// folder's wide name. Write says so instead of throwing into its caller (a
// window's event loop).
TEST(LauncherLogTest, APathThatIsNotUtf8FailsWithAReason) {
  TTempDir dir;
  TLauncherLog log(dir.File("\xFF/launcher.log"), "p");
  std::string error;
  bool written = true;
  EXPECT_NO_THROW(written = log.Write("text", error));
  EXPECT_FALSE(written);
  EXPECT_EQ(error.rfind("cannot write " + dir.File("\xFF/launcher.log") + ": ", 0), 0u) << error;
}

TEST(LauncherLogTest, StartLineHoldsEverythingButThePassword) {
  TLaunchParams params;
  params.ServerHost = u"web.example";
  params.ServerPort = 8080;
  params.DataDir = u"/srv/x";
  params.ModuleIndex = 3;
  params.CmNo = u"C001";
  params.LoginId = u"使用者";
  params.LoginPasw = u"s3cr3t-pw";
  params.FromCommandLine = 1;
  EXPECT_EQ(LaunchParamsLogText(params, 1),
            "start: host web.example, port 8080, folder /srv/x, module 3, company C001, "
            "login id 使用者, proxy 1, parameters from the command line");
}

}  // namespace
