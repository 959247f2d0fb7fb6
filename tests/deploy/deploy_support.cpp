/*
 * Starts test child processes with fork and execv, with stdin and stdout sent to /dev/null and
 * stderr sent to a file. Each child gets SIGKILL if the test process dies. TDaemon owns one
 * running child, while RunToEnd runs one to completion and collects its output and exit code.
 * TServerProcess and TNginx build on TDaemon, and the nginx helpers rewrite shipped configurations
 * onto loopback ports.
 */
#include "deploy/deploy_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

// In the child: the child goes when the test process goes.
void DieWithParent(pid_t parent) {
  // The death signal is set first. The parent check then catches a parent that died before prctl
  // took effect, which the signal would never report.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

// The pointers point into args, so args must outlive the result; the null entry ends the list for
// execv.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for pid up to timeout_ms; the raw status, or false when still running.
bool WaitFor(pid_t pid, int timeout_ms, int* status) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Polls every 5 ms with WNOHANG, so status is valid only when this returns true.
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Replace(std::string& text, const std::string& from, const std::string& to, int* count) {
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++*count;
  }
}

}  // namespace

std::string BinPath(const std::string& name) { return std::string(CORVANE_BIN_DIR) + "/" + name; }

TDaemon::TDaemon(const std::vector<std::string>& argv, const std::string& err_path, int stop_signal)
    : stop_signal_(stop_signal) {
  const pid_t parent = getpid();
  // argv is built in the parent before fork, and the child only opens files, redirects and execs.
  std::vector<char*> args = Argv(argv);
  pid_ = fork();
  if (pid_ == 0) {
    DieWithParent(parent);
    const int null_fd = open("/dev/null", O_RDWR);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    // If the error file cannot be opened, stderr falls back to /dev/null.
    dup2(err >= 0 ? err : null_fd, 2);
    // execv needs a real path with no PATH search; 127 marks a failed exec.
    execv(args[0], args.data());
    _exit(127);
  }
}

TDaemon::~TDaemon() { Stop(); }

int TDaemon::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, stop_signal_);
  int status = 0;
  // Waits up to 40 s for the stop signal to work, then kills and reaps the process.
  if (!WaitFor(pid_, 40000, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Clearing pid_ makes a second Stop, including the one in the destructor, return -1 at once.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Members are set up in declaration order, dir_, port_, log_, daemon_ and then listening_. This
// order lets log_ use dir_, and lets the daemon's argv and WaitListening use port_.
TServerProcess::TServerProcess(const std::string& root, const std::vector<std::string>& extra)
    : port_(FreeLoopbackPort()),
      log_(dir_.File("server.log")),
      daemon_(
          [&] {
            std::vector<std::string> argv = {BinPath("corvane-server"), "--root", root, "--listen",
                                             "127.0.0.1:" + std::to_string(port_)};
            argv.insert(argv.end(), extra.begin(), extra.end());
            return argv;
          }(),
          log_, SIGTERM),
      listening_(WaitListening(port_)) {}

TNginx::TNginx(const std::string& http_text) : port_(FreeLoopbackPort()) {
  const std::string& p = prefix_.path();
  // nginx started by root serves through unprivileged workers: let them in.
  chmod(p.c_str(), 0755);
  std::string http = http_text;
  int ports = 0;
  Replace(http, "@PORT@", std::to_string(port_), &ports);
  const std::string conf = prefix_.File("nginx.conf");
  // Every file nginx writes lies in the prefix, and "daemon off" keeps the master as the forked
  // child, which TDaemon can signal.
  WriteFileBytes(conf, "daemon off;\nmaster_process on;\nworker_processes 2;\npid " + p +
                           "/nginx.pid;\nerror_log " + p +
                           "/error.log info;\nevents { worker_connections 1024; }\nhttp {\n"
                           "  access_log " +
                           p + "/access.log;\n  client_body_temp_path " + p +
                           "/body;\n  proxy_temp_path " + p + "/proxy;\n  fastcgi_temp_path " + p +
                           "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n  scgi_temp_path " + p +
                           "/scgi;\n" + http + "\n}\n");
  const std::vector<std::string> check = {"/usr/sbin/nginx", "-t", "-q", "-p", p, "-c", conf, "-e",
                                          p + "/error.log"};
  // A failed syntax check leaves daemon_ null and listening_ false, with nginx's stderr kept as
  // the reason.
  const TRunResult tested = RunToEnd(check[0], {check.begin() + 1, check.end()}, {}, 20000);
  if (tested.exit_code != 0) {
    startup_error_ = "nginx -t: " + tested.err;
    return;
  }
  daemon_ = std::make_unique<TDaemon>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", p, "-c", conf, "-e", p + "/error.log"},
      prefix_.File("stderr.log"), SIGQUIT);
  listening_ = WaitListening(port_);
  if (!listening_) startup_error_ = "nginx did not listen: " + ReadFileBytes(p + "/error.log");
}

// Backend i replaces port 8081+i. With backend_ports {40001, 40002}, 8081 becomes 40001 and 8082
// becomes 40002.
std::string NginxConfigForTest(const std::string& file, const std::vector<int>& backend_ports) {
  std::string config = ReadFileBytes(std::string(CORVANE_SOURCE_DIR) + "/packaging/nginx/" + file);
  int count = 0;
  Replace(config, "listen 8080;", "listen 127.0.0.1:@PORT@;", &count);
  EXPECT_EQ(count, 1) << file << ": one listen line";
  for (size_t i = 0; i < backend_ports.size(); ++i) {
    count = 0;
    Replace(config, "server 127.0.0.1:" + std::to_string(8081 + i) + ";",
            "server 127.0.0.1:" + std::to_string(backend_ports[i]) + ";", &count);
    EXPECT_EQ(count, 1) << file << ": backend " << i + 1;
  }
  EXPECT_EQ(config.find("server 127.0.0.1:808"), std::string::npos)
      << file << ": more backends than the test starts";
  return config;
}

std::string WithoutLinesContaining(const std::string& config, const std::string& text) {
  std::istringstream in(config);
  std::string out, line;
  int removed = 0;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) {
      ++removed;
      continue;
    }
    // Every kept line ends in "\n", even a last line that had none.
    out += line + "\n";
  }
  EXPECT_GT(removed, 0) << "no line contains " << text;
  return out;
}

TRunResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int timeout_ms) {
  // The temporary directory holds the output files until they are read back below.
  TTempDir dir;
  const std::string out_path = dir.File("out"), err_path = dir.File("err");
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = Argv(all);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    DieWithParent(parent);
    // The environment changes apply only in the child. An entry with no '=' removes the variable;
    // otherwise everything after the first '=' is the value.
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  TRunResult result;
  int status = 0;
  if (!WaitFor(pid, timeout_ms, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // exit_code stays -1 when the child was killed or ended by a signal.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = ReadFileBytes(out_path);
  result.err = ReadFileBytes(err_path);
  return result;
}

std::string RecordingBrowser(const std::string& padding) {
  // printf '%s' writes $1 without a trailing newline. The script exits before the shell reaches
  // the padding.
  return "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arg\"\nexit 0\n" + padding;
}
