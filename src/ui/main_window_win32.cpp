// windows.h comes first.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include "ui/main_window_win32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <thread>

#include "base/utf.h"
#include "platform/win32_text.h"

namespace {

// Resource identifiers of resources/corvaneboot.rc.
constexpr int kIconId = 1;
constexpr int kBackgroundId = 100;

// Child window identifiers, clear of IDOK and IDCANCEL, which the dialog
// keys (Enter, Esc) send.
enum : int {
  kProgressBar1Id = 100,
  kTntEdit1Id,
  kTntEdit2Id,
  kTntButton1Id,
  kTntButton2Id,
  kTntEdit3Id,
  kTntEdit4Id,
};

// Posted by the start button's click: the start sequence runs from the
// window's own message, once the button has finished its click.
constexpr UINT kRunStartSequence = WM_APP + 1;
// Sent by the sequence's thread: lparam points to a TWindowCall that runs on
// the window's thread; the answer is 1 once it ran.
constexpr UINT kWindowCall = WM_APP + 2;
// Posted by the sequence's thread as its last step.
constexpr UINT kStartSequenceEnded = WM_APP + 3;

// How long a closed window waits for a running sequence to return before
// the process leaves the sequence behind: a server call ends within a tenth
// of a second of being cancelled, unless the system holds it in a blocking
// call that closing its handle does not end.
constexpr UINT_PTR kCloseGraceTimer = 1;
constexpr UINT kCloseGraceMs = 500;

// A piece of the front end's work that the sequence's thread hands to the
// window's thread; an exception it throws travels back with it.
struct TWindowCall {
  std::function<void()> run;
  std::exception_ptr error;
};

constexpr int kClientWidth = 450;
constexpr int kClientHeight = 177;
constexpr int kPictureHeight = 168;
constexpr wchar_t kWindowClass[] = L"TCorvaneBootMainForm";
// Character heights in pixels: the window's, the source indicator's and the
// "Proxy" label's.
constexpr int kFormFontHeight = 15;
constexpr int kIndicatorFontHeight = 11;
constexpr int kProxyFontHeight = 12;

constexpr COLORREF kBlack = RGB(0x00, 0x00, 0x00);
constexpr COLORREF kRed = RGB(0xFF, 0x00, 0x00);
constexpr COLORREF kNavy = RGB(0x00, 0x00, 0x80);

// The window's Ming face, best first: the system's own names, then the
// free face a Linux machine (or a wine prefix) may carry.
constexpr const wchar_t* kMingFaces[] = {L"新細明體",       L"PMingLiU",       L"細明體",
                                         L"MingLiU",        L"AR PL UMing TW", L"AR PL UMing HK",
                                         L"AR PL New Sung", L"AR PL UMing CN"};
// The source indicator's face, where installed.
constexpr wchar_t kIndicatorFace[] = L"@Arial Unicode MS";

// A face the system has, and whether it has it for the Big5 character set.
struct TFace {
  std::wstring name;
  BYTE charset = DEFAULT_CHARSET;
};

struct TFaceProbe {
  bool found = false;
  bool big5 = false;
};

int CALLBACK OnFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM data) {
  auto* probe = reinterpret_cast<TFaceProbe*>(data);
  probe->found = true;
  if (font->lfCharSet == CHINESEBIG5_CHARSET) probe->big5 = true;
  return 1;
}

// True with face filled when the system has a face of that name.
bool FindFace(HDC dc, const wchar_t* name, TFace& face) {
  LOGFONTW query = {};
  query.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(query.lfFaceName, name, LF_FACESIZE);
  TFaceProbe probe;
  EnumFontFamiliesExW(dc, &query, OnFace, reinterpret_cast<LPARAM>(&probe), 0);
  if (!probe.found) return false;
  face.name = name;
  face.charset = probe.big5 ? CHINESEBIG5_CHARSET : DEFAULT_CHARSET;
  return true;
}

// The first Ming face the system has; without any, the first name, which
// the font mapper replaces by its nearest face.
TFace MingFace(HDC dc) {
  TFace face;
  for (const wchar_t* name : kMingFaces)
    if (FindFace(dc, name, face)) return face;
  face.name = kMingFaces[0];
  face.charset = CHINESEBIG5_CHARSET;
  return face;
}

// A font of face with the given character height in pixels.
HFONT MakeFont(const TFace& face, int height) {
  return CreateFontW(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, face.charset,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, face.name.c_str());
}

