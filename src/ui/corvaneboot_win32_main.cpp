// corvaneboot.exe: the launcher window on Windows.
//
//   corvaneboot [PARAMETER-STRING]
//   corvaneboot --help | --version
//
// Without an argument the parameter string comes from the program's embedded
// parameter blocks. With host and port known the start sequence runs by
// itself as soon as the window is shown. --help and --version print and
// exit without opening a window; any other argument starting with "--" is
// refused with exit status 64. Those texts go where the user sees them
// (ShowProgramText): the standard handles, the console of a command prompt
// or a message box.
#include <string>
#include <vector>

#include "app/launch_params.h"
#include "base/utf.h"
#include "corvane_version.h"
#include "launcher/start_up.h"
#include "platform/console.h"
#include "ui/launcher_log.h"
#include "ui/main_window_win32.h"
#include "ui/program_text_win32.h"
#include "ui/window_entry.h"

int main(int argc, char** argv) {
  // From the wide command line, so that no character is lost to the ANSI
  // code page.
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  const TWindowOptionEnd option = WindowOptionOutcome(
      args, WindowUsage(TLauncherLog::DefaultPath(), ""), VersionText("corvaneboot"));
  if (option.ends) {
    ShowProgramText(option.text, option.refused);
    return option.exit_status;
  }

  // The data folder exists from the start, before the window opens.
  PrepareDataFolder();

  const std::u16string first_argument = args.size() > 1 ? Utf8ToWide(args[1]) : std::u16string();
  TMessageBoxSink messages;
  LoadLaunchParams(first_argument, messages);
  TLauncherLog log(TLauncherLog::DefaultPath(), "corvaneboot");
  log.Write(LaunchParamsLogText(LaunchParams, ProxyType));

  TCorvaneBootMainForm form;
  form.SetLog(&log);
  std::string error;
  if (!form.Create(error)) {
    ShowProgramText("corvaneboot: " + error + "\n", /*refused=*/true);
    log.Write("failure: " + error);
    return 1;
  }
  form.SetParameterProblem(WindowParameterProblem(first_argument));
  form.FillFromLaunchParams(LaunchParams, ProxyType);
  const int status = form.Run();
  // A closed window whose server call the system holds does not keep the
  // process: the user asked to leave.
  if (form.LeftRunning()) EndProcessNow(status);
  return status;
}
