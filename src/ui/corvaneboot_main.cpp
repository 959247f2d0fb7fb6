// corvaneboot: the launcher window.
//
//   corvaneboot [PARAMETER-STRING]
//   corvaneboot --help | --version
//
// Without an argument the parameter string comes from the program's embedded
// parameter blocks. With host and port known the start sequence runs by
// itself as soon as the window is shown. --help and --version print and
// exit without opening a window; any other argument starting with "--" is
// refused with exit status 64.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/launch_params.h"
#include "corvane_version.h"
#include "launcher/start_up.h"
#include "pack/text_encodings.h"
#include "ui/launcher_log.h"
#include "ui/main_form.h"

namespace {

constexpr int kUsageStatus = 64;

constexpr char kUsage[] =
    "usage: corvaneboot [PARAMETER-STRING]\n"
    "Shows the launcher window, brings the browser Nimbara.exe up to date from the\n"
    "server the parameter string names and starts it. Without PARAMETER-STRING\n"
    "the string comes from the parameter blocks embedded in this program.\n"
    "\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "PARAMETER-STRING, every field ending in \"$\":\n"
    "  host$port$[*DIR*folder$][*PROXY*$]module$company$login id$password$\n"
    "in single quotes in a shell. Without a display use corvaneboot-cli.\n"
    "Failures are also written to ~/.cache/CorvaneBoot/launcher.log.\n";

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// The parameter string as the window will read it, for explaining it.
std::u16string ParameterString(const std::u16string& first_argument) {
  if (!first_argument.empty()) return first_argument;
  try {
    return ReadAttachedParams();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const char* arg = argv[1];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
      std::fputs(VersionText("corvaneboot").c_str(), stdout);
      return 0;
    }
    if (std::strncmp(arg, "--", 2) == 0) {
      std::fprintf(stderr,
                   "corvaneboot: unrecognized option '%s'\nusage: corvaneboot [PARAMETER-STRING]\n"
                   "Try 'corvaneboot --help' for more information.\n",
                   arg);
      return kUsageStatus;
    }
  }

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
  form.SetParameterProblem(Utf8ToWide(ParameterStringProblem(ParameterString(first_argument))));
  form.FillFromLaunchParams(LaunchParams, ProxyType);
  form.show();
  return app.exec();
}
