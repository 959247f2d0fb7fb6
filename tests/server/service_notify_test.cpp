// The corvane-server program under a service manager of Type=notify: the
// notification socket is a datagram socket of this test, as systemd's is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_test_client.h"
#include "support/test_support.h"

namespace {

const std::string kServer = std::string(CORVANE_BIN_DIR) + "/corvane-server";

// A datagram socket bound to a path, like the service manager's.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~TNotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  // The next message, or empty after timeout_ms.
  std::string Receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return std::string();
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The server with NOTIFY_SOCKET set to notify_socket and its standard error
// in err_path; killed with the object when still running.
class TNotifiedServer {
 public:
  TNotifiedServer(const std::string& root, int port, const std::string& notify_socket,
                  const std::string& err_path) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
      const std::string listen = "127.0.0.1:" + std::to_string(port);
      execl(kServer.c_str(), kServer.c_str(), "--root", root.c_str(), "--listen", listen.c_str(),
            "--quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TNotifiedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int signal_number) { kill(pid_, signal_number); }
  // Waits for the end; the exit status, or -1 after a signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(ServiceNotifyTest, ReadyOnceListeningAndStoppingOnSigterm) {
  TTempDir dir;
  TNotifySocket notify(dir.File("notify"));
  ASSERT_TRUE(notify.bound());
  const int port = FreeLoopbackPort();
  TNotifiedServer server(dir.path(), port, dir.File("notify"), dir.File("err"));

  const std::string ready = notify.Receive(20000);
  EXPECT_EQ(ready, "READY=1\nSTATUS=serving on port " + std::to_string(port));
  // Ready means answering: the first request after the message is served.
  EXPECT_EQ(Call(port, "TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn"}).payload, "RESULTOK");

  server.Signal(SIGTERM);
  EXPECT_EQ(notify.Receive(20000), "STOPPING=1");
  EXPECT_EQ(server.Wait(), 0) << ReadFileBytes(dir.File("err"));
  EXPECT_EQ(notify.Receive(100), "") << "nothing after stopping";
}

TEST(ServiceNotifyTest, AnUnreachableServiceManagerIsLoggedAndTheServerRuns) {
  TTempDir dir;
  const int port = FreeLoopbackPort();
  TNotifiedServer server(dir.path(), port, dir.File("nobody-listens"), dir.File("err"));
  ASSERT_TRUE(WaitListening(port));
  EXPECT_EQ(Call(port, "TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn"}).payload, "RESULTOK");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  const std::string log = ReadFileBytes(dir.File("err"));
  EXPECT_NE(log.find("cannot notify the service manager: No such file or directory"),
            std::string::npos)
      << log;
}

}  // namespace
