/*
 * Reads corvaneboot-cli's arguments, then answers --help or --version, or runs the launcher once
 * in a terminal. ParseCliArguments fills TCliOptions. TCliRun::Execute loads the global
 * LaunchParams, prints them and rejects an unusable string. It then either asks the server whether
 * an update is due (Check) or runs the start sequence through TCliFrontEnd (Start). TCliFrontEnd
 * sends the sequence's status texts and progress to standard error through TTextLines and
 * TProgressLineBar. Start turns each TStartOutcome into an exit status and writes every result to
 * the launcher log. TCliFrontEnd reads LaunchParams in its constructor, so it may only be built
 * after LoadLaunchParams has run.
 */
#include "ui/cli_front_end.h"

#include <chrono>

#include "app/launch_params.h"
#include "base/utf.h"
#include "base/wire_format.h"
#include "corvane_version.h"
#include "launcher/start_sequence.h"
#include "launcher/start_up.h"
#include "pack/text_encodings.h"
#include "platform/native_path.h"
#include "platform/process_identity.h"
#include "sync/download_server_file.h"
#include "ui/front_end_texts.h"
#include "ui/module_names.h"
#include "ui/progress_line.h"
#include "ui/window_entry.h"

namespace {

constexpr char kProgram[] = "corvaneboot-cli";
constexpr char kUsageLine[] = "usage: corvaneboot-cli [OPTION]... [PARAMETER-STRING]\n";
constexpr char kInterrupted[] =
    "corvaneboot-cli: stopped by Ctrl-C; nothing was started (an unfinished download "
    "goes on from where it stopped next time)";

// Receives the messages LoadLaunchParams reports about the parameter string and prints each as one
// escaped line on standard error, flushed at once, with --quiet or not.
class TLineMessages : public TMessageSink {
 public:
  explicit TLineMessages(std::ostream& err) : err_(err) {}
  void ShowMessage(const std::u16string& text) override {
    err_ << WideToUtf8(EscapeControls(std::u16string_view(text))) << '\n' << std::flush;
  }

 private:
  std::ostream& err_;
};

// --quiet switches the progress line off whatever standard error is. Otherwise a terminal gets the
// redrawn line, and a pipe or file gets separate lines.
TProgressLineBar::TMode BarMode(const TCliOptions& options, const TCliOutput& output) {
  if (options.quiet) return TProgressLineBar::TMode::kOff;
  return output.err_is_terminal ? TProgressLineBar::TMode::kTerminal
                                : TProgressLineBar::TMode::kLines;
}

// Status texts as lines on standard error (none with --quiet), clearing the
// progress line first.
class TTextLines : public TStatusText {
 public:
  TTextLines(std::ostream& err, TProgressLineBar& bar, bool quiet)
      : err_(err), bar_(bar), quiet_(quiet) {}
  void SetText(const std::u16string& text) override {
    // An empty text is dropped before it reaches last_, so Last() keeps the latest non-empty text;
    // Start reads it after a download failure or a refused signature.
    if (text.empty()) return;
    last_ = text;
    if (!quiet_) Print(WideToUtf8(text));
  }
  // The last status text, also when --quiet held it back.
  const std::u16string& Last() const { return last_; }
  // A line that --quiet does not hold back.
  // Texts that came from a server or a file show as data (EscapeControls).
  void Print(const std::string& line) {
    // The progress line is cleared first so that a status text never lands in the middle of a
    // half-drawn bar.
    bar_.Clear();
    err_ << EscapeControls(std::string_view(line)) << '\n' << std::flush;
  }

