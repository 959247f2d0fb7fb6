// TCorvaneBootMainForm: the launcher's one small fixed-size window.
//
// It shows the server address and port, the selected module and the company
// code, the start and exit buttons, a red message line, a status line and a
// progress bar over a background picture. The start button runs the start
// sequence (launcher/start_sequence.h). Main thread only.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/launch_params.h"
#include "launcher/start_sequence.h"
#include "pack/progress.h"
#include "ui/launcher_log.h"
#include "ui/window_texts.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QCloseEvent;

class TCorvaneBootMainForm : public QWidget, public TMainFormFields {
  Q_OBJECT

 public:
  explicit TCorvaneBootMainForm(QWidget* parent = nullptr);
  ~TCorvaneBootMainForm() override;

  // Steps 4 to 9 of the process entry: the source indicator, the boxes from
  // params, the "Proxy" label, and, when host and port are both known, a
  // posted mouse press and release on the start button, so the start
  // sequence runs once the message loop delivers them.
  void FillFromLaunchParams(const TLaunchParams& params, int32_t proxy_type);

  // Where failures and the outcome of the start sequence are also written
  // (besides the status label and standard error); may stay unset.
  void SetLog(TLauncherLog* log) { log_ = log; }
  // What is wrong with the parameter string (ParameterStringProblem), shown
  // as the cause when the start button finds no usable host and port.
  void SetParameterProblem(const std::u16string& problem) { parameter_problem_ = problem; }

  // The outcome of the last start sequence run, when there was one.
  bool StartSequenceRan() const { return start_ran_; }
  const TStartResult& LastStartResult() const { return last_start_; }
  const TCancelToken& Terminated() const { return terminated_; }

  // Controls, in creation order (which is also their stacking order).
  QLabel* TntLabel2 = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* TntLabel1 = nullptr;
  QLabel* TntLabel3 = nullptr;
  QLabel* TntLabel4 = nullptr;
  QLabel* TntLabel5 = nullptr;
  QLabel* Label15 = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  // The transfer's size, speed and time left, right-aligned on the status
  // line's row while bytes arrive (empty otherwise).
  QLabel* FiguresLabel = nullptr;
  QLineEdit* TntEdit1 = nullptr;
  QLineEdit* TntEdit2 = nullptr;
  QPushButton* TntButton1 = nullptr;
  QPushButton* TntButton2 = nullptr;
  QLineEdit* TntEdit3 = nullptr;
  QLineEdit* TntEdit4 = nullptr;

 public slots:
  void TntButton1Click();
  void TntButton2Click();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class TFrontEnd;

  void CreateControls();
  // The status label's whole text (its tooltip when it is elided).
  std::u16string StatusWholeText() const;
  // Shows text on the status line, elided where the figures begin.
  void SetStatusText(const QString& text);
  void SetFiguresText(const QString& text);

  TCancelToken terminated_;
  std::unique_ptr<TFrontEnd> front_;
  TLauncherLog* log_ = nullptr;
  std::u16string parameter_problem_;
  bool start_ran_ = false;
  TStartResult last_start_;
};

// LoadLaunchParams' "mPARA_STR:" message in the window program: a modal
// message box with one button, one box per message.
class TMessageBoxSink : public TMessageSink {
 public:
  void ShowMessage(const std::u16string& text) override;
};

// Sets label's caption to text, elided at the label's right edge when it is
// wider than max_width, with the whole text as the label's tooltip then (and
// no tooltip otherwise), so that nothing is cut off unseen.
void SetElidedText(QLabel* label, const QString& text, int max_width);
