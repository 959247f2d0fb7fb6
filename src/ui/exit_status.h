// The exit statuses of the launcher programs: the terminal front end's, and
// the window program's, which uses the same numbers for the same outcomes.
#pragma once

#include "launcher/start_sequence.h"

enum TCliExit : int {
  kCliBrowserStarted = 0,  // also: up to date (--check), brought up to date (--no-start)
  kCliOther = 1,           // anything else
  kCliServerNotAlive = 2,  // "網站不存在": unusable parameters, no server, no "RESULTOK"
  kCliDownloadFailed = 3,  // the download (or --check's question) failed
  kCliBrowserNotStarted = 4,
  kCliSignatureRejected = 5,  // publication signature check failed
  kCliUpdateDue = 10,         // --check: the server has another version
  kCliUsage = 64,             // unknown option, more than one parameter string
  kCliInterrupted = 130,      // stopped by Ctrl-C
};

// The window program's exit status once its window closed: 0 when the start
// sequence started the browser; for a sequence that failed, the terminal
// front end's status of that failure (2 server check failed or unusable
// parameters, 3 download failed, 4 browser not started, 5 publication
// refused); 1 when the window was closed before the sequence ran or while it
// ran, or after another failure.
inline int WindowExitStatus(bool sequence_ran, TStartOutcome outcome) {
  if (!sequence_ran) return kCliOther;
  switch (outcome) {
    case TStartOutcome::kBrowserStarted:
    case TStartOutcome::kBrowserReady:
      return kCliBrowserStarted;
    case TStartOutcome::kServerNotAlive:
    case TStartOutcome::kBadAddress:
      return kCliServerNotAlive;
    case TStartOutcome::kDownloadFailed:
      return kCliDownloadFailed;
    case TStartOutcome::kSignatureRejected:
      return kCliSignatureRejected;
    case TStartOutcome::kBrowserNotStarted:
      return kCliBrowserNotStarted;
    case TStartOutcome::kBadPort:
    case TStartOutcome::kCancelled:
      return kCliOther;
  }
  return kCliOther;
}