 private:
  std::ostream& err_;
  TProgressLineBar& bar_;
  const bool quiet_;
  std::u16string last_;
};

// An empty end always matches, so the caller checks that the message is not empty before asking.
bool EndsWith(const std::u16string& text, const std::u16string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class TCliFrontEnd : public TStartFrontEnd {
 public:
  // Members are built in declaration order, and bar_ is declared before lines_, so lines_ receives
  // a reference to a bar that is already constructed.
  TCliFrontEnd(const TCliOptions& options, const TCliOutput& output, TCancelToken& cancel)
      : bar_(output.err, BarMode(options, output), output.columns, SteadySeconds),
        lines_(output.err, bar_, options.quiet),
        cancel_(cancel),
        start_wanted_(!options.no_start) {
    address_ = LaunchParams.ServerHost;
    port_ = AsciiToWide(std::to_string(LaunchParams.ServerPort));
    // The parent's executable name is looked up once here; ParentExeName() hands back that stored
    // value.
    parent_exe_name_ = ProcessExeName(ParentProcessId(CurrentProcessId()));
  }

  void SetMessageLine(const std::u16string& text) override { lines_.SetText(text); }
  TStatusText& StatusLine() override { return lines_; }
  TProgressBar* ProgressBar() override { return &bar_; }
  // There is no button or event loop in a terminal, so these two hooks have nothing to do.
  void SetStartEnabled(bool) override {}
  void ProcessMessages() override {}
  void Close() override { bar_.Clear(); }
  std::u16string AddressText() override { return address_; }
  std::u16string PortText() override { return port_; }
  std::u16string ParentExeName() override { return parent_exe_name_; }
  const TCancelToken& Terminated() override { return cancel_; }
  bool StartWanted() override { return start_wanted_; }

  TProgressLineBar& Bar() { return bar_; }
  TTextLines& Lines() { return lines_; }

 private:
  TProgressLineBar bar_;
  TTextLines lines_;
  TCancelToken& cancel_;
  const bool start_wanted_;
  std::u16string address_;
  std::u16string port_;
  std::u16string parent_exe_name_;
};

// One run of the front end after its options were read.
class TCliRun {
 public:
  TCliRun(const TCliOptions& options, const TCliOutput& output, TCancelToken& cancel,
          TLauncherLog& log)
      : options_(options), output_(output), cancel_(cancel), log_(log) {}

  int Execute();

 private:
  // A failure's text on standard error (also with --quiet) and in the log,
  // its lines joined by ": " there.
  int Fail(int status, const std::string& text) {
    // Prints each '\n'-separated piece escaped on its own line. For "a\nb": from 0, end 1 gives
    // "a"; from 2, no '\n' left, so end 3 gives "b"; from becomes 4 and the loop ends. A trailing
    // '\n', or an empty text, prints one empty line.
    size_t from = 0;
    for (size_t end = text.find('\n'); from <= text.size(); end = text.find('\n', from)) {
      if (end == std::string::npos) end = text.size();
      output_.err << EscapeControls(std::string_view(text).substr(from, end - from)) << '\n';
      from = end + 1;
    }
    output_.err << std::flush;
    std::string line = text;
    // After the replacement, position at holds ':', so the search goes on to the next newline:
    // "x\ny\nz" is logged as "x: y: z".
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at))
      line.replace(at, 1, ": ");
    log_.Write("failure: " + line);
    return status;
  }
  // Printed even with --quiet; the status is kCliInterrupted, which the help text lists as 130.
  int Interrupted() {
    output_.err << kInterrupted << '\n' << std::flush;
    log_.Write("stopped by Ctrl-C");
    return kCliInterrupted;
  }
  void PrintValues();
  std::string ParameterProblem() const;
  int Check();
  int Start();

  const TCliOptions& options_;
  const TCliOutput& output_;
  TCancelToken& cancel_;
  TLauncherLog& log_;
};

int TCliRun::Execute() {
  // The data folder exists from the start, before anything is shown (but
  // not for --help and --version, which answer before this).
  PrepareDataFolder();
  TLineMessages messages(output_.err);
  // Fills the global LaunchParams from the argument. An empty argument means the embedded blocks;
  // problems with the string come out through messages on standard error.
  LoadLaunchParams(Utf8ToWide(options_.parameter), messages);
  log_.Write(LaunchParamsLogText(LaunchParams, ProxyType));
  if (!options_.quiet) PrintValues();

  // A string that cannot reach any server is explained before anything is
  // asked: which field, what was expected, what was found.
  if (const std::string problem = ParameterProblem(); !problem.empty())
    return Fail(kCliServerNotAlive, WideToUtf8(kServerNotFound) + "\n" + kProgram + ": " + problem);
  return options_.check ? Check() : Start();
}