// Deletes a GDI object (font, bitmap) on every path.
template <typename T>
class TGdiObject {
 public:
  TGdiObject() = default;
  ~TGdiObject() { Reset(nullptr); }
  TGdiObject(const TGdiObject&) = delete;
  TGdiObject& operator=(const TGdiObject&) = delete;
  void Reset(T object) {
    if (object_) DeleteObject(object_);
    object_ = object;
  }
  T get() const { return object_; }

 private:
  T object_ = nullptr;
};

// A label: drawn by the window, not a window of its own.
struct TLabel {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool auto_size = true;  // the width follows the caption
  bool transparent = true;
  UINT align = DT_LEFT;
  COLORREF color = kBlack;
  HFONT font = nullptr;
  bool visible = true;
  // Where the caption's room ends (a caption wider than that is elided).
  int right_limit = kClientWidth;
  std::wstring text;
  bool elided = false;

  RECT Rect() const { return RECT{left, top, left + width, top + height}; }
};

std::wstring W(const std::u16string& text) { return WinText(text); }

std::u16string WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  return FromWinText(text.data(), static_cast<size_t>(std::max(copied, 0)));
}

}  // namespace

class TCorvaneBootMainForm::TWindow : public TStartFrontEnd {
 public:
  explicit TWindow(TCorvaneBootMainForm& form) : form_(form), status_(*this), bar_(*this) {}
  ~TWindow() override {
    terminated_.Cancel();
    if (hwnd_) DestroyWindow(hwnd_);
    JoinSequence();
    if (sequence_done_) CloseHandle(sequence_done_);
  }

  bool Create(std::string& error);
  void FillFromLaunchParams(const TLaunchParams& params, int32_t proxy_type);
  int Run();
  bool LeftRunning() const { return left_running_; }

  // TStartFrontEnd.
  void SetMessageLine(const std::u16string& text) override {
    SetLabelText(TntLabel3, W(EscapeControls(std::u16string_view(text))));
  }
  TStatusText& StatusLine() override { return status_; }
  TProgressBar* ProgressBar() override { return &bar_; }
  void SetStartEnabled(bool enabled) override;
  void ProcessMessages() override;
  void Close() override { RequestClose(); }
  std::u16string AddressText() override { return WindowText(TntEdit1); }
  std::u16string PortText() override { return WindowText(TntEdit2); }
  std::u16string ParentExeName() override { return form_.ParentExeName; }
  const TCancelToken& Terminated() override { return terminated_; }

  TLauncherLog* log = nullptr;
  std::u16string parameter_problem;

 private:
  class TStatusLabel : public TStatusText {
   public:
    explicit TStatusLabel(TWindow& window) : window_(window) {}
    void SetText(const std::u16string& text) override {
      window_.SetLabelText(window_.TntLabel5, W(EscapeControls(std::u16string_view(text))));
    }

   private:
    TWindow& window_;
  };

  class TBar : public TProgressBar {
   public:
    explicit TBar(TWindow& window) : window_(window), figures_(SteadySeconds) {}
    // A position past the maximum leaves the bar full.
    void SetMaximum(int64_t maximum) override {
      maximum_ = static_cast<int>(std::clamp<int64_t>(maximum, 1, std::numeric_limits<int>::max()));
      SendMessageW(window_.ProgressBar1, PBM_SETRANGE32, 0, maximum_);
      if (figures_.SetMaximum(maximum)) ShowFigures();
    }
    void SetPosition(int64_t position) override {
      const int64_t limited = std::clamp<int64_t>(position, 0, maximum_);
      SendMessageW(window_.ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(limited), 0);
      figures_.SetPosition(position);
    }
    void SetByteTotal(int64_t bytes) override {
      if (figures_.SetByteTotal(bytes)) ShowFigures();
    }
    void PieceDone(int64_t bytes, bool confirmed) override {
      if (figures_.PieceDone(bytes, confirmed)) ShowFigures();
    }

   private:
    void ShowFigures() { window_.SetFiguresText(W(figures_.Text())); }

    TWindow& window_;
    int maximum_ = 100;
    TWindowFigures figures_;
  };

