// The Win32 special folders, code page 950, processes, settings files and
// the data folder's Windows paths.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/data_folder.h"
#include "app/special_folders.h"
#include "pack/signature_file.h"
#include "pack/text_encodings.h"
#include "platform/code_page.h"
#include "platform/folders.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/publisher_crypto.h"
#include "platform/special_folder_path.h"
#include "platform/win32_text.h"
#include "support/test_support.h"

namespace {

TEST(Win32CodePage, Big5RoundTripsAndReplacements) {
  struct Case {
    std::u16string wide;
    std::string ansi;
  } cases[] = {
      {u"", ""},
      {u"abc 123", "abc 123"},
      {u"中文", "\xA4\xA4\xA4\xE5"},
      {u"A中", "A\xA4\xA4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToAnsi(c.wide), c.ansi) << WideToUtf8(c.wide);
    EXPECT_EQ(AnsiToWide(c.ansi), c.wide) << WideToUtf8(c.wide);
  }
  // A character code page 950 cannot hold becomes "?".
  EXPECT_EQ(WideToAnsi(u"a\u0E01b"), "a?b");
}

TEST(Win32SpecialFolders, ShellPathsWithBackslashesAndNoneForVirtualFolders) {
  std::u16string documents;
  ASSERT_TRUE(MyDocumentsPath(documents));
  ASSERT_GE(documents.size(), 3u);
  EXPECT_EQ(documents.substr(1, 2), u":\\") << WideToUtf8(documents);
  EXPECT_NE(documents.back(), u'\\');
  EXPECT_EQ(documents.find(u'/'), std::u16string::npos);

  std::u16string appdata;
  ASSERT_TRUE(SpecialFolderPath(SpecialFolderByName(u"csidl_appdata"), appdata));
  EXPECT_NE(appdata, documents);

  // What the shell does not know has no path and leaves the text alone.
  std::u16string untouched = u"kept";
  for (int32_t unknown : {0xFF, -1}) {
    EXPECT_FALSE(SpecialFolderPath(unknown, untouched)) << unknown;
    EXPECT_EQ(untouched, u"kept");
  }
  // A "*DIR*" text that names no special folder is the folder itself.
  EXPECT_EQ(BrowserBaseFolder(u"D:\\Corvane"), u"D:\\Corvane");
  EXPECT_EQ(BrowserBaseFolder(u"CSIDL_PERSONAL"), documents);
}

TEST(Win32SpecialFolders, LogsLieInTheLocalAppDataFolderNotTheInternetCache) {
  std::u16string base;
  ASSERT_TRUE(LogBaseFolderPath(base));
  wchar_t local[MAX_PATH + 1] = {};
  const DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH + 1);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(base, RemoveTrailingBackslash(FromWinText(local, size))) << WideToUtf8(base);
  // The Internet cache lies below it; "delete browsing history" empties it.
  std::u16string cache;
  ASSERT_TRUE(SpecialFolderPath(32, cache));  // CSIDL_INTERNET_CACHE
  EXPECT_NE(base, cache);
}

TEST(Win32SpecialFolders, ForceFolderCreatesEveryLevel) {
  TTempDir dir;
  const std::u16string deep = dir.wpath() + u"\\a\\b\\c\\";
  EXPECT_TRUE(ForceFolder(deep));
  EXPECT_TRUE(FolderExists(dir.wpath() + u"\\a\\b\\c"));
  WriteFileBytes(dir.File("file"), "x");
  std::string error;
  EXPECT_FALSE(ForceFolder(dir.wpath() + u"\\file\\below", &error));
  // The level that could not be made: a file holds its name.
  EXPECT_NE(error.find("\\file: "), std::string::npos) << error;
}

TEST(Win32Settings, WritesEntriesThroughTheProfileApi) {
  TTempDir dir;
  const std::u16string file = dir.WFile("Wellcome.ini");
  std::string error;
  ASSERT_TRUE(WriteIniString(file, u"VEXTTEST_SESSION", u"TEST_ID", u"TEST OK", &error));
  ASSERT_TRUE(WriteIniString(file, u"VEXTTEST_SESSION", u"OTHER", u"2", &error));
  ASSERT_TRUE(WriteIniString(file, u"VEXTTEST_SESSION", u"TEST_ID", u"TEST OK", &error));
  wchar_t value[64] = {};
  GetPrivateProfileStringW(L"VEXTTEST_SESSION", L"TEST_ID", L"", value, 64, WinText(file).c_str());
  EXPECT_EQ(std::wstring(value), L"TEST OK");
  const std::string text = ReadFileBytes(dir.File("Wellcome.ini"));
  EXPECT_EQ(text.find("[VEXTTEST_SESSION]"), text.rfind("[VEXTTEST_SESSION]")) << text;

  EXPECT_FALSE(WriteIniString(dir.wpath() + u"\\missing\\x.ini", u"S", u"K", u"V", &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(Win32DataFolder, WindowsCandidatesAndTheProbeFile) {
  EXPECT_EQ(kFixedDataFolder, u"C:\\CorvaneWeb");
  EXPECT_EQ(kSharedDataFolder, u"C:\\ProgramData\\CorvaneWeb");
  TTempDir dir;
  // No candidate exists: the documents folder's CorvaneWeb, created, unprobed.
  const std::u16string chosen =
      ChooseDataFolder({dir.wpath() + u"\\absent1", dir.wpath() + u"\\absent2"}, dir.wpath());
  std::u16string documents;
  ASSERT_TRUE(MyDocumentsPath(documents));
  EXPECT_EQ(chosen, documents + u"\\CorvaneWeb");
  EXPECT_TRUE(FolderExists(chosen));
  EXPECT_FALSE(PathExists(dir.File("absent1")));

  // An existing, writable candidate is chosen and keeps its probe file.
  const std::u16string present = dir.wpath() + u"\\present";
  CreateDirectoryW(WinText(present).c_str(), nullptr);
  EXPECT_EQ(ChooseDataFolder({dir.wpath() + u"\\absent1", present}, dir.wpath()), present);
  EXPECT_NE(ReadFileBytes(dir.File("present\\Wellcome.ini")).find("TEST_ID=TEST OK"),
            std::string::npos);
}

std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (PathExists(path)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return ReadFileBytes(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::string();
}

bool SamePath(const std::u16string& a, const std::u16string& b) {
  return CompareStringOrdinal(WinText(a).c_str(), -1, WinText(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

TEST(Win32Process, ParentAndProgramFileOfAProcess) {
  const std::u16string self = SelfExecutablePath();
  EXPECT_TRUE(SamePath(ProcessExeName(CurrentProcessId()), self))
      << WideToUtf8(ProcessExeName(CurrentProcessId()));
  EXPECT_EQ(ParentProcessId(0), 0);
  EXPECT_EQ(ProcessExeName(0), u"");

  // A child of ours, held suspended while it is asked about (its program
  // file is known only once it runs, so that is asked of this process above).
  std::wstring command_line = L"\"" + WinText(self) + L"\" --gtest_list_tests";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(CreateProcessW(WinText(self).c_str(), command_line.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED, nullptr, nullptr, &startup, &child));
  EXPECT_EQ(ParentProcessId(child.dwProcessId), CurrentProcessId());
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, 5000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(ParentProcessId(child.dwProcessId), 0) << "a process that is gone";
}

TEST(Win32Process, StartsAProgramWithOneArgument) {
  const std::u16string self = SelfExecutablePath();
  // The demo browser keeps its argument beside itself; a copy in a folder
  // with a blank in its name shows that the program path is quoted.
  TTempDir dir;
  const std::filesystem::path demo =
      std::filesystem::path(WinText(self)).parent_path() / L"nimbara-demo.exe";
  const std::u16string folder = dir.wpath() + u"\\with blank";
  ASSERT_TRUE(ForceFolder(folder));
  const std::u16string copy = folder + u"\\Nimbara.exe";
  ASSERT_TRUE(CopyFileW(demo.wstring().c_str(), WinText(copy).c_str(), FALSE));
  const std::u16string launch =
      u"CORVANEBOOT=TRUE,BASE=MTI3LjAuMC4x,PORT=ODA=,LOGINTYPE=MQ==,CM_NO=,LOGINID=,LOGINPASW=,"
      u"CORVANEWEBDIR=,PARENT_EXENAME=,PARENT_PARENT_EXENAME=,PROXY_TYPE=MA==";
  int64_t pid = 0;
  std::string error;
  ASSERT_TRUE(SpawnProgram(copy, launch, pid, &error, SW_SHOWNORMAL)) << error;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(WaitForFile(WideToUtf8(copy) + ".arg"), WideToUtf8(launch));
  pid = 0;
  // The system's reason follows the path. (The shell shows its own error
  // box first; where it cannot, as on a machine without a display, the
  // reason is that box's failure rather than "file not found".)
  const std::u16string missing = folder + u"\\missing.exe";
  error.clear();
  EXPECT_FALSE(SpawnProgram(missing, u"x", pid, &error));
  const std::string named = "cannot start " + WideToUtf8(missing) + ": ";
  ASSERT_EQ(error.substr(0, named.size()), named) << error;
  EXPECT_GT(error.size(), named.size()) << "no reason after the path";
  EXPECT_EQ(pid, 0);
  EXPECT_FALSE(SpawnProgram(u"", u"x", pid));
}

// A held program cannot be written, replaced or removed until it is
// closed; it is hashed through the handle and started while held.
TEST(Win32Process, HeldProgramCannotBeReplacedAndStarts) {
  const std::filesystem::path demo =
      std::filesystem::path(WinText(SelfExecutablePath())).parent_path() / L"nimbara-demo.exe";
  TTempDir dir;
  const std::u16string copy = dir.wpath() + u"\\Nimbara.exe";
  const std::u16string other = dir.wpath() + u"\\other.exe";
  ASSERT_TRUE(CopyFileW(demo.wstring().c_str(), WinText(copy).c_str(), FALSE));
  WriteFileBytes(WideToUtf8(other), "other bytes");
  const std::string bytes = ReadFileBytes(WideToUtf8(copy));

  THeldProgram held;
  std::string error;
  ASSERT_TRUE(held.Open(copy, &error)) << error;
  EXPECT_FALSE(
      MoveFileExW(WinText(other).c_str(), WinText(copy).c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(DeleteFileW(WinText(copy).c_str()));
  EXPECT_FALSE(MoveFileExW(WinText(copy).c_str(), WinText(other + u"2").c_str(), 0));
  TWinHandle writer(CreateFileW(WinText(copy).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer.ok());
  std::string digest;
  int64_t size = 0;
  ASSERT_TRUE(held.Sha256(digest, size, &error)) << error;
  EXPECT_EQ(size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(LowerHex(digest), LowerHex(Sha256(bytes)));

  const std::u16string launch = u"CORVANEBOOT=TRUE,BASE=MTI3LjAuMC4x";
  int64_t pid = 0;
  ASSERT_TRUE(SpawnProgram(held, launch, pid, &error, SW_SHOWNORMAL)) << error;
  EXPECT_EQ(WaitForFile(WideToUtf8(copy) + ".arg"), WideToUtf8(launch));
  held.Close();
  EXPECT_FALSE(SpawnProgram(held, launch, pid, &error));
}

// A folder the launcher makes has an access list of its own: this user,
// SYSTEM and the Administrators, nothing inherited.
TEST(Win32Folders, OwnFolderGetsItsOwnAccessList) {
  TTempDir dir;
  const std::u16string folder = dir.wpath() + u"\\a\\b";
  std::string error;
  ASSERT_TRUE(ForceOwnFolder(folder, &error)) << error;
  ASSERT_TRUE(FolderExists(folder));
  // wine derives a folder's access list from its Unix mode and keeps none
  // that was given.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll && GetProcAddress(ntdll, "wine_get_version"))
    GTEST_SKIP() << "wine keeps no access list that could be read back";
  for (const std::u16string& path : {dir.wpath() + u"\\a", folder}) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(
        GetNamedSecurityInfoW(WinText(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor),
        static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << WideToUtf8(path);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 3) << WideToUtf8(path);
    LocalFree(descriptor);
  }
}

// A key of the classes root, removed with everything below it. (The tests
// run in a throw-away wine prefix, where the classes root is writable.)
class TScopedClassKey {
 public:
  explicit TScopedClassKey(std::wstring name) : name_(std::move(name)) {}
  ~TScopedClassKey() { RegDeleteTreeW(HKEY_CLASSES_ROOT, name_.c_str()); }
  TScopedClassKey(const TScopedClassKey&) = delete;
  TScopedClassKey& operator=(const TScopedClassKey&) = delete;
  // Sets the default value of the key, or of its subkey below.
  bool SetDefault(const std::wstring& below, const std::wstring& value) const {
    const std::wstring path = below.empty() ? name_ : name_ + L"\\" + below;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
      return false;
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    const bool ok =
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       bytes) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
  }

 private:
  std::wstring name_;
};

TEST(Win32Process, StartsAFileThroughTheShellsAssociation) {
  // A file that is no program, of a type the demo browser opens: only the
  // shell's association can start it.
  TTempDir dir;
  const std::filesystem::path demo =
      std::filesystem::path(WinText(SelfExecutablePath())).parent_path() / L"nimbara-demo.exe";
  const std::u16string opener = dir.wpath() + u"\\opener.exe";
  ASSERT_TRUE(CopyFileW(demo.wstring().c_str(), WinText(opener).c_str(), FALSE));
  const TScopedClassKey type(L".corvanetest");
  const TScopedClassKey kind(L"CorvaneTest.Document");
  if (!type.SetDefault(L"", L"CorvaneTest.Document"))
    GTEST_SKIP() << "the classes root is not writable here";
  ASSERT_TRUE(kind.SetDefault(L"shell\\open\\command", L"\"" + WinText(opener) + L"\" \"%1\""));

  const std::u16string document = dir.wpath() + u"\\page.corvanetest";
  WriteFileBytes(WideToUtf8(document), "not a program");
  int64_t pid = 0;
  std::string error;
  ASSERT_TRUE(SpawnProgram(document, u"x", pid, &error, SW_SHOWNORMAL)) << error;
  EXPECT_GT(pid, 0);
  // The opener received the file as its argument.
  EXPECT_EQ(WaitForFile(WideToUtf8(opener) + ".arg"), WideToUtf8(document));
}

}  // namespace
