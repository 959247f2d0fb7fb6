// The Windows programs as the system and an inventory tool see them: each
// carries a version resource that matches the project version and an
// application manifest, and the manifest is in effect where a program runs.
// The programs are looked for beside this test program (build-windows/bin).
// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_version.h"

namespace {

struct TProgram {
  const wchar_t* file;
  bool window;  // scales its own window: per-monitor DPI aware
};

constexpr TProgram kPrograms[] = {
    {L"corvaneboot.exe", true},
    {L"corvaneboot-cli.exe", false},
    {L"corvaneboot-stamp.exe", false},
    {L"nimbara-demo.exe", false},
};

std::wstring BesideThisProgram(const wchar_t* file) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + file;
}

// A function of a system DLL, by name; null when the system lacks it.
template <typename T>
T SystemFunction(HMODULE module, const char* name) {
  return module ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

std::wstring Widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The project version with four parts, as Windows shows a file version.
std::wstring FourPartVersion() {
  std::wstring version = Widened(kCorvaneVersion);
  size_t dots = 0;
  for (wchar_t c : version) dots += c == L'.' ? 1 : 0;
  for (; dots < 3; ++dots) version += L".0";
  return version;
}

// One string of the U.S. English, Unicode table; empty when missing.
std::wstring VersionValue(const std::vector<BYTE>& info, const std::wstring& name) {
  const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), query.c_str(), &value, &length) || length == 0) return {};
  return static_cast<const wchar_t*>(value);
}

// The program's RT_MANIFEST resource 1, or empty.
std::string ManifestText(const std::wstring& path) {
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!image) return {};
  std::string text;
  if (HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    const DWORD size = SizeofResource(image, found);
    if (HGLOBAL loaded = LoadResource(image, found))
      text.assign(static_cast<const char*>(LockResource(loaded)), size);
  }
  FreeLibrary(image);
  return text;
}

TEST(ProgramResourcesTest, EveryProgramCarriesTheProjectVersion) {
  const std::wstring version = FourPartVersion();
  for (const TProgram& program : kPrograms) {
    SCOPED_TRACE(std::string(program.file, program.file + wcslen(program.file)));
    const std::wstring path = BesideThisProgram(program.file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    EXPECT_EQ(VersionValue(info, L"FileVersion"), version);
    EXPECT_EQ(VersionValue(info, L"ProductVersion"), Widened(kCorvaneVersion));
    EXPECT_EQ(VersionValue(info, L"OriginalFilename"), program.file);
    EXPECT_EQ(VersionValue(info, L"ProductName"), L"CorvaneBoot");
    EXPECT_FALSE(VersionValue(info, L"CompanyName").empty());
    EXPECT_EQ(VersionValue(info, L"FileDescription").rfind(L"CorvaneBoot", 0), 0u);

    // The numeric version that Explorer's details and installers compare.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const std::wstring numeric = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                                 std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                                 std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." +
                                 std::to_wstring(LOWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numeric, version);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  }
}

TEST(ProgramResourcesTest, EveryProgramCarriesItsManifest) {
  for (const TProgram& program : kPrograms) {
    SCOPED_TRACE(std::string(program.file, program.file + wcslen(program.file)));
    const std::string manifest = ManifestText(BesideThisProgram(program.file));
    ASSERT_FALSE(manifest.empty()) << "no manifest";
    const auto has = [&manifest](const char* part) {
      return manifest.find(part) != std::string::npos;
    };
    EXPECT_TRUE(has("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"));
    EXPECT_TRUE(has(">true</longPathAware>"));
    EXPECT_TRUE(has("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""));
    // Windows 10 and 11.
    EXPECT_TRUE(has("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"));
    EXPECT_EQ(has(">PerMonitorV2, PerMonitor</dpiAwareness>"), program.window);
    EXPECT_EQ(has(">true/pm</dpiAware>"), program.window);
  }
}

// This test program carries the window's manifest, so the system applies
// it here as it does to corvaneboot.exe.
TEST(ProgramResourcesTest, TheWindowManifestIsInEffect) {
  // Common Controls 6 instead of the classic 5.8: the system loads it from
  // its side-by-side store, where the manifest's dependency points.
  HMODULE controls = GetModuleHandleW(L"comctl32.dll");
  if (!controls) controls = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  wchar_t where[MAX_PATH] = {};
  GetModuleFileNameW(controls, where, MAX_PATH);
  std::wstring lower = where;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  EXPECT_NE(lower.find(L"\\winsxs\\"), std::wstring::npos)
      << std::string(lower.begin(), lower.end());
  EXPECT_NE(lower.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6."),
            std::wstring::npos);

  // Per-monitor DPI awareness (DPI_AWARENESS_PER_MONITOR_AWARE is 2).
  HMODULE user = GetModuleHandleW(L"user32.dll");
  using TGetContext = HANDLE(WINAPI*)();
  using TGetAwareness = int(WINAPI*)(HANDLE);
  const auto get_context = SystemFunction<TGetContext>(user, "GetThreadDpiAwarenessContext");
  const auto get_awareness =
      SystemFunction<TGetAwareness>(user, "GetAwarenessFromDpiAwarenessContext");
  if (!get_context || !get_awareness) GTEST_SKIP() << "the system predates DPI awareness contexts";
  EXPECT_EQ(get_awareness(get_context()), 2);
}

}  // namespace