void TCliRun::PrintValues() {
  // A module index outside the list leaves module empty, so the line shows an empty value instead
  // of reading past the list.
  const std::vector<std::u16string> modules = BuildModuleList(kLanguageChinese);
  std::u16string module;
  if (LaunchParams.ModuleIndex >= 0 &&
      static_cast<size_t>(LaunchParams.ModuleIndex) < modules.size())
    module = modules[static_cast<size_t>(LaunchParams.ModuleIndex)];
  // The values come from the parameter string, so control characters are escaped before they reach
  // standard output.
  output_.out << "網站："
              << WideToUtf8(EscapeControls(std::u16string_view(LaunchParams.ServerHost))) << '\n'
              << "Port：" << LaunchParams.ServerPort << '\n'
              << "模組：" << WideToUtf8(EscapeControls(std::u16string_view(module))) << '\n'
              << "公司代號：" << WideToUtf8(EscapeControls(std::u16string_view(LaunchParams.CmNo)))
              << '\n'
              << std::flush;
}

std::string TCliRun::ParameterProblem() const {
  // LaunchParamsProblem gets the raw argument and the hint to add; Execute treats an empty result
  // as a usable string.
  return LaunchParamsProblem(
      Utf8ToWide(options_.parameter),
      " (the string embedded in this program: give one as the argument, or stamp the "
      "program again with corvaneboot-stamp)");
}

int TCliRun::Check() {
  std::u16string message;
  if (!CheckServerAlive(LaunchParams.ServerHost, LaunchParams.ServerPort, message)) {
    // A failed alive check that gives no message is still explained: it falls back to
    // kAliveAnswerNotOk.
    if (message.empty()) message = kAliveAnswerNotOk;
    return Fail(kCliServerNotAlive, WideToUtf8(kServerNotFound) + "\n" + WideToUtf8(message));
  }
  // An unusable local folder for this host fails with the same status and heading as a server that
  // cannot be reached.
  if (const std::u16string problem = AddressFolderProblem(LaunchParams.ServerHost);
      !problem.empty())
    return Fail(kCliServerNotAlive, WideToUtf8(kServerNotFound) + "\n" + WideToUtf8(problem));
  // The same local browser path the start sequence brings up to date: the per-host folder, then
  // kBrowserFileName.
  const std::u16string path = LocalBrowserFolder(LaunchParams.DataDir, LaunchParams.ServerHost) +
                              kPathSeparator + kBrowserFileName;
  bool due = false;
  std::u16string error;
  const bool asked =
      ServerFileUpdateDue(kLoginKey.wide, LaunchParams.ServerHost, LaunchParams.ServerPort,
                          kBrowserServerFileName, path, due, error);
  // Cancellation is checked before asked, so a Ctrl-C during the question ends with 130 even when
  // the question itself failed.
  if (cancel_.IsCancelled()) return Interrupted();
  if (!asked) return Fail(kCliDownloadFailed, WideToUtf8(kErrorMessageCaption + error));
  const std::string verdict = std::string(due ? "update due: " : "up to date: ") + WideToUtf8(path);
  if (!options_.quiet) output_.out << verdict << '\n' << std::flush;
  log_.Write("check: " + verdict);
  // Up to date returns kCliBrowserStarted (0 in the help text), and a due update returns
  // kCliUpdateDue (10).
  return due ? kCliUpdateDue : kCliBrowserStarted;
}