  // The front end the start sequence sees on its own thread: every call
  // that touches the window is sent to the window's thread and runs there,
  // so the window keeps answering (its close box above all) while a server
  // call blocks the sequence. Once the window is gone the calls do nothing.
  class TSequenceFront : public TStartFrontEnd {
   public:
    explicit TSequenceFront(TWindow& window) : window_(window), status_(*this), bar_(*this) {}
    void SetMessageLine(const std::u16string& text) override {
      OnWindow([&] { window_.SetMessageLine(text); });
    }
    TStatusText& StatusLine() override { return status_; }
    TProgressBar* ProgressBar() override { return &bar_; }
    void SetStartEnabled(bool enabled) override {
      OnWindow([&] { window_.SetStartEnabled(enabled); });
    }
    // The window's thread processes its messages all the time.
    void ProcessMessages() override {}
    void Close() override {
      OnWindow([&] { window_.RequestClose(); });
    }
    std::u16string AddressText() override {
      std::u16string text;
      OnWindow([&] { text = window_.AddressText(); });
      return text;
    }
    std::u16string PortText() override {
      std::u16string text;
      OnWindow([&] { text = window_.PortText(); });
      return text;
    }
    std::u16string ParentExeName() override { return parent_exe_name_; }
    const TCancelToken& Terminated() override { return window_.terminated_; }

    // Set on the window's thread before the sequence's thread starts.
    HWND target = nullptr;
    std::u16string parent_exe_name_;

   private:
    class TStatus : public TStatusText {
     public:
      explicit TStatus(TSequenceFront& front) : front_(front) {}
      void SetText(const std::u16string& text) override {
        front_.OnWindow([&] { front_.window_.status_.SetText(text); });
      }

     private:
      TSequenceFront& front_;
    };
    class TBarCalls : public TProgressBar {
     public:
      explicit TBarCalls(TSequenceFront& front) : front_(front) {}
      void SetMaximum(int64_t maximum) override {
        front_.OnWindow([&] { front_.window_.bar_.SetMaximum(maximum); });
      }
      void SetPosition(int64_t position) override {
        front_.OnWindow([&] { front_.window_.bar_.SetPosition(position); });
      }
      void SetByteTotal(int64_t bytes) override {
        front_.OnWindow([&] { front_.window_.bar_.SetByteTotal(bytes); });
      }
      void PieceDone(int64_t bytes, bool confirmed) override {
        front_.OnWindow([&] { front_.window_.bar_.PieceDone(bytes, confirmed); });
      }

     private:
      TSequenceFront& front_;
    };

    // Runs run on the window's thread and waits for it; rethrows what it
    // threw. Nothing happens once the window is gone.
    void OnWindow(const std::function<void()>& run) {
      TWindowCall call{run, nullptr};
      if (SendMessageW(target, kWindowCall, 0, reinterpret_cast<LPARAM>(&call)) == 1 && call.error)
        std::rethrow_exception(call.error);
    }

    TWindow& window_;
    TStatus status_;
    TBarCalls bar_;
  };

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  // WM_COMMAND: true when it was a click of one of the buttons.
  bool OnCommand(WPARAM wparam);
  // True while the mouse is over the shown "Proxy" label.
  bool OverProxyLabel() const;

  void PickFonts();
  // False with error when the system refuses one of the child windows.
  bool CreateControls(std::string& error);
  HWND Child(const wchar_t* window_class, const wchar_t* text, DWORD style, DWORD ex_style, int id,
             int left, int top, int width, int height);
  void CreateStatusTip();

  void SetLabelText(TLabel& label, const std::wstring& text);
  // The transfer's figures, right-aligned on the status line's row; the
  // status line then ends a few pixels before them.
  void SetFiguresText(const std::wstring& text);
  void Measure(TLabel& label);
  void Paint(HDC target);
  void PaintLabel(HDC dc, const TLabel& label);

  // Starts the start sequence on a thread of its own.
  void TntButton1Click();
  // The sequence has returned (kStartSequenceEnded): shows how it ended.
  void StartSequenceEnded();
  // The close grace has passed with the sequence still running.
  void LeaveSequenceBehind();
  // Waits until the sequence's thread has ended, still answering the
  // calls it sends meanwhile.
  void JoinSequence();
  void TntButton2Click() { RequestClose(); }
  // The close box, the exit button and the sequence's own close.
  void RequestClose();
  void Log(const std::string& text) {
    if (log) log->Write(text);
  }

  TCorvaneBootMainForm& form_;
  TStatusLabel status_;
  TBar bar_;
  TCancelToken terminated_;
  HINSTANCE instance_ = GetModuleHandleW(nullptr);
  HWND hwnd_ = nullptr;
  bool running_ = false;
  bool closing_ = false;

