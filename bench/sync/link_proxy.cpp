/*
 * Emulates a slow, distant link between a client socket and a server socket. TTcpRelay hands each
 * accepted connection to Connection, which runs Forward once per direction: client to server on
 * the calling thread, server to client on a second thread. Within each Forward a reader thread
 * stamps every chunk with its arrival time, taken from the TLine of its direction, and queues it;
 * the calling thread sleeps until that time and writes the chunk. Each TLine is shared by all
 * connections, so their bytes take turns on each direction.
 */
#include "link_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>

namespace {

constexpr size_t kChunk = 16 * 1024;
// Bytes read ahead of the line before the reader stops taking more: the
// sender then sees the link's back pressure instead of an endless buffer.
constexpr size_t kQueueLimit = 1 << 20;

}  // namespace

// Example: 100 Mbit/s and 20 ms give 12.5e6 bytes per second and a one-way delay of 10 ms, and
// relay_ waits 20 ms before connecting.
TLinkProxy::TLinkProxy(int target_port, double rate_mbit, double rtt_ms)
    : bytes_per_second_(rate_mbit * 1e6 / 8),
      one_way_(std::chrono::duration_cast<TClock::duration>(
          std::chrono::duration<double, std::milli>(rtt_ms / 2))),
      // A new connection pays the handshake's round trip.
      relay_(target_port, 2 * one_way_,
             [this](int client, int server) { Connection(client, server); }) {}

void TLinkProxy::Connection(int client, int server) {
  std::thread down([&] { Forward(server, client, down_); });
  Forward(client, server, up_);
  down.join();
}

void TLinkProxy::Forward(int from, int to, TLine& line) {
  struct TChunk {
    TClock::time_point arrives;
    std::string bytes;  // empty: the end of the stream
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<TChunk> queue;
  size_t queued = 0;
  bool writer_gone = false;

  std::thread reader([&] {
    std::string buffer(kChunk, '\0');
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Blocks while a full queue waits to be sent; writer_gone lets the reader leave even then.
        changed.wait(lock, [&] { return queued < kQueueLimit || writer_gone; });
        if (writer_gone) return;
      }
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 50) == 0) {
        if (relay_.Stopping()) break;
        continue;
      }
      const ssize_t n = read(from, buffer.data(), buffer.size());
      if (n <= 0) break;
      TChunk chunk;
      {
        // The line sends one chunk after another at its rate.
        std::lock_guard<std::mutex> lock(line.mutex);
        // The chunk leaves once the line is free. A 16384-byte read at 12.5e6 bytes/s holds the
        // line about 1.31 ms, then arrives one way later.
        const auto sent = std::max(TClock::now(), line.free_at) +
                          std::chrono::duration_cast<TClock::duration>(
                              std::chrono::duration<double>(n / bytes_per_second_));
        line.free_at = sent;
        chunk.arrives = sent + one_way_;
      }
      chunk.bytes.assign(buffer.data(), static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mutex);
      queued += chunk.bytes.size();
      queue.push_back(std::move(chunk));
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The empty chunk tells the writer to stop once the queued bytes have gone.
    queue.push_back({TClock::now() + one_way_, {}});
    changed.notify_all();
  });

  for (;;) {
    TChunk chunk;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return !queue.empty(); });
      chunk = std::move(queue.front());
      queue.pop_front();
    }
    std::this_thread::sleep_until(chunk.arrives);
    if (chunk.bytes.empty()) break;
    bool failed = false;
    for (size_t done = 0; done < chunk.bytes.size() && !failed;) {
      const ssize_t n = write(to, chunk.bytes.data() + done, chunk.bytes.size() - done);
      failed = n <= 0;
      if (!failed) done += static_cast<size_t>(n);
    }
    std::lock_guard<std::mutex> lock(mutex);
    queued -= chunk.bytes.size();
    changed.notify_all();
    if (failed) break;
  }
  // Passes the end of the stream on, then frees a reader that may be blocked on a full queue,
  // before joining it.
  shutdown(to, SHUT_WR);
  {
    std::lock_guard<std::mutex> lock(mutex);
    writer_gone = true;
    changed.notify_all();
  }
  reader.join();
}
