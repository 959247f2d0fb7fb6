// THeldProgram: what is hashed through the held handle is what starts, even
// when the file under its name is replaced after the hash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pack/signature_file.h"
#include "platform/native_path.h"
#include "platform/process.h"
#include "platform/publisher_crypto.h"
#include "support/test_support.h"

namespace {

// Waits for the started program and gives its exit status (-1: killed).
int WaitFor(int64_t pid) {
  int status = 0;
  if (waitpid(static_cast<pid_t>(pid), &status, 0) != static_cast<pid_t>(pid)) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string CopyOf(const std::string& from) {
  FILE* file = std::fopen(from.c_str(), "rb");
  std::string bytes;
  if (!file) return bytes;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

TEST(HeldProgramTest, HashesThroughTheHandle) {
  TTempDir dir;
  const std::string content = std::string(3 << 20, 'x') + "end";
  WriteFileBytes(dir.File("p"), content);
  THeldProgram held;
  std::string error;
  ASSERT_TRUE(held.Open(dir.WFile("p"), &error)) << error;
  // Replaced and removed under its name: the handle still reads the file it
  // opened.
  WriteFileBytes(dir.File("other"), "other bytes");
  ASSERT_EQ(rename(dir.File("other").c_str(), dir.File("p").c_str()), 0);
  std::string digest;
  int64_t size = 0;
  ASSERT_TRUE(held.Sha256(digest, size, &error)) << error;
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(LowerHex(digest), LowerHex(Sha256(content)));
  // Twice in a row, from the first byte each time.
  ASSERT_TRUE(held.Sha256(digest, size, &error)) << error;
  EXPECT_EQ(LowerHex(digest), LowerHex(Sha256(content)));
  held.Close();
  EXPECT_FALSE(held.IsOpen());
  EXPECT_FALSE(held.Sha256(digest, size, &error));
}

// A program (a script, and a binary with a script as its argument) held,
// then replaced under its name by one that exits 7: the held one runs,
// with its path as argv[0] and the argument as argv[1].
TEST(HeldProgramTest, StartsTheHeldFileNotTheOneNowUnderItsName) {
  TTempDir dir;
  const std::string out = dir.File("out");
  WriteFileBytes(dir.File("argument.sh"), "echo \"binary $0\" > '" + out + "'\n");
  struct TCase {
    const char* what;
    std::string program;
    std::string argument;
    std::string want;
  } cases[] = {
      // The interpreter reads the script through the held descriptor, so
      // it names it /dev/fd/N.
      {"script", "#!/bin/sh\necho \"script ${0%/*} $1\" > '" + out + "'\n", "arg",
       "script /dev/fd arg\n"},
      {"binary", CopyOf("/bin/sh"), dir.File("argument.sh"),
       "binary " + dir.File("argument.sh") + "\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.program.empty());
    std::remove(out.c_str());
    WriteFileBytes(dir.File("p"), c.program);
    ASSERT_EQ(chmod(dir.File("p").c_str(), 0644), 0) << "arrives without execute permission";
    THeldProgram held;
    std::string error;
    ASSERT_TRUE(held.Open(dir.WFile("p"), &error)) << error;
    WriteFileBytes(dir.File("swap"), "#!/bin/sh\nexit 7\n");
    ASSERT_EQ(chmod(dir.File("swap").c_str(), 0755), 0);
    ASSERT_EQ(rename(dir.File("swap").c_str(), dir.File("p").c_str()), 0);
    int64_t pid = 0;
    ASSERT_TRUE(SpawnProgram(held, WidePath(c.argument), pid, &error)) << error;
    EXPECT_EQ(WaitFor(pid), 0);
    EXPECT_EQ(ReadFileBytes(out), c.want);
  }
}

TEST(HeldProgramTest, RefusalsNameTheFileAndTheReason) {
  TTempDir dir;
  WriteFileBytes(dir.File("digits"), "0123456789");
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  THeldProgram held;
  std::string error;
  EXPECT_FALSE(held.Open(dir.WFile("none"), &error));
  EXPECT_EQ(error, "cannot open " + dir.File("none") + ": No such file or directory");
  EXPECT_FALSE(held.Open(dir.WFile("folder"), &error));
  EXPECT_EQ(error, "cannot open " + dir.File("folder") + ": not a regular file");

  // Not a program: the exec fails, the reason comes back, no child is left.
  ASSERT_TRUE(held.Open(dir.WFile("digits"), &error)) << error;
  int64_t pid = 0;
  EXPECT_FALSE(SpawnProgram(held, u"x", pid, &error));
  EXPECT_EQ(error, "cannot start " + dir.File("digits") + ": Exec format error");
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child to wait for";
  THeldProgram none;
  EXPECT_FALSE(SpawnProgram(none, u"x", pid, &error));
}

// Write permission for others is taken away when the file is held; another
// user's file is not held at all (its owner could write it in place after
// the hash). The second case needs root to make a file another user's.
TEST(HeldProgramTest, OnlyThisUsersFileClosedToOthersIsHeld) {
  TTempDir dir;
  WriteFileBytes(dir.File("p"), "#!/bin/sh\n");
  ASSERT_EQ(chmod(dir.File("p").c_str(), 0777), 0);
  THeldProgram held;
  std::string error;
  ASSERT_TRUE(held.Open(dir.WFile("p"), &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(dir.File("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user's";
  ASSERT_EQ(chown(dir.File("p").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(held.Open(dir.WFile("p"), &error));
  EXPECT_EQ(error, "cannot open " + dir.File("p") + ": the file belongs to another user (65534)");
  EXPECT_FALSE(held.IsOpen());
}

}  // namespace
