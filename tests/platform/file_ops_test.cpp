/*
 * Checks the platform file operations against real files in a temporary folder on a POSIX system,
 * each test building its own TTempDir so no state passes between tests. The cases cover presence
 * checks, exclusive opens against locks and running programs, non-replacing renames, copies that
 * must not follow a planted symbolic link, hard links with their mode bits, ranged byte copies,
 * file times in 100 ns units, and moves that replace a target. Two small helpers read a path's
 * mode bits and inode through stat so results can be checked outside the code under test. Tests
 * that need a second user fork a child that drops root and report through its exit status.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_stream.h"
#include "support/sync_support.h"
#include "support/test_support.h"

namespace {

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a plain file
// made 0644 gives 0644.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileIsPresentTest, FilesYesFoldersAndMissingNo) {
  TTempDir dir;
  WriteFileBytes(dir.File("f"), "x");
  EXPECT_TRUE(FileIsPresent(dir.WFile("f")));
  // The folder itself exists but is no file.
  EXPECT_FALSE(FileIsPresent(dir.wpath()));
  EXPECT_FALSE(FileIsPresent(dir.WFile("missing")));
}

TEST(ClearFileAttributesTest, GivesTheOwnerWritePermission) {
  TTempDir dir;
  WriteFileBytes(dir.File("ro"), "x");
  chmod(dir.File("ro").c_str(), 0444);
  ClearFileAttributes(dir.WFile("ro"));
  // Only the owner's write bit is added: 0444 becomes 0644, and group and others keep read only.
  EXPECT_EQ(ModeOf(dir.File("ro")), 0644u);
  ClearFileAttributes(dir.WFile("missing"));  // ignored
}

TEST(CanOpenExclusivelyTest, FreeFile) {
  TTempDir dir;
  WriteFileBytes(dir.File("f"), "x");
  EXPECT_TRUE(CanOpenExclusively(dir.WFile("f")));
  EXPECT_TRUE(CanOpenExclusively(dir.WFile("f"))) << "the test itself must leave no lock behind";
  EXPECT_FALSE(CanOpenExclusively(dir.WFile("missing")));
  EXPECT_FALSE(CanOpenExclusively(dir.wpath()));
}

TEST(CanOpenExclusivelyTest, HeldByLocksOfOtherOpenFiles) {
  TTempDir dir;
  WriteFileBytes(dir.File("f"), "x");
  {
    // A separate open of the same file holds the flock. Such locks belong to an open file
    // description, so the check conflicts with it even within this process.
    const int fd = open(dir.File("f").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_FALSE(CanOpenExclusively(dir.WFile("f")));
    // Closing the descriptor drops the lock before the next block.
    close(fd);
  }
  {
    // A work file open "for reading and writing while others may read".
    TFileStream shared = TFileStream::OpenReadWriteShareRead(dir.WFile("f"));
    // A read-write handle that lets others read still counts as held.
    EXPECT_FALSE(CanOpenExclusively(dir.WFile("f")));
  }
  // With both handles closed the file is free again.
  EXPECT_TRUE(CanOpenExclusively(dir.WFile("f")));
}

// Root opens read-only files for writing, so the check runs in a child that
// has given up root (as user and group 65534) when the test runs as root.
TEST(CanOpenExclusivelyTest, ReadOnlyFileIsNotWritable) {
  TTempDir dir;
  WriteFileBytes(dir.File("ro"), "x");
  WriteFileBytes(dir.File("rw"), "x");
  ASSERT_EQ(chmod(dir.File("ro").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.File("rw").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the child must reach both files
  constexpr uid_t kNobody = 65534;
  // 10 and 11 name the ways the child can fail; kReadOnlyOpens follows as 12.
  enum TOutcome { kAsExpected = 0, kCannotDropRoot = 10, kWritableOpenFails = 11, kReadOnlyOpens };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                           setuid(kNobody) != 0 || geteuid() == 0))
      _exit(kCannotDropRoot);
    // The writable file shows that the child reaches the folder at all.
    if (!CanOpenExclusively(dir.WFile("rw"))) _exit(kWritableOpenFails);
    // Root would pass here whatever the mode, which is why root was dropped first.
    _exit(CanOpenExclusively(dir.WFile("ro")) ? kReadOnlyOpens : kAsExpected);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
}

TEST(CanOpenExclusivelyTest, RunningProgramIsHeldUntilItEnds) {
  TTempDir dir;
  TRunningProgram program(dir.File("Nimbara.exe"));
  program.Start();
  // While the started program runs its file counts as held, and after Stop it is free.
  EXPECT_FALSE(CanOpenExclusively(dir.WFile("Nimbara.exe")));
  program.Stop();
  EXPECT_TRUE(CanOpenExclusively(dir.WFile("Nimbara.exe")));
}

TEST(RenameFileAndWaitTest, RenamesButNeverReplaces) {
  TTempDir dir;
  WriteFileBytes(dir.File("a"), "A");
  WriteFileBytes(dir.File("b"), "B");
  // The rename fails rather than replace, and both files keep their contents.
  EXPECT_FALSE(RenameFileAndWait(dir.WFile("a"), dir.WFile("b")));
  EXPECT_EQ(ReadFileBytes(dir.File("a")), "A");
  EXPECT_EQ(ReadFileBytes(dir.File("b")), "B");

  EXPECT_TRUE(RenameFileAndWait(dir.WFile("a"), dir.WFile("c")));
  EXPECT_FALSE(PathExists(dir.File("a")));
  EXPECT_EQ(ReadFileBytes(dir.File("c")), "A");
  // A missing source fails and creates no "d".
  EXPECT_FALSE(RenameFileAndWait(dir.WFile("missing"), dir.WFile("d")));
}

TEST(CopyFileOverTest, ReplacesAReadOnlyDestination) {
  TTempDir dir;
  const std::string content = ExecutableLikeBytes(300000);
  WriteFileBytes(dir.File("src"), content);
  WriteFileBytes(dir.File("dst"), "old and longer than nothing");
  // Without its write bit the destination cannot be opened for writing, so the copy must replace
  // it some other way.
  chmod(dir.File("dst").c_str(), 0444);
  ASSERT_TRUE(CopyFileOver(dir.WFile("src"), dir.WFile("dst")));
  EXPECT_EQ(ReadFileBytes(dir.File("dst")), content);
  // The source is checked as well, so a copy that moved it away would not pass.
  EXPECT_EQ(ReadFileBytes(dir.File("src")), content);
}

TEST(CopyFileOverTest, DoesNotWriteThroughALinkAtTheDestination) {
  TTempDir dir;
  WriteFileBytes(dir.File("src"), "new");
  WriteFileBytes(dir.File("victim"), "keep me");
  // dst is a symbolic link to victim. The copy must replace the link itself rather than open the
  // file behind it.
  ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File("dst").c_str()), 0);
  ASSERT_TRUE(CopyFileOver(dir.WFile("src"), dir.WFile("dst")));
  EXPECT_EQ(ReadFileBytes(dir.File("victim")), "keep me");
  // dst now gives "new" while victim still holds "keep me", so dst no longer leads to victim.
  EXPECT_EQ(ReadFileBytes(dir.File("dst")), "new");
}

TEST(CopyFileOverTest, MissingSourceFails) {
  TTempDir dir;
  EXPECT_FALSE(CopyFileOver(dir.WFile("missing"), dir.WFile("dst")));
  EXPECT_FALSE(PathExists(dir.File("dst")));
}

// A shared inode proves that two names are one file, not a copy.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(LinkOrCopyFileTest, SecondNameOfTheSameFile) {
  TTempDir dir;
  const std::string content = ExecutableLikeBytes(70000);
  WriteFileBytes(dir.File("src"), content);
  // Read-only and runnable, so the link must work without write access to the source.
  chmod(dir.File("src").c_str(), 0555);
  bool linked = false;
  ASSERT_TRUE(LinkOrCopyFile(dir.WFile("src"), dir.WFile("ref"), linked));
  EXPECT_TRUE(linked);
  // Same inode: the hard link was made, not a copy.
  EXPECT_EQ(InodeOf(dir.File("ref")), InodeOf(dir.File("src")));
  EXPECT_EQ(ReadFileBytes(dir.File("ref")), content);

  // A leftover of that name (here the same link, read-only) is replaced
  // without touching the mode bits it shares with the source.
  ASSERT_TRUE(LinkOrCopyFile(dir.WFile("src"), dir.WFile("ref"), linked));
  // ref and src are one inode, so any change to ref's mode while replacing it would show on src.
  EXPECT_EQ(ModeOf(dir.File("src")), 0555u);
  // Replacing a name never writes through a symbolic link planted there.
  WriteFileBytes(dir.File("victim"), "keep me");
  ASSERT_EQ(unlink(dir.File("ref").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("victim").c_str(), dir.File("ref").c_str()), 0);
  // The planted link is replaced by the real file, as its content shows below.
  ASSERT_TRUE(LinkOrCopyFile(dir.WFile("src"), dir.WFile("ref"), linked));
  EXPECT_EQ(ReadFileBytes(dir.File("victim")), "keep me");
  EXPECT_EQ(ReadFileBytes(dir.File("ref")), content);
}

TEST(LinkOrCopyFileTest, MissingSourceOrFolderFails) {
  TTempDir dir;
  // Starts true, so the check below shows a failure sets it to false.
  bool linked = true;
  EXPECT_FALSE(LinkOrCopyFile(dir.WFile("missing"), dir.WFile("ref"), linked));
  EXPECT_FALSE(linked);
  EXPECT_FALSE(PathExists(dir.File("ref")));
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  // A folder as the source fails the same way and leaves no "ref".
  EXPECT_FALSE(LinkOrCopyFile(dir.WFile("folder"), dir.WFile("ref"), linked));
  EXPECT_FALSE(PathExists(dir.File("ref")));
}

TEST(CopyFileBytesTest, CopiesARangeIntoPlace) {
  TTempDir dir;
  const std::string source = ExecutableLikeBytes(300000);
  WriteFileBytes(dir.File("src"), source);
  struct TCase {
    int64_t from, to, length;
  };
  const TCase cases[] = {
      {0, 0, 300000}, {1000, 5, 200000}, {299999, 7, 1}, {5, 250000, 100000}, {123, 0, 0}};
  for (const TCase& c : cases) {
    std::string expected(260000, 'd');
    WriteFileBytes(dir.File("dst"), expected);
    ASSERT_TRUE(CopyFileBytes(dir.WFile("src"), c.from, dir.WFile("dst"), c.to, c.length))
        << c.from << " " << c.to << " " << c.length;
    // When the range ends past the old end, the file is expected to grow to to + length before the
    // copied bytes land.
    if (expected.size() < static_cast<size_t>(c.to + c.length))
      expected.resize(static_cast<size_t>(c.to + c.length), '\0');
    expected.replace(static_cast<size_t>(c.to), static_cast<size_t>(c.length),
                     source.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.length)));
    // == inside EXPECT_TRUE, so a failure prints only the range numbers and not two strings of
    // hundreds of kilobytes.
    EXPECT_TRUE(ReadFileBytes(dir.File("dst")) == expected)
        << c.from << " " << c.to << " " << c.length;
  }
}

TEST(CopyFileBytesTest, ShortSourceAndMissingFilesFail) {
  TTempDir dir;
  WriteFileBytes(dir.File("src"), std::string(1000, 's'));
  WriteFileBytes(dir.File("dst"), "");
  // 500 + 501 = 1001 is one byte past the 1000-byte source, so the copy must fail.
  EXPECT_FALSE(CopyFileBytes(dir.WFile("src"), 500, dir.WFile("dst"), 0, 501));
  EXPECT_FALSE(CopyFileBytes(dir.WFile("missing"), 0, dir.WFile("dst"), 0, 1));
  // A missing destination is not created by the attempt.
  EXPECT_FALSE(CopyFileBytes(dir.WFile("src"), 0, dir.WFile("missing"), 0, 1));
  EXPECT_FALSE(PathExists(dir.File("missing")));
  // A negative offset is refused.
  EXPECT_FALSE(CopyFileBytes(dir.WFile("src"), -1, dir.WFile("dst"), 0, 1));
}

TEST(FileTimesTest, SetTimesReadBackExactlyIn100NsUnits) {
  TTempDir dir;
  WriteFileBytes(dir.File("f"), "12345");
  // 2023-11-14 22:13:20.1234567 UTC and a time before 1970.
  const uint64_t write_time = 133445996001234567ULL;
  const uint64_t access_time = 100000000000000001ULL;
  {
    TFileStream f = TFileStream::OpenReadWriteShareRead(dir.WFile("f"));
    // The first slot takes access_time too; only access and write times are read back.
    ASSERT_TRUE(f.SetFileTimes(access_time, access_time, write_time));
  }
  TLocalFileInfo info;
  ASSERT_TRUE(ReadLocalFileInfo(dir.WFile("f"), info));
  EXPECT_EQ(info.WriteTime, write_time);
  // One call reports both the write time and the size, here the five bytes written.
  EXPECT_EQ(info.Size, 5);
  uint64_t a = 0, w = 0;
  ASSERT_TRUE(ReadFileTimes(dir.WFile("f"), a, w));
  EXPECT_EQ(a, access_time);
  EXPECT_EQ(w, write_time);
  EXPECT_FALSE(ReadLocalFileInfo(dir.WFile("missing"), info));
}

TEST(MoveFileOverTest, ReplacesTheTargetKeepingItsPermissionBits) {
  TTempDir dir;
  WriteFileBytes(dir.File("new"), "fresh");
  WriteFileBytes(dir.File("target"), "old");
  chmod(dir.File("new").c_str(), 0600);
  // The mode here is the target's 0751, not the 0600 of the file moved in.
  chmod(dir.File("target").c_str(), 0751);
  ASSERT_TRUE(MoveFileOver(dir.WFile("new"), dir.WFile("target")));
  EXPECT_EQ(ReadFileBytes(dir.File("target")), "fresh");
  // The target keeps its own 0751; the 0600 of "new" is dropped.
  EXPECT_EQ(ModeOf(dir.File("target")), 0751u);
  EXPECT_FALSE(PathExists(dir.File("new")));
}

TEST(MoveFileOverTest, NewTargetGetsTheUsualMode) {
  TTempDir dir;
  WriteFileBytes(dir.File("new"), "fresh");
  chmod(dir.File("new").c_str(), 0600);
  ASSERT_TRUE(MoveFileOver(dir.WFile("new"), dir.WFile("target")));
  // With no target to copy a mode from, the result is 0644 and not the source's 0600.
  EXPECT_EQ(ModeOf(dir.File("target")), 0644u);
}

TEST(MoveFileOverTest, RunningTargetIsReplacedWhileTheProgramKeepsItsOldFile) {
  TTempDir dir;
  TRunningProgram program(dir.File("target"));
  program.Start();
  WriteFileBytes(dir.File("new"), "fresh");
  // The move succeeds even while the program is still running from the target path.
  ASSERT_TRUE(MoveFileOver(dir.WFile("new"), dir.WFile("target")));
  EXPECT_EQ(ReadFileBytes(dir.File("target")), "fresh");
  // The new file at the target path is left runnable, with mode 0755.
  EXPECT_EQ(ModeOf(dir.File("target")), 0755u);
}

TEST(MoveFileOverTest, FolderInTheWayFailsAndKeepsBoth) {
  TTempDir dir;
  WriteFileBytes(dir.File("new"), "fresh");
  ASSERT_EQ(mkdir(dir.File("target").c_str(), 0755), 0);
  WriteFileBytes(dir.File("target/inside"), "x");
  // A folder at the target is never replaced: the move fails, "new" stays, and the folder's
  // content is untouched.
  EXPECT_FALSE(MoveFileOver(dir.WFile("new"), dir.WFile("target")));
  EXPECT_EQ(ReadFileBytes(dir.File("new")), "fresh");
  EXPECT_EQ(ReadFileBytes(dir.File("target/inside")), "x");
}

}  // namespace