  // The start sequence's thread and what it hands back; sequence_result_ is
  // written by that thread before it signals sequence_done_ and read here
  // only after the thread has been joined.
  TSequenceFront sequence_front_{*this};
  std::thread sequence_;
  HANDLE sequence_done_ = nullptr;
  TStartResult sequence_result_;
  // The window was closed and its sequence, stuck in a call the system does
  // not end, was left running.
  bool left_running_ = false;

  TGdiObject<HFONT> form_font_;
  TGdiObject<HFONT> indicator_font_;
  TGdiObject<HFONT> proxy_font_;
  TGdiObject<HBITMAP> picture_;
  TFace form_face_;
  TFace indicator_face_;

  // Labels and the picture, in creation order.
  TLabel TntLabel2;
  // Image1: the picture, drawn over TntLabel2 and under the labels below.
  TLabel TntLabel1;
  TLabel TntLabel3;
  TLabel TntLabel4;
  TLabel TntLabel5;
  TLabel Label15;
  // The transfer's size, speed and time left while bytes arrive.
  TLabel FiguresLabel;

  // Child windows, in creation order, which is also their tab order.
  HWND ProgressBar1 = nullptr;
  HWND TntEdit1 = nullptr;
  HWND TntEdit2 = nullptr;
  HWND TntButton1 = nullptr;
  HWND TntButton2 = nullptr;
  HWND TntEdit3 = nullptr;
  HWND TntEdit4 = nullptr;
  // Shows the status line's whole text over it while it is elided.
  HWND status_tip_ = nullptr;
  // Why the system refused the last child window that Child asked for.
  DWORD child_error_ = 0;
};

bool TCorvaneBootMainForm::TWindow::Create(std::string& error) {
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance_;
  window_class.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(kIconId));
  window_class.hIconSm = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(kIconId),
                                                       IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                       GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  window_class.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    error = "cannot register the window class: " + SystemErrorText(GetLastError());
    return false;
  }

  // A single fixed border with the system menu (close box) only.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  const DWORD ex_style = WS_EX_CONTROLPARENT;
  RECT frame = {0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const LONG width = frame.right - frame.left;
  const LONG height = frame.bottom - frame.top;
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const LONG left = work.left + std::max<LONG>(0, (work.right - work.left - width) / 2);
  const LONG top = work.top + std::max<LONG>(0, (work.bottom - work.top - height) / 2);
  if (!CreateWindowExW(ex_style, kWindowClass, W(kFormCaption).c_str(), style, left, top, width,
                       height, nullptr, nullptr, instance_, this)) {
    error = "cannot create the window: " + SystemErrorText(GetLastError());
    return false;
  }
  PickFonts();
  return CreateControls(error);
}

void TCorvaneBootMainForm::TWindow::PickFonts() {
  HDC dc = GetDC(hwnd_);
  form_face_ = MingFace(dc);
  if (!FindFace(dc, kIndicatorFace, indicator_face_)) indicator_face_ = form_face_;
  ReleaseDC(hwnd_, dc);
  form_font_.Reset(MakeFont(form_face_, kFormFontHeight));
  indicator_font_.Reset(MakeFont(indicator_face_, kIndicatorFontHeight));
  proxy_font_.Reset(MakeFont(form_face_, kProxyFontHeight));
  Log("window font: " + WideToUtf8(FromWinText(form_face_.name.c_str())) +
      ", source indicator font: " + WideToUtf8(FromWinText(indicator_face_.name.c_str())));
}

HWND TCorvaneBootMainForm::TWindow::Child(const wchar_t* window_class, const wchar_t* text,
                                          DWORD style, DWORD ex_style, int id, int left, int top,
                                          int width, int height) {
  HWND child = CreateWindowExW(
      ex_style, window_class, text, WS_CHILD | WS_VISIBLE | style, left, top, width, height, hwnd_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  if (!child) {
    child_error_ = GetLastError();
    return nullptr;
  }
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(form_font_.get()), FALSE);
  // Narrow inner margins, so that a five-digit port fits its 42-pixel box.
  if (lstrcmpiW(window_class, L"EDIT") == 0)
    SendMessageW(child, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(1, 1));
  return child;
}

