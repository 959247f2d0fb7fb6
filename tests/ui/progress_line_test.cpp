// The terminal's progress line: sizes and clocks as text, the line at many
// widths (never wider than asked), unknown totals and step counts, redrawing
// in place on a terminal, plain lines without one, and the summary.
#include "ui/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ProgressLineTest, BytesAndClockTexts) {
  const struct {
    int64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      // Where rounding would print "1024.0 KiB", the next unit takes over.
      {1048524, "1023.9 KiB"},
      {1048525, "1.0 MiB"},
      {67108864, "64.0 MiB"},
      {28206694, "26.9 MiB"},
      {1288490189, "1.2 GiB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;

  const struct {
    double seconds;
    const char* text;
  } clocks[] = {{0, "0:00"},  {2.6, "0:03"},     {59.4, "0:59"},
                {61, "1:01"}, {3723, "1:02:03"}, {-5, "0:00"}};
  for (const auto& c : clocks) EXPECT_EQ(FormatClock(c.seconds), c.text) << c.seconds;
}

TEST(ProgressLineTest, LineAtEveryWidth) {
  // 26.9 MiB of 64.0 MiB after 2 s: 13.4 MiB/s, 2.8 s left.
  TProgressFigures f;
  f.done = 28206694;
  f.total = 67108864;
  f.seconds = 2;
  const struct {
    size_t width;
    bool bar;
    const char* line;
  } cases[] = {
      {200, false, " 42%  26.9 MiB of 64.0 MiB  13.4 MiB/s  0:03 left"},
      {49, false, " 42%  26.9 MiB of 64.0 MiB  13.4 MiB/s  0:03 left"},
      // Parts go from the end: time left, then speed, then bytes.
      {48, false, " 42%  26.9 MiB of 64.0 MiB  13.4 MiB/s"},
      {38, false, " 42%  26.9 MiB of 64.0 MiB  13.4 MiB/s"},
      {37, false, " 42%  26.9 MiB of 64.0 MiB"},
      {26, false, " 42%  26.9 MiB of 64.0 MiB"},
      {25, false, " 42%"},
      // Narrower than the percent itself: cut.
      {2, false, " 4"},
      // The bar takes what the texts leave, from 10 columns on; its head is
      // the last filled column (42% of 11 is 4).
      {63, true, " 42% [===>       ]  26.9 MiB of 64.0 MiB  13.4 MiB/s  0:03 left"},
      {62, true, " 42% [===>      ]  26.9 MiB of 64.0 MiB  13.4 MiB/s  0:03 left"},
      {61, true, " 42%  26.9 MiB of 64.0 MiB  13.4 MiB/s  0:03 left"},
      {79, true, " 42% [==========>                ]  26.9 MiB of 64.0 MiB  13.4 MiB/s  0:03 left"},
  };
  for (const auto& c : cases) {
    const std::string line = ProgressLine(f, c.width, c.bar);
    EXPECT_EQ(line, c.line) << c.width;
    EXPECT_LE(line.size(), c.width);
  }
  // Every width from 1 to 120: never wider.
  for (size_t width = 1; width <= 120; ++width)
    EXPECT_LE(ProgressLine(f, width, true).size(), width) << width;
}

TEST(ProgressLineTest, EdgesOfTheFigures) {
  const struct {
    const char* what;
    TProgressFigures f;
    const char* line;
  } cases[] = {
      {"unknown total", {5 << 20, 0, true, 1}, "5.0 MiB  5.0 MiB/s"},
      {"no time yet", {0, 1 << 20, true, 0}, "  0%  0 B of 1.0 MiB  --- B/s  --:-- left"},
      {"done", {1 << 20, 1 << 20, true, 0.5}, "100%  1.0 MiB of 1.0 MiB  2.0 MiB/s  0:00 left"},
      {"more than the total",
       {3 << 20, 1 << 20, true, 1},
       "100%  1.0 MiB of 1.0 MiB  1.0 MiB/s  0:00 left"},
      {"steps", {14, 42, false, 1}, " 33%  14/42"},
      {"steps, unknown total", {14, 0, false, 1}, "14"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressLine(c.f, 200, false), c.line) << c.what;
}

TEST(ProgressLineTest, SummaryLine) {
  EXPECT_EQ(SummaryLine(64 << 20, 122, 6, 0.42),
            "64.0 MiB, 128 pieces: 122 confirmed, 6 fetched, 0.42 s");
  EXPECT_EQ(SummaryLine(100, 0, 1, 75), "100 B, 1 piece: 0 confirmed, 1 fetched, 1:15");
}

// The bar as the download drives it, with a clock the test moves.
class ProgressLineBarTest : public ::testing::Test {
 protected:
  TProgressLineBar Bar(TProgressLineBar::TMode mode, int columns) {
    return TProgressLineBar(
        out_, mode, [columns] { return columns; }, [this] { return now_; });
  }
  // Four pieces of 1 MiB, one per second: one confirmed, three fetched.
  void Download(TProgressLineBar& bar) {
    bar.SetMaximum(4);
    bar.SetByteTotal(4 << 20);
    for (int piece = 1; piece <= 4; ++piece) {
      bar.SetPosition(piece);
      now_ += 1;
      bar.PieceDone(1 << 20, piece == 1);
    }
  }

  std::ostringstream out_;
  double now_ = 100;
};

TEST_F(ProgressLineBarTest, TerminalRedrawsOneLineInPlace) {
  for (const int columns : {20, 40, 80, 200, 0}) {
    SCOPED_TRACE(columns);
    out_.str("");
    TProgressLineBar bar = Bar(TProgressLineBar::TMode::kTerminal, columns);
    Download(bar);
    const std::string text = out_.str();
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, redrawn";
    ASSERT_EQ(text[0], '\r');
    // Every drawing starts at the line's beginning and stays left of the
    // last column (0: unknown, taken as 80).
    const size_t limit = static_cast<size_t>(columns > 0 ? columns : 80) - 1;
    size_t draws = 0;
    for (size_t at = 0; at != std::string::npos; at = text.find('\r', at + 1)) {
      const size_t end = text.find('\r', at + 1);
      const std::string drawn = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      EXPECT_LE(drawn.size(), limit) << drawn;
      ++draws;
    }
    EXPECT_GE(draws, 5u) << "the start and each piece";
    const std::string last = text.substr(text.rfind('\r') + 1);
    EXPECT_EQ(last.substr(0, 4), "100%") << last;

    bar.Clear();
    EXPECT_EQ(out_.str().back(), '\r') << "cleared for a text line";
    EXPECT_EQ(bar.Summary(), "4.0 MiB, 4 pieces: 1 confirmed, 3 fetched, 4.00 s");
  }
}

TEST_F(ProgressLineBarTest, RedrawsAtMostTenTimesASecond) {
  TProgressLineBar bar = Bar(TProgressLineBar::TMode::kTerminal, 80);
  bar.SetMaximum(1000);
  bar.SetByteTotal(1000);
  for (int piece = 1; piece <= 999; ++piece) {
    now_ += 0.001;
    bar.PieceDone(1, false);
  }
  const std::string text = out_.str();
  const auto draws = static_cast<size_t>(std::count(text.begin(), text.end(), '\r'));
  // The two forced draws at the start, one per 0.1 s of the 1 s.
  EXPECT_GE(draws, 9u);
  EXPECT_LE(draws, 13u);
  now_ += 0.001;
  bar.PieceDone(1, false);
  EXPECT_EQ(out_.str().substr(out_.str().rfind('\r') + 1, 4), "100%") << "the end always shows";
}

TEST_F(ProgressLineBarTest, WithoutTerminalPlainLinesAtEveryTenth) {
  TProgressLineBar bar = Bar(TProgressLineBar::TMode::kLines, 0);
  bar.SetMaximum(20);
  for (int step = 1; step <= 20; ++step) bar.SetPosition(step);  // the digest pass: silent
  EXPECT_EQ(out_.str(), "");
  bar.SetMaximum(10);
  bar.SetByteTotal(10 << 20);
  for (int piece = 1; piece <= 10; ++piece) {
    now_ += 0.5;
    bar.PieceDone(1 << 20, false);
  }
  const std::string text = out_.str();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0], " 10%  1.0 MiB of 10.0 MiB  2.0 MiB/s  0:05 left");
  EXPECT_EQ(lines[9], "100%  10.0 MiB of 10.0 MiB  2.0 MiB/s  0:00 left");
}

TEST_F(ProgressLineBarTest, OffDrawsNothingAndSummaryNeedsEveryPiece) {
  TProgressLineBar off = Bar(TProgressLineBar::TMode::kOff, 80);
  Download(off);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(off.Summary(), "4.0 MiB, 4 pieces: 1 confirmed, 3 fetched, 4.00 s");

  TProgressLineBar stopped = Bar(TProgressLineBar::TMode::kOff, 80);
  stopped.SetMaximum(4);
  stopped.SetByteTotal(4 << 20);
  stopped.PieceDone(1 << 20, false);
  EXPECT_EQ(stopped.Summary(), "") << "a download that stopped has no summary";
  TProgressLineBar waited = Bar(TProgressLineBar::TMode::kOff, 80);
  waited.SetMaximum(100);
  waited.SetPosition(3);
  EXPECT_EQ(waited.Summary(), "") << "no transfer, no summary";
}

}  // namespace
