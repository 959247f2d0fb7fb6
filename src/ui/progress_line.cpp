/*
 * Formats download progress for a terminal and keeps the figures behind it. TProgressTally records
 * phase starts, positions and finished pieces against an injected clock and hands out
 * TProgressFigures. ProgressLine turns those figures into parts cut to a width, with an optional
 * bar. TProgressLineBar passes each TProgressBar call to its tally and then draws, in place behind
 * a carriage return (kTerminal), as one line per tenth (kLines), or not at all (kOff). SetMaximum
 * and SetByteTotal start a phase: they reset the tenth counter and force a terminal redraw.
 */
#include "ui/progress_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double kRedrawInterval = 0.1;  // seconds between two redraws
constexpr size_t kMinimumBar = 10;       // a narrower bar is left off
constexpr int kDefaultColumns = 80;

std::string Printf(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string FormatBytes(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Anything below 1024, negative counts included, is printed as whole bytes.
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Rounded as printed, so that 1023.96 KiB shows as 1.0 MiB.
  while (std::round(value * 10) >= 1024 * 10 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return Printf("%.1f ", value) + kUnits[unit];
}

std::string FormatClock(double seconds) {
  // Rounded to the nearest second, and zero or negative gives 0:00; 3725.4 s becomes 3725, which
  // prints as 1:02:05.
  const int64_t total = seconds > 0 ? static_cast<int64_t>(std::llround(seconds)) : 0;
  const int64_t hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
  char text[32];
  if (hours > 0)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(secs));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
                  static_cast<long long>(secs));
  return text;
}

std::string ProgressLine(const TProgressFigures& f, size_t width, bool with_bar) {
  const bool known = f.total > 0;
  const int64_t done =
      known ? std::clamp<int64_t>(f.done, 0, f.total) : std::max<int64_t>(f.done, 0);
  const double fraction = known ? static_cast<double>(done) / static_cast<double>(f.total) : 0;

  // The parts in the order they are given up when the line is too narrow:
  // the last one first.
  std::vector<std::string> parts;
  // Floored, so 99.9% shows as 99% and 100% appears only when every unit is done.
  if (known) parts.push_back(Printf("%3.0f%%", std::floor(fraction * 100)));
  if (f.bytes) {
    parts.push_back(known ? FormatBytes(done) + " of " + FormatBytes(f.total) : FormatBytes(done));
    // The speed is an average over the whole phase, not a recent rate.
    const double rate = f.seconds > 0 ? static_cast<double>(done) / f.seconds : 0;
    parts.push_back(rate > 0 ? FormatBytes(static_cast<int64_t>(rate)) + "/s" : "--- B/s");
    if (known)
      parts.push_back(rate > 0 ? FormatClock(static_cast<double>(f.total - done) / rate) + " left"
                               : "--:-- left");
  } else {
    parts.push_back(known ? std::to_string(done) + "/" + std::to_string(f.total)
                          : std::to_string(done));
  }

  // Whole parts, two blanks apart, as many as fit.
  std::string line;
  for (const std::string& part : parts) {
    const std::string next = line.empty() ? part : line + "  " + part;
    if (!line.empty() && next.size() > width) break;
    line = next;
  }
  if (with_bar && known) {
    // " [" + bar + "]" after the percent.
    const size_t split = std::min(line.size(), parts.front().size());
    // The 3 is for " [" and "]". With width 40 and a 27-character line, used is 30 and the bar is
    // 10; at 42% filled is 4, giving "===>      ".
    const size_t used = line.size() + 3;
    if (used + kMinimumBar <= width) {
      const size_t bar = width - used;
      const size_t filled = static_cast<size_t>(fraction * static_cast<double>(bar));
      std::string drawn(bar, ' ');
      std::fill_n(drawn.begin(), filled, '=');
      // The last '=' becomes the tip, except on an empty or full bar.
      if (filled < bar && filled > 0) drawn[filled - 1] = '>';
      line = line.substr(0, split) + " [" + drawn + "]" + line.substr(split);
    }
  }
  if (line.size() > width) line.resize(width);
  return line;
}

std::string SummaryLine(int64_t bytes, int64_t confirmed, int64_t fetched, double seconds) {
  const int64_t pieces = confirmed + fetched;
  const std::string time = seconds < 60 ? Printf("%.2f s", seconds) : FormatClock(seconds);
  return FormatBytes(bytes) + ", " + std::to_string(pieces) +
         (pieces == 1 ? " piece: " : " pieces: ") + std::to_string(confirmed) + " confirmed, " +
         std::to_string(fetched) + " fetched, " + time;
}

TProgressTally::TProgressTally(std::function<double()> clock) : clock_(std::move(clock)) {}

