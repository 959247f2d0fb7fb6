// The launcher's memory on a hostile answer: a payload that inflates far
// beyond the answer cap is refused while the process holds at most the cap
// once. The peak is measured in a child process of its own (this program,
// run for one hidden test), through the kernel's accounting (VmHWM), so that
// nothing else the test program did counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "app/launch_params.h"
#include "fault_server.h"
#include "net/command_calls.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kBombBytes = 1LL << 30;  // what the answer inflates to
constexpr int64_t kPeakLimitKiB = 300 << 10;

// The process's peak resident size so far, in KiB (0 when unknown).
int64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Run only as the child of BombAnswerIsRefusedWithinTheCap: asks the server
// named by CORVANE_BOMB_PORT for a file's size and times and a piece, both
// answered with the bomb, and prints what it saw.
TEST(AnswerMemoryChild, DISABLED_AskServerAndReportPeak) {
  const char* port_text = std::getenv("CORVANE_BOMB_PORT");
  ASSERT_NE(port_text, nullptr);
  const int port = std::atoi(port_text);
  ProxyType = 1;
  const int64_t before = PeakResidentKiB();
  std::u16string text = u"old";
  std::u16string error;
  const bool text_ok = CallCommandText(u"A001", u"GET_SERVER_FILE_SIZE_TIME", u"127.0.0.1", port,
                                       {u"LOGINKEY:pelkwarn"}, text, error, /*TimeLimit=*/0,
                                       /*MaxAttempts=*/1);
  TMemoryStream piece(std::string("old bytes"));
  std::u16string piece_error;
  const bool piece_ok = CallCommandStream(u"A001", u"GET_SERVER_FILE_STREAM", u"127.0.0.1", port,
                                          {u"LOGINKEY:pelkwarn"}, piece, piece_error,
                                          /*TimeLimit=*/0, /*MaxAttempts=*/1);
  std::cout << "text_ok=" << text_ok << "\n"
            << "text_size=" << text.size() << "\n"
            << "error=" << WideToUtf8(error) << "\n"
            << "piece_ok=" << piece_ok << "\n"
            << "piece_size=" << piece.Size() << "\n"
            << "piece_error=" << WideToUtf8(piece_error) << "\n"
            << "before_kib=" << before << "\n"
            << "peak_kib=" << PeakResidentKiB() << "\n";
}

// The child's report as name=value lines.
std::string Field(const std::string& report, const std::string& name) {
  const std::string key = "\n" + name + "=";
  const size_t at = ("\n" + report).find(key);
  if (at == std::string::npos) return "<missing>";
  const size_t start = at + key.size() - 1;
  return report.substr(start, report.find('\n', start) - start);
}

TEST(AnswerMemoryTest, BombAnswerIsRefusedWithinTheCap) {
  if (UnderSanitizer()) GTEST_SKIP() << "sanitizer shadow memory would be measured too";
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  const std::string bomb = TFaultServer::Framed("KVSTART" + TFaultServer::PackedZeros(kBombBytes));
  server.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer(bomb))});

  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string command = "CORVANE_BOMB_PORT=" + std::to_string(server.Port()) + " '" + self +
                              "' --gtest_also_run_disabled_tests"
                              " --gtest_filter=AnswerMemoryChild.DISABLED_AskServerAndReportPeak";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string report;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), child)) > 0) report.append(buffer, got);
  ASSERT_EQ(pclose(child), 0) << report;

  const std::string refused = "Decompression error: output exceeds 268435456 bytes";
  EXPECT_EQ(Field(report, "text_ok"), "0");
  EXPECT_EQ(Field(report, "error"), refused);
  EXPECT_EQ(Field(report, "text_size"), "0");
  EXPECT_EQ(Field(report, "piece_ok"), "0");
  EXPECT_EQ(Field(report, "piece_error"), refused);
  EXPECT_EQ(Field(report, "piece_size"), "0");
  const int64_t peak = std::atoll(Field(report, "peak_kib").c_str());
  ASSERT_GT(peak, 0) << report;
  EXPECT_LT(peak, kPeakLimitKiB) << report;
  std::cout << "[ figures  ] peak resident " << peak / 1024 << " MiB (before the calls "
            << std::atoll(Field(report, "before_kib").c_str()) / 1024 << " MiB)\n";
  EXPECT_EQ(server.Connections(), 2);
}

}  // namespace
