#include "platform/file_lock.h"

#include <gtest/gtest.h>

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

TEST(FileLockTest, MissingFolderFailsWithPathAndReason) {
  TTempDir dir;
  TFileLock lock;
  std::string error;
  EXPECT_EQ(lock.TryTake(WidePath(dir.File("no/x.lock")), &error), TResult::kFailed);
  EXPECT_EQ(error, dir.File("no/x.lock") + ": No such file or directory");
}

}  // namespace
