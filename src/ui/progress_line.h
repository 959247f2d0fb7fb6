// The terminal front end's progress display: one line with percent, bytes
// done of the total, speed and time left, redrawn in place on a terminal
// and cut to its width; plain lines at every tenth when standard error is
// not a terminal; a summary line at the end of a download:
//
//    42% [=========>            ] 26.9 MiB of 64.0 MiB  12.3 MiB/s  0:03 left
//   64.0 MiB, 128 pieces: 122 confirmed, 6 fetched, 0.42 s
//
// Every text here is ASCII, so characters and terminal columns agree.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "pack/progress.h"

// 512 B, 1.5 KiB, 64.0 MiB, 1.2 GiB.
std::string FormatBytes(int64_t bytes);

// Seconds on the steady clock: the clock the progress displays run on.
double SteadySeconds();

// Whole seconds as m:ss, or h:mm:ss from an hour on.
std::string FormatClock(double seconds);

// The state of one phase: a byte transfer (bytes true) or a count of steps
// (the digest pass, the wait for a free target).
struct TProgressFigures {
  int64_t done = 0;
  int64_t total = 0;  // 0 or less: unknown
  bool bytes = true;
  double seconds = 0;  // since the phase began
};

// The progress line for figures, at most width characters long. with_bar
// fills what the texts leave with a bar (only where at least 10 columns
// remain). Parts that do not fit are left off from the end (time left,
// speed, bytes); what still does not fit is cut.
std::string ProgressLine(const TProgressFigures& figures, size_t width, bool with_bar);

// "64.0 MiB, 128 pieces: 122 confirmed, 6 fetched, 0.42 s".
std::string SummaryLine(int64_t bytes, int64_t confirmed, int64_t fetched, double seconds);

// What a download has reported so far, on a clock: the figures of its
// current phase and the summary of a finished transfer. The terminal's line
// and the windows' figures both read it.
class TProgressTally {
 public:
  // clock: seconds on a steady clock.
  explicit TProgressTally(std::function<double()> clock);

  // A new phase that counts steps, until it announces a byte total.
  void SetMaximum(int64_t maximum);
  void SetPosition(int64_t position);
  // A transfer of that many bytes begins.
  void SetByteTotal(int64_t bytes);
  void PieceDone(int64_t bytes, bool confirmed);

  bool CountingBytes() const { return byte_total_ >= 0; }
  // Every byte of the announced transfer has arrived.
  bool TransferDone() const { return byte_total_ >= 0 && byte_done_ >= byte_total_; }
  TProgressFigures Figures() const;
  // The summary of a download whose pieces all arrived, else empty.
  std::string Summary() const;
  double Now() const { return clock_(); }

 private:
  std::function<double()> clock_;
  double started_ = -1;  // the first event
  double phase_started_ = 0;
  int64_t maximum_ = 0, position_ = 0;
  int64_t byte_total_ = -1, byte_done_ = 0;  // byte_total_ -1: counting steps
  int64_t confirmed_ = 0, fetched_ = 0;
  double finished_at_ = 0;
};

// The progress bar the download drives, drawn on a stream.
class TProgressLineBar : public TProgressBar {
 public:
  enum class TMode { kTerminal, kLines, kOff };
  // columns: the terminal's current width (0: unknown, taken as 80);
  // clock: seconds on a steady clock.
  TProgressLineBar(std::ostream& err, TMode mode, std::function<int()> columns,
                   std::function<double()> clock);

  void SetMaximum(int64_t maximum) override;
  void SetPosition(int64_t position) override;
  void SetByteTotal(int64_t bytes) override;
  void PieceDone(int64_t bytes, bool confirmed) override;

  // Clears the drawn line, so that a text line can be written.
  void Clear();
  // The summary of a download whose pieces all arrived, else empty.
  std::string Summary() const { return tally_.Summary(); }

 private:
  void Draw(bool force);

  std::ostream& err_;
  const TMode mode_;
  std::function<int()> columns_;
  TProgressTally tally_;

  size_t drawn_length_ = 0;  // 0: nothing on the line
  double drawn_at_ = -1;
  int last_tenth_ = -1;
};
