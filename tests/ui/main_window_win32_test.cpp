// The Win32 launcher window, seen from outside as the system sees it: its
// frame, its child windows in creation (and tab) order with their places,
// texts and styles, and what the entry's filling puts into the boxes and
// posts to the start button. Needs a display (Xvfb under wine).
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include "ui/main_window_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/launch_params.h"
#include "net/fault_server.h"
#include "ui/module_names.h"

namespace {

std::wstring Text(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  std::wstring lower = name;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  return lower;
}

// A child's place in its parent's client area.
RECT PlaceOf(HWND child) {
  RECT rect;
  GetWindowRect(child, &rect);
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// The child windows in z-order, which is their creation and tab order.
std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    children.push_back(child);
  return children;
}

class MainWindowWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window of the test before ended its message loop on destruction.
    DrainMessages();
    std::string error;
    ASSERT_TRUE(form_.Create(error)) << error;
    window_ = FindWindowW(L"TCorvaneBootMainForm", nullptr);
    ASSERT_NE(window_, nullptr);
    children_ = Children(window_);
    ASSERT_EQ(children_.size(), 7u);
  }
  // Posted clicks must not outlive the window they were meant for.
  void TearDown() override { DrainMessages(); }

  static void DrainMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  HWND Edit1() const { return children_[1]; }
  HWND Edit2() const { return children_[2]; }
  HWND Start() const { return children_[3]; }
  HWND Edit3() const { return children_[5]; }
  HWND Edit4() const { return children_[6]; }

  TCorvaneBootMainForm form_;
  HWND window_ = nullptr;
  std::vector<HWND> children_;
};

TEST_F(MainWindowWin32Test, FrameIsFixedWithCloseBoxOnlyAndCentred) {
  EXPECT_EQ(Text(window_), L"澄嶺資訊系統啟動程式");
  RECT client;
  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, 450);
  EXPECT_EQ(client.bottom, 177);
  const LONG style = GetWindowLongW(window_, GWL_STYLE);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));

  RECT frame, work;
  GetWindowRect(window_, &frame);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_LE(std::abs((frame.left + frame.right) - (work.left + work.right)), 1);
  EXPECT_LE(std::abs((frame.top + frame.bottom) - (work.top + work.bottom)), 1);
  // The icon from the program's resources.
  EXPECT_NE(GetClassLongPtrW(window_, GCLP_HICON), 0);
}

TEST_F(MainWindowWin32Test, ChildrenInCreationOrderWithTheirPlacesTextsAndStyles) {
  struct Expected {
    const wchar_t* window_class;
    RECT place;
    const wchar_t* text;
    bool tab_stop;
    bool read_only;
  };
  const Expected expected[] = {
      {L"msctls_progress32", {0, 168, 450, 177}, L"", false, false},
      {L"edit", {137, 25, 391, 48}, L"127.0.0.1", true, false},
      {L"edit", {397, 25, 439, 48}, L"80", true, false},
      {L"button", {175, 110, 272, 138}, L"啟動", true, false},
      {L"button", {317, 110, 414, 138}, L"離開", true, false},
      {L"edit", {137, 54, 439, 77}, L"", true, true},
      {L"edit", {137, 83, 439, 106}, L"", true, true},
  };
  for (size_t i = 0; i < children_.size(); ++i) {
    SCOPED_TRACE(i);
    const Expected& want = expected[i];
    EXPECT_EQ(ClassOf(children_[i]), want.window_class);
    const RECT place = PlaceOf(children_[i]);
    EXPECT_EQ(place.left, want.place.left);
    EXPECT_EQ(place.top, want.place.top);
    EXPECT_EQ(place.right, want.place.right);
    EXPECT_EQ(place.bottom, want.place.bottom);
    EXPECT_EQ(Text(children_[i]), want.text);
    const LONG style = GetWindowLongW(children_[i], GWL_STYLE);
    EXPECT_EQ((style & WS_TABSTOP) != 0, want.tab_stop);
    if (want.window_class == std::wstring(L"edit")) {
      EXPECT_EQ((style & ES_READONLY) != 0, want.read_only);
    }
  }
}

