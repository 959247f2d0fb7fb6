// TCorvaneBootMainForm on Windows: the launcher's one small fixed-size
// window, made with the Win32 API.
//
// The same window as the Qt one (ui/main_form.h): the server address and
// port, the selected module and the company code, the start and exit
// buttons, a red message line, a status line and a progress bar over a
// background picture. The labels and the picture are drawn by the window
// itself, in creation order (the picture over TntLabel2, under the later
// labels); the edit boxes, the buttons and the progress bar are child
// windows over them.
//
// The start button's click posts the window a message of its own, from
// which the start sequence (launcher/start_sequence.h) starts on a thread of
// its own once the button has finished its click. What the sequence does to
// the window (texts, progress, the boxes read) is sent to the window's
// thread and done there, so the window answers its messages all the time,
// a server call that blocks included. Closing the window while the sequence
// runs (exit button, close box) hides the window at once and sets
// Terminated; the message loop ends once the sequence has returned, or
// after half a second without it (LeftRunning).
//
// Everything here runs on the main thread. The header names no Win32 type;
// the window's handles live in the implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/launch_params.h"
#include "launcher/start_sequence.h"
#include "ui/launcher_log.h"
#include "ui/window_texts.h"

class TCorvaneBootMainForm : public TMainFormFields {
 public:
  TCorvaneBootMainForm();
  ~TCorvaneBootMainForm();
  TCorvaneBootMainForm(const TCorvaneBootMainForm&) = delete;
  TCorvaneBootMainForm& operator=(const TCorvaneBootMainForm&) = delete;

  // Creates the window and its controls, hidden and centred on the screen,
  // then runs FormCreate. False with error when the system refuses a
  // window.
  bool Create(std::string& error);

  // Steps 4 to 9 of the process entry: the source indicator, the boxes
  // from params, the "Proxy" label, and, when host and port are both known,
  // WM_LBUTTONDOWN and WM_LBUTTONUP posted to the start button, so that the
  // start sequence runs once the message loop delivers them.
  void FillFromLaunchParams(const TLaunchParams& params, int32_t proxy_type);

  // Shows the window and runs the message loop until the window closes.
  // Returns the process's exit status: 0, or 1 when the loop itself failed.
  int Run();

  // True when Run ended with the start sequence still in a server call that
  // the system did not end on cancellation (a blocking call whose handle was
  // closed). The form's destructor then waits for that call; a program that
  // is done ends with EndProcessNow instead.
  bool LeftRunning() const;

  // Where failures and the outcome of the start sequence are also written;
  // may stay unset.
  void SetLog(TLauncherLog* log);
  // What is wrong with the parameter string (ParameterStringProblem), shown
  // as the cause when the start button finds no usable host and port.
  void SetParameterProblem(const std::u16string& problem);

 private:
  class TWindow;

  std::unique_ptr<TWindow> window_;
};

// Ends the process at once with status, without waiting for its other
// threads or running destructors (standard streams are flushed first).
[[noreturn]] void EndProcessNow(int status);

// LoadLaunchParams' "mPARA_STR:" message in the window program: a modal
// message box with one button, one box per message.
class TMessageBoxSink : public TMessageSink {
 public:
  void ShowMessage(const std::u16string& text) override;
};
