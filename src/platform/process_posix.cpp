#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/error.h"
#include "base/scoped_fd.h"
#include "platform/native_path.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/publisher_crypto.h"
#include "platform/whole_file.h"

extern char** environ;

namespace {

std::string ProcPath(int64_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::u16string ReadLink(const std::string& path) {
  std::vector<char> buffer(PATH_MAX + 1);
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::u16string();
    const auto length = static_cast<size_t>(n);
    if (length < buffer.size()) return WidePath(std::string(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

// Frees the spawn attributes on every path.
class TSpawnAttr {
 public:
  TSpawnAttr() : ok_(posix_spawnattr_init(&attr_) == 0) {}
  ~TSpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  TSpawnAttr(const TSpawnAttr&) = delete;
  TSpawnAttr& operator=(const TSpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

}  // namespace

int64_t ParentProcessId(int64_t pid) {
  if (pid <= 0) return 0;
  std::string stat;
  if (!ReadWholeFile(ProcPath(pid, "stat"), stat)) return 0;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields are counted from the last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  size_t at = stat.find_first_not_of(' ', close + 1);  // state
  if (at == std::string::npos) return 0;
  at = stat.find(' ', at);
  if (at == std::string::npos) return 0;
  uint64_t parent = 0;
  if (ParseDecimalPrefix(std::string_view(stat).substr(at + 1), INT64_MAX, parent) == 0) return 0;
  return static_cast<int64_t>(parent);
}

std::u16string ProcessExeName(int64_t pid) {
  if (pid <= 0) return std::u16string();
  return ReadLink(ProcPath(pid, "exe"));
}

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

std::u16string SelfExecutablePath() { return ReadLink("/proc/self/exe"); }

bool SpawnProgram(const std::u16string& file, const std::u16string& argument, int64_t& pid,
                  std::string* error, [[maybe_unused]] int32_t show_command) {
  if (file.empty()) return Fail(error, "cannot start a program without a name");
  const std::string path = NativePath(file);
  const std::string arg = NativePath(argument);

  // A downloaded program arrives without execute permission.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FailWithErrno(error, "cannot start " + path, errno);
  if (!S_ISREG(st.st_mode)) return Fail(error, "cannot start " + path + ": not a regular file");
  if (!(st.st_mode & S_IXUSR)) chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR);

  TSpawnAttr attr;
  if (!attr.ok()) return Fail(error, "cannot start " + path + ": no spawn attributes");
  // The child starts with default signal handling and no blocked signals,
  // whatever the launcher (a GUI toolkit, a test runner) has set up.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()),
                             nullptr};
  pid_t child = 0;
  // glibc reports a failed exec as the result of posix_spawn (and reaps the
  // child), so a success is a program that really runs.
  const int result = posix_spawn(&child, path.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (result != 0) return FailWithErrno(error, "cannot start " + path, result);
  pid = static_cast<int64_t>(child);
  return true;
}

struct THeldProgram::TImpl {
  TScopedFd fd;
  bool script = false;  // begins with "#!": its interpreter reads it through /dev/fd/N
};

THeldProgram::THeldProgram() = default;
THeldProgram::~THeldProgram() = default;
THeldProgram::THeldProgram(THeldProgram&& other) noexcept = default;
THeldProgram& THeldProgram::operator=(THeldProgram&& other) noexcept = default;

bool THeldProgram::IsOpen() const { return impl_ && impl_->fd.Valid(); }

void THeldProgram::Close() {
  impl_.reset();
  path_.clear();
}

bool THeldProgram::Open(const std::u16string& path, std::string* error) {
  Close();
  const std::string native = NativePath(path);
  const std::string what = "cannot open " + native;
  TScopedFd fd(open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) return FailWithErrno(error, what, errno);
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return FailWithErrno(error, what, errno);
  if (!S_ISREG(st.st_mode)) return Fail(error, what + ": not a regular file");
  // Another user's file could be written in place after it was read; one of
  // this user's that others may write is closed to them now. (Root is not
  // kept out by either: it is not what this guards against.)
  if (st.st_uid != geteuid())
    return Fail(error,
                what + ": the file belongs to another user (" + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      fchmod(fd.Get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0)
    return FailWithErrno(error, what, errno);
  auto impl = std::make_unique<TImpl>();
  impl->fd = std::move(fd);
  char head[2] = {};
  impl->script = pread(impl->fd.Get(), head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
  impl_ = std::move(impl);
  path_ = path;
  return true;
}

bool THeldProgram::Sha256(std::string& digest, int64_t& size, std::string* error) {
  if (!IsOpen()) return Fail(error, "no program is held");
  const int fd = impl_->fd.Get();
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  TSha256 sha;
  std::vector<char> buffer(1 << 20);
  int64_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailWithErrno(error, "cannot read " + NativePath(path_), errno);
    if (n == 0) break;
    sha.Update(buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  digest = sha.Finish();
  size = offset;
  return true;
}

bool SpawnProgram(const THeldProgram& program, const std::u16string& argument, int64_t& pid,
                  std::string* error, [[maybe_unused]] int32_t show_command) {
  if (!program.IsOpen()) return Fail(error, "cannot start a program that is not held");
  const THeldProgram::TImpl& held = *program.impl_;
  const int fd = held.fd.Get();
  const std::string path = NativePath(program.Path());
  const std::string arg = NativePath(argument);
  const std::string what = "cannot start " + path;

  // A downloaded program arrives without execute permission.
  struct stat st;
  if (fstat(fd, &st) != 0) return FailWithErrno(error, what, errno);
  if (!(st.st_mode & S_IXUSR) && fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0)
    return FailWithErrno(error, what, errno);

  // The child reports a failed exec through a pipe that closes on exec.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return FailWithErrno(error, what, errno);
  TScopedFd report_read(ends[0]);
  TScopedFd report_write(ends[1]);
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()),
                             nullptr};
  const pid_t child = fork();
  if (child < 0) return FailWithErrno(error, what, errno);
  if (child == 0) {
    // Only async-signal-safe calls here. The child starts with default
    // signal handling and no blocked signals, whatever the launcher (a GUI
    // toolkit, a test runner) has set up.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // A script's interpreter opens /dev/fd/N after the exec.
    if (held.script) fcntl(fd, F_SETFD, 0);
    fexecve(fd, argv.data(), environ);
    const int reason = errno;
    if (write(report_write.Get(), &reason, sizeof(reason)) < 0) _exit(126);
    _exit(127);
  }
  report_write.Reset();
  int reason = 0;
  ssize_t n = 0;
  do {
    n = read(report_read.Get(), &reason, sizeof(reason));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(reason))) {
    // No child is left behind.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return FailWithErrno(error, what, reason);
  }
  pid = static_cast<int64_t>(child);
  return true;
}
