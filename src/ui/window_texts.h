// What both launcher windows (the Qt one, ui/main_form.h, and the Win32 one,
// ui/main_window_win32.h) share beyond their toolkit: the fields the window
// adds and its creation step, its fixed texts, and what it shows and logs
// once the start sequence has returned, so that the two cannot drift
// apart. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/launch_params.h"
#include "launcher/start_sequence.h"
#include "ui/launcher_log.h"
#include "ui/progress_line.h"

// The window's caption, also the title of its message boxes.
inline constexpr char16_t kFormCaption[] = u"澄嶺資訊系統啟動程式";
// The default server host name the address box shows before the entry fills
// it from the launch parameters.
inline constexpr char16_t kDefaultAddressText[] = u"127.0.0.1";

// The fields TCorvaneBootMainForm adds, on either toolkit.
class TMainFormFields {
 public:
  // The text in the window's language (LanguageCode).
  std::u16string TranslateText(const std::u16string& text) const;

  std::u16string LanguageCode;
  std::vector<std::u16string> ModuleList;
  std::u16string ParentExeName;

 protected:
  // The window's creation step: ParentExeName of the process that started
  // this one (empty when unknown), LanguageCode "L0404", and the module
  // list in its fixed order, each name through TranslateText.
  void FormCreate();
};

// The figures a window shows beside its status line while bytes arrive,
// as the terminal's progress line does: "26.9/64.0 MiB  12.3 MiB/s  剩餘 0:03"
// ("512.0 KiB/64.0 MiB" where the units differ; "--- B/s" and "剩餘 --:--"
// before a rate is known). Empty
// while the download counts steps (the digest pass) rather than bytes.
std::u16string WindowFiguresText(const TProgressFigures& figures);

// The download's progress as a window's figures follow it. Each event
// returns true when the figures should be drawn again from Text(): at the
// start of a phase, at the end of a transfer, and otherwise at most four
// times a second, so a fast download does not spend its time drawing.
class TWindowFigures {
 public:
  // clock: seconds on a steady clock.
  explicit TWindowFigures(std::function<double()> clock) : tally_(std::move(clock)) {}

  bool SetMaximum(int64_t maximum);
  void SetPosition(int64_t position) { tally_.SetPosition(position); }
  bool SetByteTotal(int64_t bytes);
  bool PieceDone(int64_t bytes, bool confirmed);
  std::u16string Text() const { return WindowFiguresText(tally_.Figures()); }

 private:
  bool Due(bool force);

  TProgressTally tally_;
  double drawn_at_ = -1;
};

// The status line's text that names the cause of a failed start sequence:
//   no "RESULTOK" or a bad address  the check's message; without one,
//                                   parameter_problem (or
//                                   kNoUsableParameters) when params name
//                                   no host or port 0, else
//                                   kAliveAnswerNotOk
//   download failed                 status_text (the download's last status,
//                                   whole) followed by kErrorMessageCaption
//                                   and the cause (kNoReasonGiven when it
//                                   left none), unless status_text already
//                                   ends in the cause
//   browser not started             kCannotStart, the browser's path and the
//                                   system's reason
//   anything else                   the sequence's message
std::u16string FailureStatusText(const TStartResult& result, const TLaunchParams& params,
                                 const std::u16string& parameter_problem,
                                 const std::u16string& status_text);

// "網站不存在: <status text>", or the status text alone when the red message
// line is empty: the line a failure gets on standard error and in the log.
std::string FailureLine(const std::u16string& message_line, const std::u16string& status_text);

// The start sequence (TntButton1Click) on window, for a window's start
// button. An exception it lets out (memory exhausted, say) ends the run as a
// failed download whose cause is the exception's text (none for an
// exception that carries none): it must not unwind through the toolkit's
// event loop, which cannot pass it on and ends the process.
TStartResult GuardedStartSequence(TStartFrontEnd& window);

// What a window shows when the start sequence has returned.
struct TWindowLines {
  std::u16string message_line;  // the red message line (TntLabel3)
  std::u16string status_text;   // the status line's whole text (TntLabel5), even when elided
};

// The window's side of a start sequence that has returned on window: a
// started browser is logged ("done: ..."), a window closed meanwhile too
// ("stopped: ..."); any other end puts FailureStatusText (of LaunchParams)
// into the window's status line and writes FailureLine to standard error
// ("corvaneboot: ...") and to log ("failure: ...") when log is set.
void ReportStartEnd(const TStartResult& result, TStartFrontEnd& window, const TWindowLines& shown,
                    const std::u16string& parameter_problem, TLauncherLog* log);
