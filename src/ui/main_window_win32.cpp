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

// The window's geometry in pixels at 96 DPI (100 %); the window scales it
// to the DPI of the monitor it is on.
constexpr int kBaseDpi = 96;
constexpr int kClientWidth = 450;
constexpr int kClientHeight = 177;
constexpr int kPictureHeight = 168;

// WM_DPICHANGED, sent to a per-monitor DPI aware window (Windows 8.1 on).
constexpr UINT kDpiChanged = 0x02E0;

// A child window's place at 96 DPI.
struct TPlace {
  int left, top, width, height;
};
constexpr TPlace kProgressBar1Place = {0, kPictureHeight, kClientWidth,
                                       kClientHeight - kPictureHeight};
constexpr TPlace kTntEdit1Place = {137, 25, 254, 23};
constexpr TPlace kTntEdit2Place = {397, 25, 42, 23};
constexpr TPlace kTntButton1Place = {175, 110, 97, 28};
constexpr TPlace kTntButton2Place = {317, 110, 97, 28};
constexpr TPlace kTntEdit3Place = {137, 54, 302, 23};
constexpr TPlace kTntEdit4Place = {137, 83, 302, 23};
constexpr wchar_t kWindowClass[] = L"TCorvaneBootMainForm";
// A single fixed border with the system menu (close box) only.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;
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

