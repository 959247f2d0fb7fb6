#include "ui/ui_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

extern char** environ;

// The application is built once, on the first call, and never deleted. The platform variable is
// set before construction, so no display is needed. argc and argv are static because QApplication
// keeps referring to them for as long as it lives.
QApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The argument and environment vectors of a child, prepared before fork so
// that the child only redirects and execs. env entries "NAME=value" set a
// variable, a bare "NAME" removes it.
struct TExecVectors {
  // Starts from the current environment and applies the env entries in order, so a later entry
  // wins: {"A=1", "A"} leaves A unset. Because the map sorts by name, the child gets its variables
  // in name order, and argv[0] is always path.
  TExecVectors(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const size_t equals = entry.find('=');
      if (equals != std::string::npos)
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const std::string& entry : env) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos)
        variables.erase(entry);
      else
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
    // The pointers are taken only after env_texts is complete, since growing a vector of strings
    // can move their buffers.
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    arg_texts = {path};
    arg_texts.insert(arg_texts.end(), args.begin(), args.end());
    for (std::string& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
  }
  // Copying is deleted because envp and argv point into this object's own strings; a copy would
  // still point at the original's.
  TExecVectors(const TExecVectors&) = delete;
  TExecVectors& operator=(const TExecVectors&) = delete;

  std::vector<std::string> env_texts, arg_texts;
  std::vector<char*> envp, argv;
};

}  // namespace

TProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int timeout_ms,
                          const std::function<bool()>& interrupt_when) {
  // Everything the child needs is prepared before fork: the child only
  // redirects and execs.
  TExecVectors vectors(path, args, env);
  std::vector<char*>& envp = vectors.envp;
  std::vector<char*>& argv = vectors.argv;

  TTempDir outputs;
  const std::string out_path = outputs.File("out");
  const std::string err_path = outputs.File("err");
  // O_CLOEXEC keeps these descriptors out of the executed program; only the copies that dup2 puts
  // on 0, 1 and 2 stay open there.
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  TProcessResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    // If execve fails the child leaves at once with 127, through _exit, so it runs no exit
    // handlers and flushes none of the parent's buffers.
    _exit(127);
  }
  // The parent closes its copies at once; the child keeps its own through dup2.
  close(in_fd);
  close(out_fd);
  close(err_fd);
  // When fork fails, the result keeps its defaults.
  if (pid < 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  bool interrupted = false;
  // Checks every 20 ms. interrupt_when may send SIGINT once, and at the deadline the child is
  // killed, reaped and marked timed out.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (interrupt_when && !interrupted && interrupt_when()) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // exit_code is set only on a normal exit; a child ended by a signal leaves the default.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // The files are read only after the child has ended, and they go away with outputs on return.
  result.out = ReadAll(out_path);
  result.err = ReadAll(err_path);
  return result;
}

TProcessResult RunProgramInTerminal(const std::string& path, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, int columns,
                                    int timeout_ms) {
  TExecVectors vectors(path, args, env);
  std::vector<char*>& envp = vectors.envp;
  std::vector<char*>& argv = vectors.argv;

  winsize size{};
  // The caller's column count is what the child sees as its terminal width.
  size.ws_row = 80;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  TProcessResult result;
  // forkpty gives the child a terminal as its standard streams. Its output, including anything the
  // terminal adds, comes back through master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 20) > 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // the child's side closed (EIO): it ended
      result.out.append(buffer, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
  }
  int status = 0;
  // Reaps the child after it closed its side or was killed; exit_code is taken only when it was
  // not killed.
  waitpid(pid, &status, 0);
  close(master);
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// CORVANE_BIN_DIR must be defined by the build.
std::string BinPath(const std::string& name) { return std::string(CORVANE_BIN_DIR) + "/" + name; }

std::string RecordingBrowserScript() {
  // Written under a name of its own first, so a reader never sees half a
  // text and two runs at once do not meet.
  // Started from a held descriptor (a publisher key), it is read through
  // /dev/fd/N, which readlink turns back into its path.
  return "#!/bin/sh\n"
         "me=$0; case $me in /dev/fd/*) me=$(readlink -f \"$me\");; esac\n"
         "printf '%s' \"$1\" > \"$me.arg.$$\" && mv \"$me.arg.$$\" \"$me.arg\"\n";
}

// Polls every 20 ms. An empty result means either a timeout or a file that exists but is empty.
std::string WaitForFile(const std::string& path, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!PathExists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ReadAll(path);
}

// Splits the text on ','. The first entry's value is kept as it stands (CORVANEBOOT=TRUE gives
// "TRUE"), and every later value is base64-decoded. An entry without '=' yields the whole entry as
// the key and an empty value. A repeated key keeps its last value in the map but appears twice in
// keys.
std::map<std::string, std::string> DecodeLaunchString(const std::string& text,
                                                      std::vector<std::string>* keys) {
  std::map<std::string, std::string> values;
  std::stringstream entries(text);
  std::string entry;
  bool first = true;
  while (std::getline(entries, entry, ',')) {
    const size_t equals = entry.find('=');
    const std::string key = entry.substr(0, equals);
    const std::string raw = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    if (keys) keys->push_back(key);
    if (first) {
      values[key] = raw;
      first = false;
      continue;
    }
    const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(raw));
    values[key] = decoded.toStdString();
  }
  return values;
}

// Resolves symbolic links, so /proc/self/exe gives the real executable; on any error the input is
// returned unchanged.
std::string RealPath(const std::string& path) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real.string();
}
