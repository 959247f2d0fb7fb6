// corvaneboot: the launcher window.
//
//   corvaneboot [PARAMETER-STRING]
//   corvaneboot --help | --version
//
// Without an argument the parameter string comes from the program's embedded
// parameter blocks, or, when they were never stamped, from the launcher
// setting (LauncherConfPath, app/launch_params.h). With host and port known the start sequence runs
// by itself as soon as the window is shown. --help and --version print and exit without opening a
// window; any other argument starting with "--" is refused with exit status 64. Once the window
// closes, the exit status tells how the start sequence ended (WindowExitStatus, ui/exit_status.h).
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/launch_params.h"
#include "corvane_version.h"
#include "launcher/start_up.h"
#include "pack/text_encodings.h"
#include "ui/exit_status.h"
#include "ui/launcher_log.h"
#include "ui/main_form.h"
#include "ui/window_entry.h"

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

int main(int argc, char** argv) {
  int exit_status = 0;
  if (WindowOptionEnds(std::vector<std::string>(argv, argv + argc),
                       WindowUsage(TLauncherLog::DefaultPath(),
                                   "in single quotes in a shell. Without a display use "
                                   "corvaneboot-cli.\nA program whose blocks were never "
                                   "stamped takes the string from\n" +
                                       LauncherConfPath() + " when that holds one.\n"),
                       VersionText("corvaneboot"), exit_status))
    return exit_status;

  // The data folder exists from the start, before the window opens.
  PrepareDataFolder();

  // Without any display the window cannot open; say so instead of letting
  // the toolkit abort.
  if (!Set("QT_QPA_PLATFORM") && !Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) {
    std::fputs("corvaneboot: no display (DISPLAY is not set); use corvaneboot-cli\n", stderr);
    return 1;
  }

  // Taken before the application object, which may consume arguments of
  // its own.
  const std::u16string first_argument = argc > 1 ? Utf8ToWide(argv[1]) : std::u16string();

  QApplication app(argc, argv);
  TMessageBoxSink messages;
  LoadLaunchParams(first_argument, messages);
  TLauncherLog log(TLauncherLog::DefaultPath(), "corvaneboot");
  log.Write(LaunchParamsLogText(LaunchParams, ProxyType));

  TCorvaneBootMainForm form;
  form.SetLog(&log);
  form.SetParameterProblem(WindowParameterProblem(first_argument));
  form.FillFromLaunchParams(LaunchParams, ProxyType);
  form.show();
  app.exec();
  return WindowExitStatus(form.StartSequenceRan(), form.LastStartResult().outcome);
}