// Moved to a monitor at 150 % (144 DPI), the window takes the frame the
// system suggests and lays out its children and fonts at that scale.
TEST_F(MainWindowWin32Test, ADpiChangeScalesTheChildrenAndFonts) {
  constexpr UINT kDpiChanged = 0x02E0;
  RECT frame;
  GetWindowRect(window_, &frame);
  RECT client;
  GetClientRect(window_, &client);
  const int border_x = (frame.right - frame.left) - client.right;
  const int border_y = (frame.bottom - frame.top) - client.bottom;
  RECT suggested = {frame.left, frame.top, frame.left + 675 + border_x, frame.top + 266 + border_y};
  SendMessageW(window_, kDpiChanged, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));

  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, 675);
  EXPECT_EQ(client.bottom, 266);
  // Each 96 DPI left, top, width and height times 1.5, rounded half up.
  const RECT expected[] = {
      {0, 252, 675, 266},   {206, 38, 587, 73},  {596, 38, 659, 73},   {263, 165, 409, 207},
      {476, 165, 622, 207}, {206, 81, 659, 116}, {206, 125, 659, 160},
  };
  for (size_t i = 0; i < children_.size(); ++i) {
    SCOPED_TRACE(i);
    const RECT place = PlaceOf(children_[i]);
    EXPECT_EQ(place.left, expected[i].left);
    EXPECT_EQ(place.top, expected[i].top);
    EXPECT_EQ(place.right, expected[i].right);
    EXPECT_EQ(place.bottom, expected[i].bottom);
  }
  // The window's 15-pixel font at 23 pixels.
  LOGFONTW font = {};
  auto* handle = reinterpret_cast<HFONT>(SendMessageW(Edit1(), WM_GETFONT, 0, 0));
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(GetObjectW(handle, sizeof(font), &font), 0);
  EXPECT_EQ(font.lfHeight, -23);
}

// A five-digit port is shown whole in the port box, at 100 % and at 150 %:
// its text, in the box's own font, fits between the box's inner margins.
TEST_F(MainWindowWin32Test, AFiveDigitPortFitsItsBox) {
  auto fits = [&] {
    SetWindowTextW(Edit2(), L"65535");
    auto* font = reinterpret_cast<HFONT>(SendMessageW(Edit2(), WM_GETFONT, 0, 0));
    if (font == nullptr) return ::testing::AssertionFailure() << "no font";
    RECT client;
    GetClientRect(Edit2(), &client);
    const auto margins = static_cast<DWORD>(SendMessageW(Edit2(), EM_GETMARGINS, 0, 0));
    const int room = client.right - LOWORD(margins) - HIWORD(margins);
    HDC dc = GetDC(Edit2());
    HGDIOBJ old_font = SelectObject(dc, font);
    SIZE size = {};
    GetTextExtentPoint32W(dc, L"65535", 5, &size);
    SelectObject(dc, old_font);
    ReleaseDC(Edit2(), dc);
    if (size.cx < room) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "text " << size.cx << " px, room " << room << " px";
  };
  EXPECT_TRUE(fits());
  constexpr UINT kDpiChanged = 0x02E0;
  RECT frame;
  GetWindowRect(window_, &frame);
  SendMessageW(window_, kDpiChanged, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&frame));
  EXPECT_TRUE(fits());
}

TEST_F(MainWindowWin32Test, TabGoesThroughBoxesAndButtonsInTheirOrder) {
  ShowWindow(window_, SW_SHOWNA);
  const HWND order[] = {Edit1(), Edit2(), Start(), children_[4], Edit3(), Edit4(), Edit1()};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(GetNextDlgTabItem(window_, order[i], FALSE), order[i + 1]);
  }
  ShowWindow(window_, SW_HIDE);
}

TEST_F(MainWindowWin32Test, FormCreateBuildsTheChineseModuleList) {
  EXPECT_EQ(form_.LanguageCode, u"L0404");
  ASSERT_EQ(form_.ModuleList.size(), kModuleNames.size());
  for (size_t i = 0; i < kModuleNames.size(); ++i) EXPECT_EQ(form_.ModuleList[i], kModuleNames[i]);
}

// The entry's steps 4 to 9 for one set of launch parameters: the boxes, and
// whether a click was posted to the start button.
struct FillCase {
  const char* name;
  TLaunchParams params;
  std::wstring address, port, module, company;
  bool click_posted;
};

