#include "counting_proxy.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr size_t kBufferSize = 1 << 16;

}  // namespace

TCountingProxy::TCountingProxy(int target_port)
    : relay_(target_port, {}, [this](int client, int server) { Pump(client, server); }) {}

void TCountingProxy::Pump(int client, int server) {
  int fds[2] = {client, server};
  bool open_in[2] = {true, true};
  // On the heap: a thread_local array would be part of every thread's
  // static TLS block, which the C library clears for each new thread of the
  // process, the download child's included (64 KiB touched per thread).
  const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  while (!relay_.Stopping() && (open_in[0] || open_in[1])) {
    pollfd p[2] = {{fds[0], static_cast<short>(open_in[0] ? POLLIN : 0), 0},
                   {fds[1], static_cast<short>(open_in[1] ? POLLIN : 0), 0}};
    if (poll(p, 2, 100) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[side], buffer.get(), kBufferSize);
      if (n <= 0) {
        open_in[side] = false;
        shutdown(fds[1 - side], SHUT_WR);
        continue;
      }
      bytes_ += n;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(fds[1 - side], buffer.get() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          open_in[0] = open_in[1] = false;
          break;
        }
        done += w;
      }
    }
  }
}
