// The launcher's log on Windows: its default place is a Windows path in the
// user's local application data folder, and a log under a folder with backslashes and a
// non-ASCII name (a user's name) is created, appended to and rotated.
#include <gtest/gtest.h>

#include <string>

#include "base/utf.h"
#include "platform/special_folder_path.h"
#include "platform/whole_file.h"
#include "support/test_support.h"
#include "ui/launcher_log.h"

namespace {

TEST(LauncherLogWin32Test, DefaultPathIsAWindowsPathInTheLocalAppDataFolder) {
  // Not the Internet cache, which "delete browsing history" empties.
  std::u16string local;
  ASSERT_TRUE(SpecialFolderPath(28, local));  // CSIDL_LOCAL_APPDATA
  const std::string path = TLauncherLog::DefaultPath();
  EXPECT_EQ(path, WideToUtf8(local) + "\\CorvaneBoot\\launcher.log");
  EXPECT_EQ(path.find("INetCache"), std::string::npos) << path;
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
}

TEST(LauncherLogWin32Test, WritesAndRotatesUnderAWindowsPathWithANonAsciiFolder) {
  TTempDir dir;
  const std::string path = dir.path() + "\\使用者\\CorvaneBoot\\launcher.log";
  // Room for two lines of about 45 bytes, not three.
  TLauncherLog log(path, "corvaneboot", 100);
  std::string error;
  for (const char* text : {"first", "second", "third", "fourth", "fifth"})
    ASSERT_TRUE(log.Write(text, error)) << text << ": " << error;
  // Rotated twice, the second time over the older file.
  std::string newer;
  std::string older;
  ASSERT_TRUE(ReadWholeFile(path, newer, nullptr, &error)) << error;
  ASSERT_TRUE(ReadWholeFile(path + ".1", older, nullptr, &error)) << error;
  EXPECT_NE(newer.find(" corvaneboot["), std::string::npos) << newer;
  EXPECT_NE(newer.find("] fifth\n"), std::string::npos) << newer;
  EXPECT_EQ(newer.find("] fourth\n"), std::string::npos) << newer;
  EXPECT_NE(older.find("] third\n"), std::string::npos) << older;
  EXPECT_NE(older.find("] fourth\n"), std::string::npos) << older;
  EXPECT_EQ(older.find("] second\n"), std::string::npos) << older;
}

}  // namespace