TEST_F(MainWindowWin32Test, FillingFromTheParametersSetsTheBoxesAndPostsTheClick) {
  auto params = [](std::u16string host, int32_t port, int32_t module) {
    TLaunchParams p;
    p.ServerHost = std::move(host);
    p.ServerPort = port;
    p.ModuleIndex = module;
    p.CmNo = u"C001";
    return p;
  };
  const FillCase cases[] = {
      {"host and port", params(u"srv.example", 8080, 1), L"srv.example", L"8080", L"進銷存管理系統",
       L"C001", true},
      {"port 0 (letters in the port field)", params(u"srv.example", 0, 0), L"srv.example", L"0",
       L"會計總帳系統", L"C001", false},
      {"no host", params(u"", 80, 0), L"", L"80", L"會計總帳系統", L"C001", false},
      {"module \"*\"", params(u"srv.example", 80, -1), L"srv.example", L"80", L"", L"C001", true},
      {"module past the list", params(u"srv.example", 80, 19), L"srv.example", L"80", L"", L"C001",
       true},
      {"last module, without a code", params(u"srv.example", 80, 18), L"srv.example", L"80",
       L"權限設定系統", L"C001", true},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetWindowTextW(Edit3(), L"");
    form_.FillFromLaunchParams(c.params, 0);
    EXPECT_EQ(Text(Edit1()), c.address);
    EXPECT_EQ(Text(Edit2()), c.port);
    EXPECT_EQ(Text(Edit3()), c.module);
    EXPECT_EQ(Text(Edit4()), c.company);

    // WM_LBUTTONDOWN, then WM_LBUTTONUP, both with 0 and 0, to the start
    // button's window, and nothing else for it.
    std::vector<MSG> posted;
    MSG message;
    while (PeekMessageW(&message, Start(), 0, 0, PM_REMOVE | PM_QS_POSTMESSAGE))
      posted.push_back(message);
    if (c.click_posted) {
      ASSERT_EQ(posted.size(), 2u);
      EXPECT_EQ(posted[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
      EXPECT_EQ(posted[1].message, static_cast<UINT>(WM_LBUTTONUP));
      for (const MSG& m : posted) {
        EXPECT_EQ(m.hwnd, Start());
        EXPECT_EQ(m.wParam, 0u);
        EXPECT_EQ(m.lParam, 0);
      }
    } else {
      EXPECT_TRUE(posted.empty()) << posted.size() << " messages posted";
    }
  }
}

// A server that takes the request and stays silent: the window keeps
// answering its messages while the server check waits, and its close box
// ends the message loop while the server still holds the call (where closing
// the request's handle does not end a blocking call, the call is left
// behind: LeftRunning).
TEST_F(MainWindowWin32Test, TheCloseBoxAnswersDuringASilentServerCall) {
  TFaultServer server;
  server.AddScript({TFaultServer::Pause(30000)});
  ASSERT_TRUE(server.Start());
  const TLaunchParams saved = LaunchParams;
  LaunchParams.ServerHost = u"127.0.0.1";
  LaunchParams.ServerPort = server.Port();
  form_.FillFromLaunchParams(LaunchParams, 0);

  std::atomic<bool> call_seen{false};
  std::atomic<bool> answered{false};
  std::thread user([&] {
    // Once the request has reached the server, the call waits for it.
    for (int i = 0; i < 200 && server.Requests().empty(); ++i) Sleep(50);
    call_seen = !server.Requests().empty();
    DWORD_PTR result = 0;
    answered = SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &result) != 0;
    PostMessageW(window_, WM_CLOSE, 0, 0);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(form_.Run(), 0);
  const auto ran = std::chrono::steady_clock::now() - started;
  user.join();
  // Ends the server's silence, so that a call left behind returns and the
  // form can be destroyed.
  server.Stop();
  LaunchParams = saved;

  EXPECT_TRUE(call_seen) << "the server never saw the request";
  EXPECT_TRUE(answered) << "the window did not answer during the call";
  // Far below the server's silence and the call's own time limit (3 s).
  EXPECT_LT(ran, std::chrono::seconds(20));
  EXPECT_EQ(FindWindowW(L"TCorvaneBootMainForm", nullptr), nullptr);
}

}  // namespace
