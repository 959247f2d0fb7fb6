// The launcher's memory during a download from a broken or hostile server:
// every piece answer is held to what the piece asked for, so answers that
// inflate far beyond the piece, or that run on without a length, fail their
// attempt at once and the run ends with a bounded peak. Each run is one
// sync_download_child process against the fault server, with an old copy of
// the file present or without one; its peak is the kernel's (VmHWM, which
// the child prints as it ends), so that nothing else the test program did
// counts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "net/fault_server.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kPieceSize = 524288;
constexpr int64_t kFileSize = 8 * kPieceSize;
constexpr int64_t kPeakLimitKiB = 64 << 10;

struct TChildRun {
  int exit_code = -1;
  std::string output;  // standard error: the failure's text
  int64_t peak_kib = 0;
};

// Runs sync_download_child against 127.0.0.1:port for target.
TChildRun RunChildDownload(int port, const std::string& target) {
  TChildRun run;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return run;
  const std::string child = std::string(CORVANE_BIN_DIR) + "/sync_download_child";
  const std::string port_text = std::to_string(port);
  const std::string piece = std::to_string(kPieceSize);
  // Made before the fork: the child only execs.
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.push_back(*variable);
  }
  std::string print_peak = "CORVANE_PRINT_PEAK=1";
  environment.push_back(print_peak.data());
  environment.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execle(child.c_str(), child.c_str(), "127.0.0.1", port_text.c_str(),
           "_WEBPATH\\CorvanePage\\Nimbara.exe", target.c_str(), piece.c_str(),
           static_cast<char*>(nullptr), environment.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  const size_t at = run.output.rfind("peak_kib=");
  if (at != std::string::npos) run.peak_kib = std::atoll(run.output.c_str() + at + 9);
  return run;
}

TEST(DownloadMemoryTest, HostilePieceAnswersFailWithinABoundedPeak) {
  if (UnderSanitizer()) GTEST_SKIP() << "sanitizer shadow memory would be measured too";
  const std::string info = TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody(
      std::to_string(kFileSize) + ",100|30000000,100|30000000,100|30000000"));
  struct TCase {
    const char* name;
    std::string piece_answer;
    std::string error;  // what the failure's text holds
  };
  const TCase cases[] = {
      {"a 1 GiB bomb that announces its length",
       TFaultServer::HttpAnswer(
           TFaultServer::Framed("KVSTART" + TFaultServer::PackedZeros(1LL << 30))),
       "接收主機回傳資料時，資料超過上限："},
      {"a 64 MiB bomb packed within the bound",
       TFaultServer::HttpAnswer(
           TFaultServer::Framed("KVSTART" + TFaultServer::PackedZeros(64LL << 20))),
       "Decompression error: output exceeds 524288 bytes"},
      {"an answer without a length that runs on",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(4, '\0') + "KVSTART" +
           std::string(64 << 20, 'x'),
       "接收主機回傳資料時，資料超過上限："},
  };
  for (const bool old_copy : {true, false})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (old_copy ? ", with an old copy" : ", first download"));
      TTempDir folder;
      const std::string target = folder.File("Nimbara.exe");
      if (old_copy) WriteFileBytes(target, ExecutableLikeBytes(kFileSize));
      TFaultServer server;
      ASSERT_TRUE(server.Start());
      server.AddScript({TFaultServer::Send(info)});
      server.AddScript({TFaultServer::Send(c.piece_answer)});
      const TChildRun run = RunChildDownload(server.Port(), target);
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
      ASSERT_GT(run.peak_kib, 0);
      EXPECT_LT(run.peak_kib, kPeakLimitKiB);
      std::cout << "[ figures  ] " << c.name << (old_copy ? ", old copy" : ", first download")
                << ": peak resident " << run.peak_kib / 1024 << " MiB, " << server.Connections()
                << " connections\n";
    }
}

}  // namespace