int TCliRun::Start() {
  TCliFrontEnd front(options_, output_, cancel_);
  // With --quiet this text is only kept as the last status text; otherwise it is printed before
  // the sequence starts.
  if (front.PublisherKeyText().empty()) front.Lines().SetText(kPublicationsNotChecked);
  const TStartResult result = TntButton1Click(front);
  // The bar is cleared before the warnings and the summary, so neither mixes with a progress line
  // left on the terminal.
  front.Bar().Clear();
  // Shown also with --quiet: someone else may have put the browser there.
  for (const std::u16string& warning : result.warnings) {
    const std::string text = WideToUtf8(EscapeControls(std::u16string_view(warning)));
    output_.err << text << '\n' << std::flush;
    log_.Write("warning: " + text);
  }
  // The summary is printed only without --quiet, but it always goes to the log.
  if (const std::string summary = front.Bar().Summary(); !summary.empty()) {
    if (!options_.quiet) front.Lines().Print(summary);
    log_.Write("download: " + summary);
  }

  const std::string not_found = WideToUtf8(kServerNotFound);
  switch (result.outcome) {
    case TStartOutcome::kBrowserStarted:
      log_.Write("done: browser started: " + WideToUtf8(result.browser_path));
      return kCliBrowserStarted;
    // The outcome when the browser is up to date but not started (--no-start). It shares exit
    // status 0 with a started browser.
    case TStartOutcome::kBrowserReady:
      if (!options_.quiet)
        front.Lines().Print("up to date, not started: " + WideToUtf8(result.browser_path));
      log_.Write("done: up to date, not started: " + WideToUtf8(result.browser_path));
      return kCliBrowserStarted;
    case TStartOutcome::kServerNotAlive:
    case TStartOutcome::kBadAddress: {
      // The sequence showed its two lines already unless --quiet held them
      // back; an answer other than "RESULTOK" comes without a message.
      std::string cause = WideToUtf8(result.message);
      // This cause was never shown, so it is printed now without --quiet. With --quiet, Fail below
      // prints it together with not_found.
      if (cause.empty()) {
        cause = WideToUtf8(kAliveAnswerNotOk);
        if (!options_.quiet) front.Lines().Print(cause);
      }
      if (options_.quiet) return Fail(kCliServerNotAlive, not_found + "\n" + cause);
      log_.Write("failure: " + not_found + ": " + cause);
      return kCliServerNotAlive;
    }
    case TStartOutcome::kDownloadFailed: {
      // A download cut short by Ctrl-C reports the interruption, not the failure it caused.
      if (cancel_.IsCancelled()) return Interrupted();
      // A sequence that put the cause after its last status text has shown
      // it already (unless --quiet held it back).
      const std::u16string& last = front.Lines().Last();
      // Without --quiet the line is already on screen, so it is only logged, in the "failure: "
      // form that Fail would use. With --quiet, Fail prints it as well.
      if (!result.message.empty() && EndsWith(last, result.message)) {
        if (!options_.quiet) {
          log_.Write("failure: " + WideToUtf8(last));
          return kCliDownloadFailed;
        }
        return Fail(kCliDownloadFailed, WideToUtf8(last));
      }
      // Any other failure is printed with kErrorMessageCaption, with kNoReasonGiven standing in
      // for an empty message.
      const std::u16string cause =
          result.message.empty() ? std::u16string(kNoReasonGiven) : result.message;
      return Fail(kCliDownloadFailed, WideToUtf8(kErrorMessageCaption + cause));
    }
    case TStartOutcome::kSignatureRejected: {
      // The status line named the failure (unless --quiet held it back).
      const std::string text = WideToUtf8(front.Lines().Last());
      // With --quiet the failure goes to standard error through Fail; without it, it was already
      // shown, so it is only logged.
      if (options_.quiet) return Fail(kCliSignatureRejected, text);
      log_.Write("failure: " + text);
      return kCliSignatureRejected;
    }
    // Always printed, even with --quiet, because Fail writes to standard error in every case.
    case TStartOutcome::kBrowserNotStarted:
      return Fail(kCliBrowserNotStarted,
                  WideToUtf8(CannotStartText(result.browser_path, result.message)));
    case TStartOutcome::kCancelled:
      return Interrupted();
    case TStartOutcome::kBadPort:
      return Fail(kCliOther, WideToUtf8(result.message));
  }
  // Reached only by an outcome value that none of the cases above names.
  return kCliOther;
}

}  // namespace

