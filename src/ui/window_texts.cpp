/*
 * Holds the window logic both toolkits share. A start button runs GuardedStartSequence, which
 * never lets an exception out and always returns a TStartResult. ReportStartEnd takes that result
 * and, on failure, builds the status line with FailureStatusText and the stderr and log line with
 * FailureLine. TWindowFigures wraps a TProgressTally; its Due method uses drawn_at_ to decide when
 * WindowFiguresText should be drawn again.
 */
#include "ui/window_texts.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "base/utf.h"
#include "platform/process_identity.h"
#include "ui/front_end_texts.h"
#include "ui/module_names.h"

namespace {

bool EndsWith(const std::u16string& text, const std::u16string& end) {
  // The size check comes first so the compare offset cannot wrap around. An empty end always
  // matches.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::u16string TMainFormFields::TranslateText(const std::u16string& text) const {
  return ::TranslateText(LanguageCode, text);
}

void TMainFormFields::FormCreate() {
  ParentExeName = ProcessExeName(ParentProcessId(CurrentProcessId()));
  // LanguageCode is set before the list is built because TranslateText reads it.
  LanguageCode = kLanguageChinese;
  // Clearing first means a repeated FormCreate does not double the list.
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
      // The separating blank is added only when there is a status text to separate from.
      if (!text.empty()) text += u" ";
      text += kErrorMessageCaption;
      text += cause.empty() ? std::u16string(kNoReasonGiven) : cause;
      return text;
    }
    case TStartOutcome::kBrowserNotStarted:
      return CannotStartText(result.browser_path, cause);
    default:
      // Any other outcome shows the sequence's message unchanged, even when it is empty.
      return cause;
  }
}

std::string FailureLine(const std::u16string& message_line, const std::u16string& status_text) {
  if (message_line.empty()) return WideToUtf8(status_text);
  return WideToUtf8(message_line) + ": " + WideToUtf8(status_text);
}

TStartResult GuardedStartSequence(TStartFrontEnd& window) {
  try {
    // An escaping exception becomes a failed download. e.what() becomes the cause; an unknown
    // exception leaves the message empty, which FailureStatusText shows as kNoReasonGiven.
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
  // A started browser is only logged; the status line is left as the sequence set it.
  if (result.outcome == TStartOutcome::kBrowserStarted) {
    if (log) log->Write("done: browser started: " + WideToUtf8(result.browser_path));
    return;
  }
  // Cancellation is checked before any failure text, so a window closed on purpose is not reported
  // as a failure.
  if (window.Terminated().IsCancelled()) {
    if (log) log->Write("stopped: the window was closed");
    return;
  }
  const std::u16string status =
      FailureStatusText(result, LaunchParams, parameter_problem, shown.status_text);
  window.StatusLine().SetText(status);
  const std::string line = FailureLine(shown.message_line, status);
  // Standard error always gets the line; the log gets it only when one is set.
  std::fprintf(stderr, "corvaneboot: %s\n", line.c_str());
  if (log) log->Write("failure: " + line);
}

std::u16string WindowFiguresText(const TProgressFigures& figures) {
  // Empty while the tally counts steps instead of bytes, or while the total is unknown.
  if (!figures.bytes || figures.total <= 0) return {};
  // Clamping keeps the remaining bytes (total - done) from going negative and the rate from going
  // past the total.
  const int64_t done = std::clamp<int64_t>(figures.done, 0, figures.total);
  const double rate = figures.seconds > 0 ? static_cast<double>(done) / figures.seconds : 0;
  // "30.0/96.8 MiB" where both take the same unit, else "512.0 KiB/96.8 MiB".
  const std::string done_text = FormatBytes(done), total_text = FormatBytes(figures.total);
  // Both read "<number> <unit>".
  const size_t done_blank = done_text.rfind(' '), total_blank = total_text.rfind(' ');
  // The unit suffixes are compared including their blank. For example, "30.0 MiB" and "96.8 MiB"
  // match, which gives "30.0/96.8 MiB".
  const bool same_unit = done_text.substr(done_blank) == total_text.substr(total_blank);
  std::string text =
      (same_unit ? done_text.substr(0, done_blank) : done_text) + "/" + total_text + "  ";
  text += rate > 0 ? FormatBytes(static_cast<int64_t>(rate)) + "/s" : "--- B/s";
  const std::string left =
      rate > 0 ? FormatClock(static_cast<double>(figures.total - done) / rate) : "--:--";
  return AsciiToWide(text) + u"  剩餘 " + AsciiToWide(left);
}

bool TWindowFigures::Due(bool force) {
  constexpr double kRedrawInterval = 0.25;  // seconds
  const double now = tally_.Now();
  // The first call always draws, because drawn_at_ starts at -1. For example, drawn at 10.0 s, a
  // call at 10.2 s returns false and one at 10.3 s returns true. drawn_at_ moves only when a draw
  // is due.
  if (!force && drawn_at_ >= 0 && now - drawn_at_ < kRedrawInterval) return false;
  drawn_at_ = now;
  return true;
}

bool TWindowFigures::SetMaximum(int64_t maximum) {
  tally_.SetMaximum(maximum);
  // A new phase always redraws, whatever the interval.
  return Due(true);
}

bool TWindowFigures::SetByteTotal(int64_t bytes) {
  tally_.SetByteTotal(bytes);
  return Due(true);
}

bool TWindowFigures::PieceDone(int64_t bytes, bool confirmed) {
  tally_.PieceDone(bytes, confirmed);
  // A piece forces a redraw only when it completes the transfer; otherwise the 0.25 s throttle
  // applies.
  return Due(tally_.TransferDone());
}
