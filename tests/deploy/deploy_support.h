// Helpers for the deployment tests: real programs of this build and the
// machine's nginx as child processes on free ports of 127.0.0.1, each
// stopped with its object (and killed with the test process if it dies).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

// A program of this build (CORVANE_BIN_DIR/name).
std::string BinPath(const std::string& name);

// A child process with its standard error in a file; SIGTERM (or the given
// stop signal) and a wait when the object goes.
class TDaemon {
 public:
  TDaemon(const std::vector<std::string>& argv, const std::string& err_path, int stop_signal);
  ~TDaemon();
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  // Sends the stop signal and waits; the exit status, or -1 after a signal.
  int Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stop_signal_;
};

// corvane-server serving root on 127.0.0.1:port() with extra options.
class TServerProcess {
 public:
  explicit TServerProcess(const std::string& root, const std::vector<std::string>& extra = {});
  int port() const { return port_; }
  bool listening() const { return listening_; }
  int Stop() { return daemon_.Stop(); }
  std::string Log() const { return ReadFileBytes(log_); }

 private:
  TTempDir dir_;
  int port_;
  std::string log_;
  TDaemon daemon_;
  bool listening_;
};

// The machine's nginx with a configuration of its own: the http-level text
// http_text inside a generated main file whose paths all lie in a temporary
// prefix. http_text holds "@PORT@" where the listening port goes.
class TNginx {
 public:
  explicit TNginx(const std::string& http_text);
  int port() const { return port_; }
  // False when nginx refused the configuration or did not come up; the
  // reason is in startup_error().
  bool listening() const { return listening_; }
  const std::string& startup_error() const { return startup_error_; }

 private:
  TTempDir prefix_;
  int port_ = 0;
  std::unique_ptr<TDaemon> daemon_;
  bool listening_ = false;
  std::string startup_error_;
};

// One of the nginx configurations shipped in packaging/nginx/ (by file name),
// made to run here: "listen 8080;" becomes "listen 127.0.0.1:@PORT@;" and the
// upstream's "server 127.0.0.1:8081;", "...:8082;" lines name backend_ports
// in order. Fails the test when the file has a different number of them.
std::string NginxConfigForTest(const std::string& file, const std::vector<int>& backend_ports);

// Removes every line that contains `text`; fails the test when none does.
std::string WithoutLinesContaining(const std::string& config, const std::string& text);

struct TRunResult {
  int exit_code = -1;  // -1 when killed or not exited
  std::string out;
  std::string err;
};

// Runs a program with args and extra environment ("NAME=VALUE", or "NAME"
// to remove it), standard input from /dev/null; killed after timeout_ms.
TRunResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int timeout_ms);

// A shell script that writes its first argument to "<its own path>.arg",
// followed by `padding` bytes it never reaches (so that the published
// browser spans several pieces).
std::string RecordingBrowser(const std::string& padding);
