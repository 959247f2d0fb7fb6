#include "platform/file_lock.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/native_path.h"
#include "support/test_support.h"

namespace {

using TResult = TFileLock::TResult;

TEST(FileLockTest, OneHolderAtATimeAndTheFileGoesWithTheLast) {
  TTempDir dir;
  const std::u16string path = WidePath(dir.File("x.lock"));
  TFileLock first, second;
  ASSERT_EQ(first.TryTake(path), TResult::kTaken);
  EXPECT_EQ(second.TryTake(path), TResult::kBusy);
  EXPECT_FALSE(second.Held());
  first.Release();
  EXPECT_FALSE(PathExists(dir.File("x.lock")));
  EXPECT_EQ(second.TryTake(path), TResult::kTaken);
  EXPECT_EQ(first.TryTake(path), TResult::kBusy);
}

TEST(FileLockTest, LeftoverFileWithoutAHolderBlocksNobody) {
  TTempDir dir;
  WriteFileBytes(dir.File("x.lock"), "left by a process that died");
  TFileLock lock;
  EXPECT_EQ(lock.TryTake(WidePath(dir.File("x.lock"))), TResult::kTaken);
}

// Nobody else may open a new lock file (whoever can open it can take the
// lock and hold up every update), whatever the umask; a link planted under
// its name is not followed.
TEST(FileLockTest, NewLockFileIsPrivateAndLinksAreNotFollowed) {
  TTempDir dir;
  const mode_t old = umask(0);
  TFileLock lock;
  const TResult got = lock.TryTake(WidePath(dir.File("x.lock")));
  umask(old);
  ASSERT_EQ(got, TResult::kTaken);
  struct stat st;
  ASSERT_EQ(stat(dir.File("x.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  lock.Release();

  ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), dir.File("y.lock").c_str()), 0);
  std::string error;
  EXPECT_EQ(lock.TryTake(WidePath(dir.File("y.lock")), &error), TResult::kFailed);
  EXPECT_EQ(error, dir.File("y.lock") + ": Too many levels of symbolic links");
  EXPECT_FALSE(PathExists(dir.File("elsewhere")));
}

TEST(FileLockTest, MissingFolderFailsWithPathAndReason) {
  TTempDir dir;
  TFileLock lock;
  std::string error;
  EXPECT_EQ(lock.TryTake(WidePath(dir.File("no/x.lock")), &error), TResult::kFailed);
  EXPECT_EQ(error, dir.File("no/x.lock") + ": No such file or directory");
}

// A lock file another user made, taken by this user: runs each case in a
// child that has given up root (user and group 65534), so the tests must
// run as root to have two users.
TEST(FileLockTest, AnotherUsersLockFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kNobody = 65534;
  TTempDir dir;
  // The folder is not the child's to write: the lock file stays its maker's.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.File("x.lock");
  struct Case {
    const char* name;
    mode_t mode;
    bool held_here;  // this process holds the lock meanwhile
    TResult want;
    std::string want_error;
  } cases[] = {
      {"readable, free", 0644, false, TResult::kTaken, ""},
      {"readable, held", 0644, true, TResult::kBusy, ""},
      {"unreadable", 0600, false, TResult::kDenied, path + ": Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(path, "");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    TFileLock here;
    if (c.held_here) {
      ASSERT_EQ(here.TryTake(WidePath(path)), TResult::kTaken);
    }
    // Exit status: the result's number, or 20 + it when the text differs.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
      TFileLock lock;
      std::string error;
      const TResult got = lock.TryTake(WidePath(path), &error);
      _exit(static_cast<int>(got) + (error == c.want_error ? 0 : 20));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.want));
    EXPECT_EQ(TFileLock::OwnerOf(WidePath(path)), "root");
    here.Release();
    if (PathExists(path)) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
  }
  EXPECT_EQ(TFileLock::OwnerOf(WidePath(path)), "") << "no file, no owner";
}

}  // namespace