bool TCorvaneBootMainForm::TWindow::CreateControls(std::string& error) {
  HFONT font = form_font_.get();
  // Created before the picture, which covers it.
  TntLabel2.left = 322;
  TntLabel2.top = 41;
  TntLabel2.transparent = false;
  TntLabel2.font = font;
  SetLabelText(TntLabel2, L"Port：");

  picture_.Reset(static_cast<HBITMAP>(LoadImageW(instance_, MAKEINTRESOURCEW(kBackgroundId),
                                                 IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION)));

  TntLabel1.left = 137;
  TntLabel1.top = 7;
  TntLabel1.font = font;
  SetLabelText(TntLabel1, L"網站：");

  TntLabel3.left = 188;
  TntLabel3.top = 7;
  TntLabel3.width = 251;
  TntLabel3.height = 15;
  TntLabel3.auto_size = false;
  TntLabel3.align = DT_RIGHT;
  TntLabel3.color = kRed;
  TntLabel3.font = font;

  TntLabel4.left = 433;
  TntLabel4.top = 123;
  TntLabel4.font = indicator_font_.get();
  SetLabelText(TntLabel4, L"0");

  TntLabel5.left = 0;
  TntLabel5.top = 150;
  TntLabel5.color = kNavy;
  TntLabel5.font = font;
  SetLabelText(TntLabel5, L"");

  Label15.left = 121;
  Label15.top = 126;
  Label15.color = kNavy;
  Label15.font = proxy_font_.get();
  Label15.visible = false;
  SetLabelText(Label15, L"Proxy");

  FiguresLabel.top = 151;
  FiguresLabel.color = kNavy;
  FiguresLabel.font = proxy_font_.get();
  SetFiguresText(L"");

  // The progress bar (tab 0) takes no focus; the boxes and buttons follow
  // in their tab order.
  ProgressBar1 = Child(PROGRESS_CLASSW, nullptr, 0, 0, kProgressBar1Id, 0, kPictureHeight,
                       kClientWidth, kClientHeight - kPictureHeight);
  SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, 100);
  const DWORD edit = WS_TABSTOP | ES_AUTOHSCROLL;
  TntEdit1 = Child(L"EDIT", W(kDefaultAddressText).c_str(), edit, WS_EX_CLIENTEDGE, kTntEdit1Id,
                   137, 25, 254, 23);
  TntEdit2 = Child(L"EDIT", L"80", edit, WS_EX_CLIENTEDGE, kTntEdit2Id, 397, 25, 42, 23);
  TntButton1 =
      Child(L"BUTTON", L"啟動", WS_TABSTOP | BS_PUSHBUTTON, 0, kTntButton1Id, 175, 110, 97, 28);
  TntButton2 =
      Child(L"BUTTON", L"離開", WS_TABSTOP | BS_PUSHBUTTON, 0, kTntButton2Id, 317, 110, 97, 28);
  TntEdit3 =
      Child(L"EDIT", L"", edit | ES_READONLY, WS_EX_CLIENTEDGE, kTntEdit3Id, 137, 54, 302, 23);
  TntEdit4 =
      Child(L"EDIT", L"", edit | ES_READONLY, WS_EX_CLIENTEDGE, kTntEdit4Id, 137, 83, 302, 23);
  for (HWND child :
       {ProgressBar1, TntEdit1, TntEdit2, TntButton1, TntButton2, TntEdit3, TntEdit4}) {
    if (!child) {
      error = "cannot create the window's controls: " + SystemErrorText(child_error_);
      return false;
    }
  }
  // The status line's tooltip is a help only: the window works without it.
  CreateStatusTip();
  return true;
}

void TCorvaneBootMainForm::TWindow::CreateStatusTip() {
  status_tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_,
                                nullptr, instance_, nullptr);
  if (!status_tip_) return;
  SendMessageW(status_tip_, TTM_SETMAXTIPWIDTH, 0, kClientWidth);
  TOOLINFOW tool = {};
  tool.cbSize = TTTOOLINFOW_V2_SIZE;
  tool.uFlags = TTF_SUBCLASS;
  tool.hwnd = hwnd_;
  tool.uId = 1;
  tool.rect = TntLabel5.Rect();
  tool.lpszText = const_cast<wchar_t*>(L"");
  SendMessageW(status_tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  SendMessageW(status_tip_, TTM_ACTIVATE, FALSE, 0);
}

