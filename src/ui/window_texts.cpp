#include "ui/window_texts.h"

#include <cstdio>
#include <exception>

#include "base/utf.h"
#include "platform/process_identity.h"
#include "ui/front_end_texts.h"
#include "ui/module_names.h"

namespace {

bool EndsWith(const std::u16string& text, const std::u16string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::u16string TMainFormFields::TranslateText(const std::u16string& text) const {
  return ::TranslateText(LanguageCode, text);
}

void TMainFormFields::FormCreate() {
  ParentExeName = ProcessExeName(ParentProcessId(CurrentProcessId()));
  LanguageCode = kLanguageChinese;
  ModuleList.clear();
  for (const char16_t* name : kModuleNames) ModuleList.push_back(TranslateText(name));
}

std::u16string FailureStatusText(const TStartResult& result, const TLaunchParams& params,
                                 const std::u16string& parameter_problem,
                                 const std::u16string& status_text) {
  const std::u16string& cause = result.message;
  switch (result.outcome) {
    case TStartOutcome::kServerNotAlive:
    case TStartOutcome::kBadAddress:
      // No usable parameters give no message; an answer other than
      // "RESULTOK" gives none either.
      if (!cause.empty()) return cause;
      if (params.ServerHost.empty() || params.ServerPort == 0)
        return parameter_problem.empty() ? std::u16string(kNoUsableParameters) : parameter_problem;
      return kAliveAnswerNotOk;
    case TStartOutcome::kDownloadFailed: {
      // The download's last status text stays (when it wrote one); its cause
      // follows it, unless the sequence has put it there already.
      if (!cause.empty() && EndsWith(status_text, cause)) return status_text;
      std::u16string text = status_text;
      if (!text.empty()) text += u" ";
      text += kErrorMessageCaption;
      text += cause.empty() ? std::u16string(kNoReasonGiven) : cause;
      return text;
    }
    case TStartOutcome::kBrowserNotStarted:
      return kCannotStart + result.browser_path;
    default:
      return cause;
  }
}

std::string FailureLine(const std::u16string& message_line, const std::u16string& status_text) {
  if (message_line.empty()) return WideToUtf8(status_text);
  return WideToUtf8(message_line) + ": " + WideToUtf8(status_text);
}

TStartResult GuardedStartSequence(TStartFrontEnd& window) {
  try {
    return TntButton1Click(window);
  } catch (const std::exception& e) {
    TStartResult result;
    result.outcome = TStartOutcome::kDownloadFailed;
    result.message = Utf8ToWide(e.what());
    return result;
  } catch (...) {
    TStartResult result;
    result.outcome = TStartOutcome::kDownloadFailed;
    return result;
  }
}

void ReportStartEnd(const TStartResult& result, TStartFrontEnd& window, const TWindowLines& shown,
                    const std::u16string& parameter_problem, TLauncherLog* log) {
  if (result.outcome == TStartOutcome::kBrowserStarted) {
    if (log) log->Write("done: browser started: " + WideToUtf8(result.browser_path));
    return;
  }
  if (window.Terminated().IsCancelled()) {
    if (log) log->Write("stopped: the window was closed");
    return;
  }
  const std::u16string status =
      FailureStatusText(result, LaunchParams, parameter_problem, shown.status_text);
  window.StatusLine().SetText(status);
  const std::string line = FailureLine(shown.message_line, status);
  std::fprintf(stderr, "corvaneboot: %s\n", line.c_str());
  if (log) log->Write("failure: " + line);
}