bool ParseCliArguments(const std::vector<std::string>& args, TCliOptions& options,
                       std::string& error) {
  // Parsing into a local copy leaves options untouched when an argument is refused.
  TCliOptions parsed;
  bool have_parameter = false;
  bool options_end = false;
  for (const std::string& arg : args) {
    if (!options_end && arg == "--") {
      options_end = true;
      continue;
    }
    // "--" alone was handled above, so only longer arguments get here. --check and --no-start have
    // no short form, so "-c" is refused below.
    if (!options_end && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      if (arg == "--help") {
        parsed.help = true;
      } else if (arg == "--version") {
        parsed.version = true;
      } else if (arg == "--check") {
        parsed.check = true;
      } else if (arg == "--no-start") {
        parsed.no_start = true;
      } else if (arg == "--quiet") {
        parsed.quiet = true;
      } else {
        error = "unrecognized option '" + arg + "'";
        return false;
      }
      continue;
    }
    // A lone "-" is one character long and is therefore taken as the parameter string. Bundled
    // letters are read one by one: "-qV" sets quiet and version, while "-qx" stops at x with
    // "invalid option -- 'x'".
    if (!options_end && arg.size() > 1 && arg[0] == '-') {
      for (size_t i = 1; i < arg.size(); ++i) {
        switch (arg[i]) {
          case 'h':
            parsed.help = true;
            break;
          case 'V':
            parsed.version = true;
            break;
          case 'q':
            parsed.quiet = true;
            break;
          default:
            error = std::string("invalid option -- '") + arg[i] + "'";
            return false;
        }
      }
      continue;
    }
    // Only one string is taken. An unquoted "$" in a shell usually turns one string into several
    // words, which is why the message suggests single quotes.
    if (have_parameter) {
      error = "one parameter string at most, found a second one: '" + arg +
              "' (in a shell, put the string in single quotes)";
      return false;
    }
    have_parameter = true;
    parsed.parameter = arg;
  }
  options = parsed;
  return true;
}

namespace {

// Where the string comes from without an argument, as --help says it.
std::string DefaultSourceNote() {
  // When no launcher setting path exists, the help names only the embedded blocks as the source.
  const std::string path = LauncherConfPath();
  if (path.empty()) return "the parameter blocks embedded in this program.\n";
  return "the parameter blocks embedded in this program or, when they were never\n"
         "stamped, from the launcher setting " +
         path + ".\n";
}

}  // namespace

std::string CliUsage(const std::string& log_path) {
  // An empty log path leaves the sentence about the log out of the help.
  const std::string log_line =
      log_path.empty() ? "" : "\nEach run and its failures are logged in " + log_path + ".\n";
  return std::string(kUsageLine) +
         "Brings the browser Nimbara.exe up to date from the server the parameter\n"
         "string names and starts it. Without PARAMETER-STRING the string comes from\n" +
         DefaultSourceNote() +
         "\n"
         "      --check      only ask the server whether an update is due\n"
         "      --no-start   bring the browser up to date, do not start it\n"
         "  -q, --quiet      print nothing but failures\n"
         "  -h, --help       show this help and exit\n"
         "  -V, --version    show the version and exit\n"
         "\n"
         "PARAMETER-STRING, every field ending in \"$\":\n"
         "  host$port$[*DIR*folder$][*PROXY*$]module$company$login id$password$\n"
         "in single quotes in a shell, for example\n"
         "  corvaneboot-cli '127.0.0.1$8080$1$C001$demo$secret$'\n" +
         std::string(kParameterFieldsNote) +
         "\n"
         "Exit status: 0 started (--check: up to date; --no-start: up to date),\n"
         "1 other failure, 2 server check failed or unusable parameters, 3 download\n"
         "failed, 4 browser not started, 5 publication signature refused, 10 update\n"
         "due (--check), 64 wrong usage, 130 stopped by Ctrl-C.\n" +
         log_line;
}

int RunCliFrontEnd(const std::vector<std::string>& args, const TCliOutput& output,
                   TCancelToken& cancel, TLauncherLog& log) {
  TCliOptions options;
  std::string error;
  // Wrong usage ends with kCliUsage (64 in the help text) before anything is loaded or created.
  if (!ParseCliArguments(args, options, error)) {
    output.err << kProgram << ": " << error << '\n'
               << kUsageLine << "Try 'corvaneboot-cli --help' for more information.\n"
               << std::flush;
    return kCliUsage;
  }
  // --help wins over --version, so "-hV" prints only the help. Both return before Execute, and so
  // before the data folder is prepared.
  if (options.help) {
    output.out << CliUsage(log.path()) << std::flush;
    return 0;
  }
  if (options.version) {
    output.out << VersionText(kProgram) << std::flush;
    return 0;
  }
  TCliRun run(options, output, cancel, log);
  return run.Execute();
}