// The DPI that window is shown at: its monitor's, where the system tells
// (Windows 10 1607 on), else the system's.
int WindowDpi(HWND window) {
  using TGetDpiForWindow = UINT(WINAPI*)(HWND);
  static const TGetDpiForWindow get_dpi = [] {
    HMODULE user = GetModuleHandleW(L"user32.dll");
    return user ? reinterpret_cast<TGetDpiForWindow>(
                      reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForWindow")))
                : static_cast<TGetDpiForWindow>(nullptr);
  }();
  if (window && get_dpi) {
    if (const UINT dpi = get_dpi(window)) return static_cast<int>(dpi);
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kBaseDpi;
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

// A label: drawn by the window, not a window of its own. place holds its
// position (and, without auto_size, its size) at 96 DPI; left, top, width
// and height are in pixels at the window's DPI.
struct TLabel {
  TPlace place = {0, 0, 0, 0};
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

  // A length at 96 DPI in pixels at the window's DPI.
  int Scaled(int length) const { return MulDiv(length, dpi_, kBaseDpi); }
  // The faces, once; the fonts at the window's DPI.
  void PickFaces();
  void MakeFonts();
  void FitPortFont();
  // Fonts, child windows and labels at the window's DPI (dpi_), after the
  // window was created and whenever it moves to a monitor of another DPI.
  void ApplyDpi();
  // The window's frame around the client area at the window's DPI.
  SIZE FrameSize() const;
  void Place(TLabel& label, int left, int top, int width = 0, int height = 0);
  void MoveChild(HWND child, const TPlace& place);
  // False with error when the system refuses one of the child windows.
  bool CreateControls(std::string& error);
  HWND Child(const wchar_t* window_class, const wchar_t* text, DWORD style, DWORD ex_style, int id,
             const TPlace& place);
  void CreateStatusTip();

  void SetLabelText(TLabel& label, const std::wstring& text);
  // The transfer's figures, right-aligned on the status line's row; the
  // status line then ends a few pixels before them.
  // force: laid out again even when the text is the same (a new DPI).
  void SetFiguresText(const std::wstring& text, bool force = false);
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
  // The DPI the window is laid out for (96: 100 %).
  int dpi_ = kBaseDpi;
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
  TGdiObject<HFONT> port_font_;  // the window's face, small enough for five digits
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

  // Laid out for the system's DPI first, then for its monitor's.
  dpi_ = WindowDpi(nullptr);
  const SIZE frame = FrameSize();
  const LONG width = frame.cx;
  const LONG height = frame.cy;
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const LONG left = work.left + std::max<LONG>(0, (work.right - work.left - width) / 2);
  const LONG top = work.top + std::max<LONG>(0, (work.bottom - work.top - height) / 2);
  if (!CreateWindowExW(kExStyle, kWindowClass, W(kFormCaption).c_str(), kStyle, left, top, width,
                       height, nullptr, nullptr, instance_, this)) {
    error = "cannot create the window: " + SystemErrorText(GetLastError());
    return false;
  }
  const int monitor_dpi = WindowDpi(hwnd_);
  if (monitor_dpi != dpi_) {
    dpi_ = monitor_dpi;
    const SIZE scaled = FrameSize();
    SetWindowPos(hwnd_, nullptr, 0, 0, scaled.cx, scaled.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  PickFaces();
  MakeFonts();
  if (!CreateControls(error)) return false;
  ApplyDpi();
  return true;
}

SIZE TCorvaneBootMainForm::TWindow::FrameSize() const {
  RECT frame = {0, 0, Scaled(kClientWidth), Scaled(kClientHeight)};
  AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

void TCorvaneBootMainForm::TWindow::PickFaces() {
  HDC dc = GetDC(hwnd_);
  form_face_ = MingFace(dc);
  if (!FindFace(dc, kIndicatorFace, indicator_face_)) indicator_face_ = form_face_;
  ReleaseDC(hwnd_, dc);
  Log("window font: " + WideToUtf8(FromWinText(form_face_.name.c_str())) +
      ", source indicator font: " + WideToUtf8(FromWinText(indicator_face_.name.c_str())));
}

void TCorvaneBootMainForm::TWindow::MakeFonts() {
  form_font_.Reset(MakeFont(form_face_, Scaled(kFormFontHeight)));
  indicator_font_.Reset(MakeFont(indicator_face_, Scaled(kIndicatorFontHeight)));
  proxy_font_.Reset(MakeFont(form_face_, Scaled(kProxyFontHeight)));
  for (TLabel* label : {&TntLabel2, &TntLabel1, &TntLabel3, &TntLabel5})
    label->font = form_font_.get();
  TntLabel4.font = indicator_font_.get();
  Label15.font = proxy_font_.get();
  FiguresLabel.font = proxy_font_.get();
}

void TCorvaneBootMainForm::TWindow::Place(TLabel& label, int left, int top, int width, int height) {
  label.place = {left, top, width, height};
  label.auto_size = width == 0;
}

void TCorvaneBootMainForm::TWindow::MoveChild(HWND child, const TPlace& place) {
  MoveWindow(child, Scaled(place.left), Scaled(place.top), Scaled(place.width),
             Scaled(place.height), FALSE);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(form_font_.get()), FALSE);
  // Narrow inner margins, so that a five-digit port fits its box.
  wchar_t name[16] = {};
  GetClassNameW(child, name, 16);
  if (lstrcmpiW(name, L"EDIT") == 0)
    SendMessageW(child, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                 MAKELPARAM(Scaled(1), Scaled(1)));
  if (child == TntEdit2) FitPortFont();
}

// The port box keeps its small place; the window's font is too wide there
// for a five-digit port, so the box gets the window's face at the largest
// height up to the window's at which "00000" fits inside its margins.
void TCorvaneBootMainForm::TWindow::FitPortFont() {
  RECT client = {};
  GetClientRect(TntEdit2, &client);
  const int room = client.right - client.left - 2 * Scaled(1) - 1;  // margins, caret
  HDC dc = GetDC(TntEdit2);
  const int smallest = Scaled(8);
  for (int height = Scaled(kFormFontHeight); height >= smallest; --height) {
    port_font_.Reset(MakeFont(form_face_, height));
    HGDIOBJ old_font = SelectObject(dc, port_font_.get());
    SIZE size = {};
    const BOOL measured = GetTextExtentPoint32W(dc, L"00000", 5, &size);
    SelectObject(dc, old_font);
    if (measured && size.cx <= room) break;
  }
  ReleaseDC(TntEdit2, dc);
  SendMessageW(TntEdit2, WM_SETFONT, reinterpret_cast<WPARAM>(port_font_.get()), FALSE);
}

void TCorvaneBootMainForm::TWindow::ApplyDpi() {
  MakeFonts();
  MoveChild(ProgressBar1, kProgressBar1Place);
  MoveChild(TntEdit1, kTntEdit1Place);
  MoveChild(TntEdit2, kTntEdit2Place);
  MoveChild(TntButton1, kTntButton1Place);
  MoveChild(TntButton2, kTntButton2Place);
  MoveChild(TntEdit3, kTntEdit3Place);
  MoveChild(TntEdit4, kTntEdit4Place);
  for (TLabel* label :
       {&TntLabel2, &TntLabel1, &TntLabel3, &TntLabel4, &TntLabel5, &Label15, &FiguresLabel}) {
    label->left = Scaled(label->place.left);
    label->top = Scaled(label->place.top);
    if (!label->auto_size) {
      label->width = Scaled(label->place.width);
      label->height = Scaled(label->place.height);
    }
    label->right_limit = Scaled(kClientWidth);
    if (label != &FiguresLabel) SetLabelText(*label, std::wstring(label->text));
  }
  SetFiguresText(std::wstring(FiguresLabel.text), /*force=*/true);
  if (status_tip_) SendMessageW(status_tip_, TTM_SETMAXTIPWIDTH, 0, Scaled(kClientWidth));
  InvalidateRect(hwnd_, nullptr, TRUE);
}

HWND TCorvaneBootMainForm::TWindow::Child(const wchar_t* window_class, const wchar_t* text,
                                          DWORD style, DWORD ex_style, int id,
                                          const TPlace& place) {
  HWND child = CreateWindowExW(
      ex_style, window_class, text, WS_CHILD | WS_VISIBLE | style, Scaled(place.left),
      Scaled(place.top), Scaled(place.width), Scaled(place.height), hwnd_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  if (!child) {
    child_error_ = GetLastError();
    return nullptr;
  }
  MoveChild(child, place);
  return child;
}

bool TCorvaneBootMainForm::TWindow::CreateControls(std::string& error) {
  // Fonts and pixel places come from ApplyDpi, once all are made.
  // Created before the picture, which covers it.
  Place(TntLabel2, 322, 41);
  TntLabel2.transparent = false;
  TntLabel2.text = L"Port：";

  picture_.Reset(static_cast<HBITMAP>(LoadImageW(instance_, MAKEINTRESOURCEW(kBackgroundId),
                                                 IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION)));

  Place(TntLabel1, 137, 7);
  TntLabel1.text = L"網站：";

  Place(TntLabel3, 188, 7, 251, 15);
  TntLabel3.align = DT_RIGHT;
  TntLabel3.color = kRed;

  Place(TntLabel4, 433, 123);
  TntLabel4.text = L"0";

  Place(TntLabel5, 0, 150);
  TntLabel5.color = kNavy;

  Place(Label15, 121, 126);
  Label15.color = kNavy;
  Label15.visible = false;
  Label15.text = L"Proxy";

  // Its left follows its width (SetFiguresText).
  Place(FiguresLabel, 0, 151);
  FiguresLabel.color = kNavy;

  // The progress bar (tab 0) takes no focus; the boxes and buttons follow
  // in their tab order.
  ProgressBar1 = Child(PROGRESS_CLASSW, nullptr, 0, 0, kProgressBar1Id, kProgressBar1Place);
  SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, 100);
  const DWORD edit = WS_TABSTOP | ES_AUTOHSCROLL;
  TntEdit1 = Child(L"EDIT", W(kDefaultAddressText).c_str(), edit, WS_EX_CLIENTEDGE, kTntEdit1Id,
                   kTntEdit1Place);
  TntEdit2 = Child(L"EDIT", L"80", edit, WS_EX_CLIENTEDGE, kTntEdit2Id, kTntEdit2Place);
  TntButton1 =
      Child(L"BUTTON", L"啟動", WS_TABSTOP | BS_PUSHBUTTON, 0, kTntButton1Id, kTntButton1Place);
  TntButton2 =
      Child(L"BUTTON", L"離開", WS_TABSTOP | BS_PUSHBUTTON, 0, kTntButton2Id, kTntButton2Place);
  TntEdit3 = Child(L"EDIT", L"", edit | ES_READONLY, WS_EX_CLIENTEDGE, kTntEdit3Id, kTntEdit3Place);
  TntEdit4 = Child(L"EDIT", L"", edit | ES_READONLY, WS_EX_CLIENTEDGE, kTntEdit4Id, kTntEdit4Place);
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
  SendMessageW(status_tip_, TTM_SETMAXTIPWIDTH, 0, Scaled(kClientWidth));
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

void TCorvaneBootMainForm::TWindow::SetFiguresText(const std::wstring& text, bool force) {
  const int right_margin = Scaled(4), gap = Scaled(8), client_width = Scaled(kClientWidth);
  if (!force && text == FiguresLabel.text && FiguresLabel.width > 0) return;
  const RECT before = FiguresLabel.Rect();
  FiguresLabel.left = 0;
  FiguresLabel.text = text;
  Measure(FiguresLabel);
  FiguresLabel.left = client_width - right_margin - FiguresLabel.width;
  const RECT after = FiguresLabel.Rect();
  InvalidateRect(hwnd_, &before, FALSE);
  InvalidateRect(hwnd_, &after, FALSE);
  TntLabel5.right_limit = text.empty() ? client_width : FiguresLabel.left - gap;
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
  const int width = Scaled(kClientWidth), height = Scaled(kClientHeight);
  HDC dc = CreateCompatibleDC(target);
  HBITMAP canvas = CreateCompatibleBitmap(target, width, height);
  HGDIOBJ old_canvas = SelectObject(dc, canvas);
  HGDIOBJ old_font = SelectObject(dc, form_font_.get());
  const RECT client = {0, 0, width, height};
  FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));

  PaintLabel(dc, TntLabel2);
  if (picture_.get()) {
    BITMAP info = {};
    GetObjectW(picture_.get(), sizeof(info), &info);
    HDC picture_dc = CreateCompatibleDC(target);
    HGDIOBJ old_picture = SelectObject(picture_dc, picture_.get());
    SetStretchBltMode(dc, HALFTONE);
    StretchBlt(dc, 0, 0, width, Scaled(kPictureHeight), picture_dc, 0, 0, info.bmWidth,
               info.bmHeight, SRCCOPY);
    SelectObject(picture_dc, old_picture);
    DeleteDC(picture_dc);
  }
  for (const TLabel* label :
       {&TntLabel1, &TntLabel3, &TntLabel4, &TntLabel5, &Label15, &FiguresLabel})
    PaintLabel(dc, *label);

  BitBlt(target, 0, 0, width, height, dc, 0, 0, SRCCOPY);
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
    case kDpiChanged: {
      // Moved to a monitor of another DPI: the system suggests the frame.
      dpi_ = HIWORD(wparam);
      const RECT* frame = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd_, nullptr, frame->left, frame->top, frame->right - frame->left,
                   frame->bottom - frame->top, SWP_NOZORDER | SWP_NOACTIVATE);
      ApplyDpi();
      return 0;
    }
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