void TCorvaneBootMainForm::TWindow::Measure(TLabel& label) {
  HDC dc = GetDC(hwnd_);
  HGDIOBJ old = SelectObject(dc, label.font);
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  SIZE size = {0, 0};
  GetTextExtentPoint32W(dc, label.text.c_str(), static_cast<int>(label.text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(hwnd_, dc);
  label.height = metrics.tmHeight;
  const int room = label.right_limit - label.left;
  label.elided = size.cx > room;
  label.width = std::min<int>(size.cx, room);
}

void TCorvaneBootMainForm::TWindow::SetLabelText(TLabel& label, const std::wstring& text) {
  const RECT before = label.Rect();
  label.text = text;
  if (label.auto_size) Measure(label);
  const RECT after = label.Rect();
  InvalidateRect(hwnd_, &before, FALSE);
  InvalidateRect(hwnd_, &after, FALSE);
  if (&label == &TntLabel5 && status_tip_) {
    // The whole text over an elided status line, so nothing is cut off
    // unseen.
    TOOLINFOW tool = {};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.hwnd = hwnd_;
    tool.uId = 1;
    tool.rect = after;
    tool.lpszText = label.text.data();
    SendMessageW(status_tip_, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tool));
    SendMessageW(status_tip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    SendMessageW(status_tip_, TTM_ACTIVATE, label.elided, 0);
  }
}

void TCorvaneBootMainForm::TWindow::SetFiguresText(const std::wstring& text) {
  constexpr int kRightMargin = 4, kGap = 8;
  if (text == FiguresLabel.text && FiguresLabel.width > 0) return;
  const RECT before = FiguresLabel.Rect();
  FiguresLabel.left = 0;
  FiguresLabel.text = text;
  Measure(FiguresLabel);
  FiguresLabel.left = kClientWidth - kRightMargin - FiguresLabel.width;
  const RECT after = FiguresLabel.Rect();
  InvalidateRect(hwnd_, &before, FALSE);
  InvalidateRect(hwnd_, &after, FALSE);
  TntLabel5.right_limit = text.empty() ? kClientWidth : FiguresLabel.left - kGap;
  SetLabelText(TntLabel5, std::wstring(TntLabel5.text));
}

void TCorvaneBootMainForm::TWindow::PaintLabel(HDC dc, const TLabel& label) {
  if (!label.visible) return;
  RECT rect = label.Rect();
  if (!label.transparent) FillRect(dc, &rect, GetSysColorBrush(COLOR_BTNFACE));
  if (label.text.empty()) return;
  SelectObject(dc, label.font);
  SetTextColor(dc, label.color);
  SetBkMode(dc, TRANSPARENT);
  const UINT format =
      label.align | DT_TOP | DT_SINGLELINE | DT_NOPREFIX | (label.elided ? DT_END_ELLIPSIS : 0);
  DrawTextW(dc, label.text.c_str(), static_cast<int>(label.text.size()), &rect, format);
}

// Draws into a memory picture first, so that a status text changing
// several times a second does not flicker.
void TCorvaneBootMainForm::TWindow::Paint(HDC target) {
  HDC dc = CreateCompatibleDC(target);
  HBITMAP canvas = CreateCompatibleBitmap(target, kClientWidth, kClientHeight);
  HGDIOBJ old_canvas = SelectObject(dc, canvas);
  HGDIOBJ old_font = SelectObject(dc, form_font_.get());
  const RECT client = {0, 0, kClientWidth, kClientHeight};
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));

  PaintLabel(dc, TntLabel2);
  if (picture_.get()) {
    BITMAP info = {};
    GetObjectW(picture_.get(), sizeof(info), &info);
    HDC picture_dc = CreateCompatibleDC(target);
    HGDIOBJ old_picture = SelectObject(picture_dc, picture_.get());
    SetStretchBltMode(dc, HALFTONE);
    StretchBlt(dc, 0, 0, kClientWidth, kPictureHeight, picture_dc, 0, 0, info.bmWidth,
               info.bmHeight, SRCCOPY);
    SelectObject(picture_dc, old_picture);
    DeleteDC(picture_dc);
  }
  for (const TLabel* label :
       {&TntLabel1, &TntLabel3, &TntLabel4, &TntLabel5, &Label15, &FiguresLabel})
    PaintLabel(dc, *label);

  BitBlt(target, 0, 0, kClientWidth, kClientHeight, dc, 0, 0, SRCCOPY);
  SelectObject(dc, old_font);
  SelectObject(dc, old_canvas);
  DeleteObject(canvas);
  DeleteDC(dc);
}

LRESULT CALLBACK TCorvaneBootMainForm::TWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                           LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* window = static_cast<TWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    window->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  }
  auto* window = reinterpret_cast<TWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!window) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    window->hwnd_ = nullptr;
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  return window->Handle(message, wparam, lparam);
}