void TProgressTally::SetMaximum(int64_t maximum) {
  const double now = clock_();
  // started_ is set only at the download's first event, so the summary's time spans every phase.
  if (started_ < 0) started_ = now;
  maximum_ = std::max<int64_t>(maximum, 0);
  position_ = 0;
  // Resetting the byte total to -1 returns the tally to counting steps.
  byte_total_ = -1;
  phase_started_ = now;
}

void TProgressTally::SetPosition(int64_t position) { position_ = std::max<int64_t>(position, 0); }

void TProgressTally::SetByteTotal(int64_t bytes) {
  const double now = clock_();
  if (started_ < 0) started_ = now;
  byte_total_ = std::max<int64_t>(bytes, 0);
  byte_done_ = confirmed_ = fetched_ = 0;
  phase_started_ = now;
}

void TProgressTally::PieceDone(int64_t bytes, bool confirmed) {
  byte_done_ += std::max<int64_t>(bytes, 0);
  ++(confirmed ? confirmed_ : fetched_);
  // finished_at_ holds the time of the latest piece, which is the summary's end time.
  finished_at_ = clock_();
}

TProgressFigures TProgressTally::Figures() const {
  TProgressFigures f;
  f.seconds = clock_() - phase_started_;
  if (byte_total_ >= 0) {
    f.done = byte_done_;
    f.total = byte_total_;
    f.bytes = true;
  } else {
    f.done = position_;
    f.total = maximum_;
    f.bytes = false;
  }
  return f;
}

std::string TProgressTally::Summary() const {
  // The summary is empty unless a byte total was announced, all of it arrived, and at least one
  // piece was reported.
  if (byte_total_ < 0 || byte_done_ < byte_total_ || confirmed_ + fetched_ == 0) return {};
  return SummaryLine(byte_total_, confirmed_, fetched_, finished_at_ - started_);
}

TProgressLineBar::TProgressLineBar(std::ostream& err, TMode mode, std::function<int()> columns,
                                   std::function<double()> clock)
    : err_(err), mode_(mode), columns_(std::move(columns)), tally_(std::move(clock)) {}

void TProgressLineBar::SetMaximum(int64_t maximum) {
  tally_.SetMaximum(maximum);
  last_tenth_ = -1;
  Draw(true);
}

void TProgressLineBar::SetPosition(int64_t position) {
  tally_.SetPosition(position);
  // In a byte phase positions do not redraw; PieceDone drives the line instead.
  if (!tally_.CountingBytes()) Draw(false);
}

void TProgressLineBar::SetByteTotal(int64_t bytes) {
  tally_.SetByteTotal(bytes);
  last_tenth_ = -1;
  Draw(true);
}

void TProgressLineBar::PieceDone(int64_t bytes, bool confirmed) {
  tally_.PieceDone(bytes, confirmed);
  // The piece that completes the transfer forces a redraw, so 100% is shown despite the redraw
  // interval.
  Draw(tally_.TransferDone());
}

void TProgressLineBar::Draw(bool force) {
  if (mode_ == TMode::kOff) return;
  const TProgressFigures f = tally_.Figures();
  if (mode_ == TMode::kLines) {
    // Byte transfers only, one line at each tenth passed.
    if (!f.bytes || f.total <= 0) return;
    // Integer tenths capped at 10: 27 of 64 MiB gives 270/64 = 4.
    const int tenth = static_cast<int>(std::min<int64_t>(f.done * 10 / f.total, 10));
    // Tenth 0 and a repeated tenth print nothing. Because a new phase resets last_tenth_ to -1,
    // its first line appears once a tenth has passed.
    if (tenth == last_tenth_ || tenth == 0) {
      last_tenth_ = tenth;
      return;
    }
    last_tenth_ = tenth;
    err_ << ProgressLine(f, 200, false) << '\n' << std::flush;
    return;
  }
  const double now = tally_.Now();
  // Unforced redraws come at most every kRedrawInterval seconds.
  if (!force && drawn_at_ >= 0 && now - drawn_at_ < kRedrawInterval) return;
  drawn_at_ = now;
  int columns = columns_ ? columns_() : 0;
  if (columns <= 0) columns = kDefaultColumns;
  // One column short of the edge: a character in the last column makes
  // some terminals wrap, and the next redraw would land on a new line.
  const std::string line = ProgressLine(f, static_cast<size_t>(std::max(columns - 1, 1)), true);
  std::string padding;
  // Blanks overwrite what a longer previous line left behind the new one.
  if (drawn_length_ > line.size()) padding.assign(drawn_length_ - line.size(), ' ');
  err_ << '\r' << line << padding << std::flush;
  drawn_length_ = line.size();
}

void TProgressLineBar::Clear() {
  if (drawn_length_ == 0) return;
  err_ << '\r' << std::string(drawn_length_, ' ') << '\r' << std::flush;
  drawn_length_ = 0;
  // The next Draw is not throttled against a redraw made before the clear.
  drawn_at_ = -1;
}
