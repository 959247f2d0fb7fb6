// The Win32 file notions behind the download and the work files: share
// modes, attributes, file times, renames that must not replace.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "pack/stream.h"
#include "platform/file_ops.h"
#include "platform/file_stream.h"
#include "platform/process.h"
#include "platform/win32_text.h"
#include "support/test_support.h"

namespace {

// Asks the system directly whether a second opener with these rights gets in.
bool SecondOpenSucceeds(const std::u16string& path, DWORD access) {
  // Both share flags are offered, so a failure means the file is missing or an open handle refuses
  // to share the requested rights.
  TWinHandle h(CreateFileW(WinText(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return h.ok();
}

TEST(Win32FileStream, ShareModesOfEachWayOfOpening) {
  TTempDir dir;
  const std::u16string path = dir.WFile("work.bin");
  {
    TFileStream created = TFileStream::Create(path);
    created.Write("abc", 3);
    // Create lets readers and writers in (the download copies confirmed
    // pieces into its new file), but nobody exclusively.
    EXPECT_TRUE(SecondOpenSucceeds(path, GENERIC_READ));
    EXPECT_TRUE(SecondOpenSucceeds(path, GENERIC_WRITE));
    // The created stream still holds its handle, which no exclusive opener can pass.
    EXPECT_FALSE(CanOpenExclusively(path));
  }
  // Once the stream closes at the end of its block, the file is free.
  EXPECT_TRUE(CanOpenExclusively(path));
  {
    TFileStream shared = TFileStream::OpenReadWriteShareRead(path);
    EXPECT_TRUE(SecondOpenSucceeds(path, GENERIC_READ));
    // This way of opening lets readers in but keeps writers out.
    EXPECT_FALSE(SecondOpenSucceeds(path, GENERIC_WRITE));
    EXPECT_FALSE(CanOpenExclusively(path));
  }
  {
    TFileStream reader = TFileStream::OpenRead(path);
    // A plain reader shares both reading and writing.
    EXPECT_TRUE(SecondOpenSucceeds(path, GENERIC_READ | GENERIC_WRITE));
  }
  // CreateExclusive refuses a name that exists and keeps out every other opener.
  EXPECT_THROW(TFileStream::CreateExclusive(path), EStreamError);
  const std::u16string fresh = dir.WFile("fresh.bin");
  TFileStream exclusive = TFileStream::CreateExclusive(fresh);
  // Even a plain reader is kept out of the exclusive file while the stream is open.
  EXPECT_FALSE(SecondOpenSucceeds(fresh, GENERIC_READ));
}

TEST(Win32FileStream, PositionalReadWriteResizeAndMissingFile) {
  TTempDir dir;
  const std::u16string path = dir.WFile("data.bin");
  TFileStream s = TFileStream::Create(path);
  s.Write("0123456789", 10);
  s.SetPosition(4);
  char buffer[4] = {};
  EXPECT_EQ(s.Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "4567");
  // Truncating also leaves the position at the new end, 6, as the next check shows.
  s.SetSize(6);
  EXPECT_EQ(s.Size(), 6);
  EXPECT_EQ(s.Position(), 6);
  s.SetPosition(2);
  // From position 2 the first read gets bytes 2 to 5 of the six left; the second finds the end.
  EXPECT_EQ(s.Read(buffer, 4), 4);
  EXPECT_EQ(s.Read(buffer, 4), 0) << "the end after resizing";
  s.Close();
  EXPECT_EQ(ReadFileBytes(dir.File("data.bin")), "012345");
  try {
    TFileStream::OpenRead(dir.WFile("missing.bin"));
    FAIL() << "a missing file opened";
  } catch (const EStreamError& e) {
    // The error text must name the file that could not be opened.
    EXPECT_NE(std::string(e.what()).find("missing.bin"), std::string::npos) << e.what();
  }
}

TEST(Win32FileOps, RunningProgramCannotBeOpenedExclusively) {
  // The test's own running program, which the system keeps held.
  const std::u16string self = SelfExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(FileIsPresent(self));
  EXPECT_FALSE(CanOpenExclusively(self));
}

TEST(Win32FileOps, ReadOnlyAttributeIsClearedAndReplacedTargets) {
  TTempDir dir;
  const std::u16string target = dir.WFile("Nimbara.exe");
  const std::u16string source = dir.WFile("Nimbara.download");
  WriteFileBytes(dir.File("Nimbara.exe"), "old");
  WriteFileBytes(dir.File("Nimbara.download"), "new");
  ASSERT_TRUE(
      SetFileAttributesW(WinText(target).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ClearFileAttributes(target);
  // The system bit is checked too, so clearing removes all three, not only the two set here.
  EXPECT_EQ(GetFileAttributesW(WinText(target).c_str()) &
                (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            0u);
  EXPECT_TRUE(CanOpenExclusively(target));

  // A rename never replaces; MoveFileOver does, also a read-only target.
  EXPECT_FALSE(RenameFileAndWait(source, target));
  // Read-only again, to show MoveFileOver replaces such a target as well.
  SetFileAttributesW(WinText(target).c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(MoveFileOver(source, target));
  EXPECT_EQ(ReadFileBytes(dir.File("Nimbara.exe")), "new");
  EXPECT_FALSE(FileIsPresent(source));
  // The source name is free after the move, so renaming back succeeds.
  EXPECT_TRUE(RenameFileAndWait(target, source));
  EXPECT_TRUE(FileIsPresent(source));
  EXPECT_TRUE(RemoveFile(source));
  EXPECT_TRUE(RemoveFile(source)) << "a file that is gone counts as removed";
  EXPECT_FALSE(RemoveFile(dir.wpath())) << "a folder is not a file";
}

TEST(Win32FileOps, FileTimesAndSizeInWindowsUnits) {
  TTempDir dir;
  const std::u16string path = dir.WFile("t.bin");
  // 2020-01-02 03:04:05.1234567 UTC, and a day and two days later, in 100 ns
  // since 1601: creation, access and write time all differ.
  const uint64_t creation = 132224726451234567ULL;
  // 864000000000 is one day in 100 ns units: 86400 seconds × 10^7.
  const uint64_t access = creation + 864000000000ULL;
  const uint64_t write = access + 864000000000ULL;
  {
    TFileStream s = TFileStream::Create(path);
    s.Write("12345", 5);
    ASSERT_TRUE(s.SetFileTimes(creation, access, write));
  }
  uint64_t read_access = 0, read_write = 0;
  ASSERT_TRUE(ReadFileTimes(path, read_access, read_write));
  EXPECT_EQ(read_write, write);
  EXPECT_EQ(read_access, access);
  TLocalFileInfo info;
  ASSERT_TRUE(ReadLocalFileInfo(path, info));
  EXPECT_EQ(info.WriteTime, write);
  EXPECT_EQ(info.Size, 5);
  EXPECT_FALSE(ReadLocalFileInfo(dir.WFile("none"), info));
}

// Wine on a Unix file system keeps no creation time of its own: it reports
// one made from the Unix times and ignores one that is set.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports this name, so finding it marks the run as under Wine.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Win32FileOps, SetFileTimesSetsTheCreationTime) {
  if (UnderWine()) GTEST_SKIP() << "wine keeps no creation time that could be read back";
  TTempDir dir;
  const std::u16string path = dir.WFile("t.bin");
  const uint64_t creation = 132224726451234567ULL;  // 2020-01-02 03:04:05.1234567 UTC
  {
    TFileStream s = TFileStream::Create(path);
    ASSERT_TRUE(s.SetFileTimes(creation, creation + 1, creation + 2));
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(WinText(path).c_str(), GetFileExInfoStandard, &data));
  // FromFileTime gives the FILETIME as one 64-bit count, to compare with what was set.
  EXPECT_EQ(FromFileTime(data.ftCreationTime), creation);
}

TEST(Win32FileOps, CopiesAndLinks) {
  TTempDir dir;
  WriteFileBytes(dir.File("a"), "abcdefgh");
  WriteFileBytes(dir.File("b"), "12345678");
  // Bytes 2 to 4 of "abcdefgh" ("cde") land at offsets 4 to 6 of "12345678", giving "1234cde8".
  EXPECT_TRUE(CopyFileBytes(dir.WFile("a"), 2, dir.WFile("b"), 4, 3));
  EXPECT_EQ(ReadFileBytes(dir.File("b")), "1234cde8");
  // 6 + 5 = 11 runs past the 8-byte source, so the copy fails.
  EXPECT_FALSE(CopyFileBytes(dir.WFile("a"), 6, dir.WFile("b"), 0, 5)) << "source too short";

  // A read-only destination must still be replaced by CopyFileOver.
  SetFileAttributesW(WinText(dir.WFile("b")).c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(CopyFileOver(dir.WFile("a"), dir.WFile("b")));
  EXPECT_EQ(ReadFileBytes(dir.File("b")), "abcdefgh");

  bool linked = false;
  EXPECT_TRUE(LinkOrCopyFile(dir.WFile("a"), dir.WFile("c"), linked));
  EXPECT_EQ(ReadFileBytes(dir.File("c")), "abcdefgh");
  // A missing source fails and leaves no "d" behind.
  EXPECT_FALSE(LinkOrCopyFile(dir.WFile("none"), dir.WFile("d"), linked));
  EXPECT_FALSE(FileIsPresent(dir.WFile("d")));
}

}  // namespace