LRESULT TCorvaneBootMainForm::TWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd_, &paint);
      Paint(dc);
      EndPaint(hwnd_, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_COMMAND:
      if (OnCommand(wparam)) return 0;
      break;
    case kRunStartSequence:
      TntButton1Click();
      return 0;
    case kWindowCall: {
      // Never lets an exception unwind through the system's window procedure.
      auto* call = reinterpret_cast<TWindowCall*>(lparam);
      try {
        call->run();
      } catch (...) {
        call->error = std::current_exception();
      }
      return 1;
    }
    case kStartSequenceEnded:
      if (running_) StartSequenceEnded();
      return 0;
    case WM_TIMER:
      if (wparam == kCloseGraceTimer) {
        KillTimer(hwnd_, kCloseGraceTimer);
        if (running_) LeaveSequenceBehind();
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC: {
      // Read-only boxes keep the white of the others.
      HWND control = reinterpret_cast<HWND>(lparam);
      if (control == TntEdit3 || control == TntEdit4) {
        HDC dc = reinterpret_cast<HDC>(wparam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    }
    case WM_SETCURSOR:
      if (LOWORD(lparam) == HTCLIENT && OverProxyLabel()) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_CLOSE:
      RequestClose();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

bool TCorvaneBootMainForm::TWindow::OnCommand(WPARAM wparam) {
  if (HIWORD(wparam) != BN_CLICKED) return false;
  switch (LOWORD(wparam)) {
    case kTntButton1Id:
      // The sequence runs once the button has finished its click (and let
      // go of the mouse), from the window's own message. Disabled at once,
      // so that a second click cannot queue a second run.
      if (IsWindowEnabled(TntButton1) && !running_) {
        SetStartEnabled(false);
        PostMessageW(hwnd_, kRunStartSequence, 0, 0);
      }
      return true;
    case kTntButton2Id:
      TntButton2Click();
      return true;
    default:
      return false;
  }
}

bool TCorvaneBootMainForm::TWindow::OverProxyLabel() const {
  if (!Label15.visible) return false;
  POINT at;
  GetCursorPos(&at);
  ScreenToClient(hwnd_, &at);
  const RECT rect = Label15.Rect();
  return PtInRect(&rect, at) != FALSE;
}

void TCorvaneBootMainForm::TWindow::FillFromLaunchParams(const TLaunchParams& params,
                                                         int32_t proxy_type) {
  SetLabelText(TntLabel4, std::to_wstring(params.FromCommandLine));
  SetWindowTextW(TntEdit1, W(params.ServerHost).c_str());
  SetWindowTextW(TntEdit2, std::to_wstring(params.ServerPort).c_str());
  if (params.ModuleIndex >= 0 && static_cast<size_t>(params.ModuleIndex) < form_.ModuleList.size())
    SetWindowTextW(TntEdit3, W(form_.ModuleList[static_cast<size_t>(params.ModuleIndex)]).c_str());
  SetWindowTextW(TntEdit4, W(params.CmNo).c_str());
  if (proxy_type == 1) {
    Label15.visible = true;
    const RECT rect = Label15.Rect();
    InvalidateRect(hwnd_, &rect, FALSE);
  }
  if (!params.ServerHost.empty() && params.ServerPort != 0) {
    // Delivered by the message loop once the window is shown; the button
    // takes them as a click at its top-left corner.
    PostMessageW(TntButton1, WM_LBUTTONDOWN, 0, 0);
    PostMessageW(TntButton1, WM_LBUTTONUP, 0, 0);
  }
}

int TCorvaneBootMainForm::TWindow::Run() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  SetFocus(TntEdit1);
  MSG message = {};
  // GetMessageW answers -1 for a failure of its own: the loop ends then too.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (hwnd_ && IsDialogMessageW(hwnd_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return message.message == WM_QUIT ? static_cast<int>(message.wParam) : 1;
}

void TCorvaneBootMainForm::TWindow::ProcessMessages() {
  if (hwnd_) UpdateWindow(hwnd_);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Left for the outer loop, which ends on it.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    if (hwnd_ && IsDialogMessageW(hwnd_, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void TCorvaneBootMainForm::TWindow::SetStartEnabled(bool enabled) {
  EnableWindow(TntButton1, enabled);
  // A disabled button loses the focus; the exit button takes it, so that
  // the keyboard still reaches the window.
  if (!enabled && hwnd_ && GetFocus() == nullptr && IsWindowVisible(hwnd_)) SetFocus(TntButton2);
}

void TCorvaneBootMainForm::TWindow::RequestClose() {
  // A download in progress stops at its next step.
  terminated_.Cancel();
  if (!hwnd_) return;
  if (running_) {
    // Gone from the screen at once; destroyed once the sequence returns,
    // or once the grace has passed without it.
    if (!closing_) SetTimer(hwnd_, kCloseGraceTimer, kCloseGraceMs, nullptr);
    closing_ = true;
    ShowWindow(hwnd_, SW_HIDE);
    return;
  }
  DestroyWindow(hwnd_);
}

void TCorvaneBootMainForm::TWindow::TntButton1Click() {
  if (running_ || sequence_.joinable()) return;
  if (!sequence_done_) sequence_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!sequence_done_) {
    sequence_result_ = TStartResult();
    sequence_result_.outcome = TStartOutcome::kDownloadFailed;
    sequence_result_.message =
        u"cannot start the work: " + Utf8ToWide(SystemErrorText(GetLastError()));
    running_ = true;
    StartSequenceEnded();
    return;
  }
  ResetEvent(sequence_done_);
  sequence_front_.target = hwnd_;
  sequence_front_.parent_exe_name_ = form_.ParentExeName;
  running_ = true;
  try {
    sequence_ = std::thread([this] {
      sequence_result_ = GuardedStartSequence(sequence_front_);
      const HWND target = sequence_front_.target;
      SetEvent(sequence_done_);
      PostMessageW(target, kStartSequenceEnded, 0, 0);
    });
  } catch (const std::exception& e) {
    sequence_result_ = TStartResult();
    sequence_result_.outcome = TStartOutcome::kDownloadFailed;
    sequence_result_.message = u"cannot start the work: " + Utf8ToWide(e.what());
    StartSequenceEnded();
  }
}

void TCorvaneBootMainForm::TWindow::JoinSequence() {
  if (!sequence_.joinable()) return;
  // The thread may be waiting in SendMessage for this one: its calls are
  // answered (or refused, once the window is gone) while waiting.
  while (MsgWaitForMultipleObjects(1, &sequence_done_, FALSE, INFINITE, QS_SENDMESSAGE) !=
         WAIT_OBJECT_0) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  sequence_.join();
}

void TCorvaneBootMainForm::TWindow::StartSequenceEnded() {
  JoinSequence();
  running_ = false;
  if (hwnd_) KillTimer(hwnd_, kCloseGraceTimer);
  ReportStartEnd(sequence_result_, *this,
                 {FromWinText(TntLabel3.text.c_str(), TntLabel3.text.size()),
                  FromWinText(TntLabel5.text.c_str(), TntLabel5.text.size())},
                 parameter_problem, log);
  if (closing_ && hwnd_) DestroyWindow(hwnd_);
}

void TCorvaneBootMainForm::TWindow::LeaveSequenceBehind() {
  left_running_ = true;
  TStartResult cancelled;
  cancelled.outcome = TStartOutcome::kCancelled;
  ReportStartEnd(cancelled, *this, {}, parameter_problem, log);
  Log("stopped: a server call that the system did not end was left behind");
  if (hwnd_) DestroyWindow(hwnd_);
}

TCorvaneBootMainForm::TCorvaneBootMainForm() : window_(std::make_unique<TWindow>(*this)) {}

TCorvaneBootMainForm::~TCorvaneBootMainForm() = default;

bool TCorvaneBootMainForm::Create(std::string& error) {
  if (!window_->Create(error)) return false;
  FormCreate();
  return true;
}

void TCorvaneBootMainForm::FillFromLaunchParams(const TLaunchParams& params, int32_t proxy_type) {
  window_->FillFromLaunchParams(params, proxy_type);
}

int TCorvaneBootMainForm::Run() { return window_->Run(); }

bool TCorvaneBootMainForm::LeftRunning() const { return window_->LeftRunning(); }

void EndProcessNow(int status) {
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

void TCorvaneBootMainForm::SetLog(TLauncherLog* log) { window_->log = log; }

void TCorvaneBootMainForm::SetParameterProblem(const std::u16string& problem) {
  window_->parameter_problem = problem;
}

void TMessageBoxSink::ShowMessage(const std::u16string& text) {
  MessageBoxW(nullptr, W(text).c_str(), W(kFormCaption).c_str(), MB_OK);
}
