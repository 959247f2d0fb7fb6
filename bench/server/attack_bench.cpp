// attack_bench: corvane-server under the attacks it must hold against, on
// 127.0.0.1 only, with figures read from the server's own /proc status.
//
//   attack_bench [--only bombs|slow|bodies|readers|trickle|uploads] [--slow-seconds S]
//
// bombs   4 string-list bombs at once (16,000,000 empty strings each, 64 MB
//         unpacked, a request body of about 64 KB): the answers and the
//         server's peak resident memory.
// slow    400 connections from 127.0.0.2 that send one header line every 5 s,
//         while one client on 127.0.0.1 asks TEST_SERVER_ALIVE every 0.5 s:
//         answers to it, slow connections cut off or refused.
// bodies  256 connections from 127.0.0.2 that each declare a body of
//         32 MiB - 1 and send 1 MiB of it, then stop: answers (503) and the
//         server's resident memory.
// readers 64 connections from 127.0.0.2 that each ask GET_SERVER_FILE_STREAM
//         for the largest piece allowed, at other offsets of a 320 MiB file,
//         and do not read: the server's resident memory before, at its
//         highest while they are open, and 5 s after they have closed.
// trickle 16 connections from 127.0.0.2 that ask for the largest piece and
//         read 4 KiB of it every 5 s, while one client on 127.0.0.1 asks
//         TEST_SERVER_ALIVE every 0.5 s: when each was closed by the server.
// uploads 8 upload streams of 256 MiB (32 pieces that each unpack to 8 MiB)
//         taken at once by 8 requests that name them, the server run with
//         --threads 8 --body-memory 256M: answers and resident memory.
// The server runs with its defaults (--quiet) unless said; it is stopped at
// the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/coding.h"
#include "load_client.h"
#include "pack/compression.h"
#include "pack/my_streams.h"
#include "pack/stream.h"

namespace {

using namespace std::chrono_literals;

// Looks for the line beginning "field:" in /proc/<pid>/status. stoll skips the spaces after the
// colon and stops at the unit, so "VmRSS:   123456 kB" gives 123456. Returns -1 when the field is
// absent or the file cannot be read, for example when the process has gone.
int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The forked server's pid, the loopback port it listens on and the temporary folder it serves.
// StopServer needs all three.
struct TServerProcess {
  pid_t pid = -1;
  int port = 0;
  std::string root;
};

constexpr char kBigFile[] = "big.bin";
// 320 MiB holds 320 pieces of kLargestPiece. Readers starts pieces at 0, 5, …, 315 MiB, so the
// last ends at 316 MiB; Trickle uses 0 to 15 MiB. Both stay inside the file.
constexpr int64_t kBigFileBytes = int64_t{320} << 20;
constexpr int64_t kLargestPiece = int64_t{1} << 20;  // the server's default --max-piece

// Starts the server with extra options; with_big_file puts kBigFile (noise,
// which packs no smaller) into its served folder first.
TServerProcess StartServer(const std::vector<std::string>& extra = {}, bool with_big_file = false) {
  TServerProcess server;
  // mkdtemp replaces the X's in place, so the template must be a writable array, not a literal.
  char root[] = "/tmp/attack-bench-XXXXXX";
  server.root = mkdtemp(root);
  if (with_big_file) {
    std::ofstream out(server.root + "/" + kBigFile, std::ios::binary);
    // The fixed seed gives the same bytes on every run. The 1 MiB block is filled with 64-bit
    // random words, 8 bytes at a time, and written 320 times.
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    for (int64_t done = 0; done < kBigFileBytes; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(&block[i], &value, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The port is chosen before the fork so parent and child agree on it.
  server.port = FreePort();
  server.pid = fork();
  if (server.pid == 0) {
    const std::string program = std::string(CORVANE_BIN_DIR) + "/corvane-server";
    const std::string listen = "127.0.0.1:" + std::to_string(server.port);
    std::vector<std::string> args = {program, "--root", server.root, "--listen", listen, "--quiet"};
    // Options in extra come after the defaults. This lets a scenario add --threads and
    // --body-memory.
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // If execv fails, the child leaves at once rather than running the benchmark code as a second
    // copy.
    _exit(127);
  }
  // Polls up to 500 times, 10 ms apart (about 5 s), until TEST_SERVER_ALIVE gets a 200 answer. It
  // returns either way, so a server that never started shows up later as failed answers.
  for (int i = 0; i < 500; ++i) {
    std::string body;
    if (Exchange(server.port, BuildCommandRequest("TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn"}),
                 &body)) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return server;
}

void StopServer(TServerProcess& server) {
  // SIGTERM, then waitpid to reap the child before removing its files. rmdir succeeds only on an
  // empty folder, so any other file the server left keeps the folder.
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  unlink((server.root + "/" + kBigFile).c_str());
  rmdir(server.root.c_str());
}

// A connection from the source address; receive_buffer > 0 makes its
// receive buffer that small, as a client that reads little would have it.
int ConnectFrom(const char* source, int port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a connection the server closed into an error return, which the
    // callers count, instead of SIGPIPE.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Alive(int port) {
  std::string body, payload, error;
  // True only for a 200 answer whose framed payload inflates to exactly "RESULTOK".
  return Exchange(port, BuildCommandRequest("TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn"}), &body) &&
         UnpackFramed(body, &payload, &error) && payload == "RESULTOK";
}

void Bombs() {
  // The string list of 16,000,000 empty strings, packed, in a container.
  std::string list = "*VextTStringsToTStream 1.0*";
  // A count of 16,000,000 followed by 4 zero bytes per string gives 64,000,000 bytes of zeros.
  // These pack to a body of about 64 KB.
  PutFixed32(&list, 16000000);
  list.append(size_t{16000000} * 4, '\0');
  TMemoryStream raw(list);
  // Swapping with an empty string releases the 64 MB buffer of list.
  std::string().swap(list);
  TMemoryStream packed;
  PackStream(raw, packed, CompressionLevel::Default);
  TMyStreams container;
  container.AddStream(u"OTHERHEAD", &packed);
  TMemoryStream body;
  container.WriteTo(body);
  // The envelope of an ordinary call with this body in place of its own.
  std::string request = BuildCommandRequest("TEST_SERVER_ALIVE", {"LOGINKEY:pelkwarn", "A:b"});
  // Keeps the head up to and including the CRLF of its last header line, then replaces the text
  // from "Content-Length:" to the next CRLF with the bomb body's size. The blank line and the new
  // body are appended in place of the original body.
  const size_t head_end = request.find("\r\n\r\n");
  std::string head = request.substr(0, head_end + 2);
  const size_t length_at = head.find("Content-Length:");
  const size_t length_end = head.find("\r\n", length_at);
  head.replace(length_at, length_end - length_at, "Content-Length:" + std::to_string(body.Size()));
  request = head + "\r\n" + body.Bytes();

  TServerProcess server = StartServer();
  // Taken right after start-up, so the printed peak shows what the four bombs added.
  const int64_t before = StatusKiB(server.pid, "VmRSS");
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::string answer, payload, error;
      // Counted as refused only when the server answered 200 with a KVERR frame naming the decode
      // limit. Any other outcome, including a dropped connection, is not counted.
      if (Exchange(server.port, request, &answer) && !UnpackFramed(answer, &payload, &error) &&
          error.find("request too large to decode") != std::string::npos) {
        ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "bombs: request body %lld bytes; 4 at once: %d refused in %.2f s; server RSS before "
      "%lld KiB, peak (VmHWM) %lld KiB; alive afterwards: %s\n",
      static_cast<long long>(body.Size()), refused.load(), seconds, static_cast<long long>(before),
      static_cast<long long>(StatusKiB(server.pid, "VmHWM")), Alive(server.port) ? "yes" : "no");
  StopServer(server);
}

void Slow(int seconds) {
  TServerProcess server = StartServer();
  std::vector<int> slow;
  int not_connected = 0;
  for (int i = 0; i < 400; ++i) {
    const int fd = ConnectFrom("127.0.0.2", server.port);
    // Each slow connection sends only the request line. It never sends the blank line that would
    // end its head.
    if (fd < 0 || !SendAll(fd, "POST /A001 HTTP/1.1\r\n")) {
      ++not_connected;
      if (fd >= 0) close(fd);
      continue;
    }
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0}, answered{0};
  std::thread legit([&] {
    while (!stop) {
      ++asked;
      if (Alive(server.port)) ++answered;
      std::this_thread::sleep_for(500ms);
    }
  });
  int cut = 0;
  std::vector<bool> open(slow.size(), true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Each round sends one more numbered header line to every connection still open. A failed send
  // means the server closed it, and it is counted once in cut. The check against end comes before
  // the 5 s sleep, so the run can overrun by up to 5 s; the default 40 s gives 8 rounds.
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (open[i] && !SendAll(slow[i], "X-Slow: " + std::to_string(round) + "\r\n")) {
        open[i] = false;
        ++cut;
      }
    }
    std::this_thread::sleep_for(5s);
  }
  stop = true;
  legit.join();
  for (int fd : slow) close(fd);
  std::printf(
      "slow: 400 slow connections from one address for %d s (%zu accepted by the kernel, "
      "%d not): %d found closed by the server; TEST_SERVER_ALIVE from another address "
      "answered %d of %d; server peak (VmHWM) %lld KiB\n",
      seconds, slow.size(), not_connected, cut, answered.load(), asked.load(),
      static_cast<long long>(StatusKiB(server.pid, "VmHWM")));
  StopServer(server);
}

void Bodies() {
  TServerProcess server = StartServer();
  // 33554431 is 32 MiB - 1, and only 1 MiB of it is ever sent.
  const std::string head =
      "POST /A001 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554431\r\n\r\n";
  const std::string mebibyte(1 << 20, 'b');
  std::vector<int> holders;
  int busy = 0, other = 0;
  for (int i = 0; i < 256; ++i) {
    const int fd = ConnectFrom("127.0.0.2", server.port);
    if (fd < 0) continue;
    // A 200 ms receive timeout keeps each connection from blocking the loop. A timed-out recv
    // returns -1 and counts neither as busy nor as other.
    timeval limit{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SendAll(fd, head);
    SendAll(fd, mebibyte);
    char reply[64] = {};
    const ssize_t n = recv(fd, reply, sizeof(reply) - 1, 0);
    if (n > 0 && std::string(reply).rfind("HTTP/1.1 503", 0) == 0) {
      ++busy;
    } else if (n > 0) {
      ++other;
    }
    // Every connection is kept open, answered or not, until RSS and Alive have been measured.
    holders.push_back(fd);
  }
  const int64_t rss = StatusKiB(server.pid, "VmRSS");
  const bool alive = Alive(server.port);
  std::printf(
      "bodies: 256 connections each declaring 32 MiB - 1 and sending 1 MiB: %d answered "
      "503 at once, %d other answers; server RSS %lld KiB, peak (VmHWM) %lld KiB; "
      "TEST_SERVER_ALIVE answered meanwhile: %s\n",
      busy, other, static_cast<long long>(rss),
      static_cast<long long>(StatusKiB(server.pid, "VmHWM")), alive ? "yes" : "no");
  for (int fd : holders) close(fd);
  StopServer(server);
}

// A figure of the server's /healthz page, or -1.
int64_t HealthFigure(int port, const std::string& name) {
  const int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return -1;
  SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string page;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
    page.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // The figure must follow a newline, so a name on the page's first line is not found. The offset
  // skips the newline and the space: "\ncache_bytes 1048576" gives 1048576.
  const size_t at = page.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + name.size() + 2);
}

std::string PieceRequest(int64_t offset, int64_t length) {
  return BuildCommandRequest("GET_SERVER_FILE_STREAM",
                             {"LOGINKEY:pelkwarn", std::string("_FILENAME:") + kBigFile,
                              "_BE:" + std::to_string(offset), "_LEN:" + std::to_string(length)});
}

// Integer division truncates: 1536 KiB prints as 1.
long long MiB(int64_t kib) { return static_cast<long long>(kib / 1024); }

void Readers() {
  TServerProcess server = StartServer({}, true);
  std::this_thread::sleep_for(1s);
  const int64_t before = StatusKiB(server.pid, "VmRSS");
  std::vector<int> readers;
  for (int i = 0; i < 64; ++i) {
    // A 4 KiB receive buffer fills almost at once, so the server's sends to these connections back
    // up unread.
    const int fd = ConnectFrom("127.0.0.2", server.port, 4096);
    // Five pieces apart: the pieces packed ahead of one are nobody else's.
    if (fd >= 0 && SendAll(fd, PieceRequest(int64_t{i} * 5 * kLargestPiece, kLargestPiece))) {
      readers.push_back(fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  int64_t highest = before;
  for (int i = 0; i < 8; ++i) {  // within the grace before the answer rate counts
    std::this_thread::sleep_for(500ms);
    // Eight samples, 500 ms apart, keep the highest resident set seen over about 4 s.
    highest = std::max(highest, StatusKiB(server.pid, "VmRSS"));
  }
  const bool alive = Alive(server.port);
  for (int fd : readers) close(fd);
  // The 5 s pause lets the server notice the closed connections before the last reading.
  // cache_bytes is shifted right by 20 to print MiB.
  std::this_thread::sleep_for(5s);
  const int64_t after = StatusKiB(server.pid, "VmRSS");
  std::printf(
      "readers: %zu connections asking %lld KiB each and not reading: server RSS before %lld MiB, "
      "highest while open %lld MiB (+%lld), 5 s after they closed %lld MiB (+%lld, of which the "
      "piece cache %lld MiB); peak (VmHWM) %lld MiB; TEST_SERVER_ALIVE answered meanwhile: %s\n",
      readers.size(), static_cast<long long>(kLargestPiece / 1024), MiB(before), MiB(highest),
      MiB(highest - before), MiB(after), MiB(after - before),
      static_cast<long long>(HealthFigure(server.port, "cache_bytes") >> 20),
      MiB(StatusKiB(server.pid, "VmHWM")), alive ? "yes" : "no");
  StopServer(server);
}

void Trickle() {
  TServerProcess server = StartServer({}, true);
  constexpr int kReaders = 16;
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = ConnectFrom("127.0.0.2", server.port, 4096);
    // Unlike Readers, these pieces are adjacent: offsets 0 to 15 MiB.
    if (fd >= 0 && SendAll(fd, PieceRequest(int64_t{i} * kLargestPiece, kLargestPiece))) {
      readers.push_back(fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0}, answered{0};
  std::thread legit([&] {
    while (!stop) {
      ++asked;
      if (Alive(server.port)) ++answered;
      std::this_thread::sleep_for(500ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> closed_at(readers.size(), -1);
  size_t closed = 0;
  std::vector<char> chunk(4096);
  // Ticks every 250 ms, up to 400 ticks (100 s), and ends early once every connection is seen
  // closed.
  for (int tick = 0; closed < readers.size() && tick < 4 * 100; ++tick) {
    std::this_thread::sleep_for(250ms);
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (size_t i = 0; i < readers.size(); ++i) {
      if (closed_at[i] >= 0) continue;
      // POLLRDHUP, POLLHUP or POLLERR mean the server shut its side. The time from start is stored
      // once, and the connection is no longer read.
      pollfd p{readers[i], POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        closed_at[i] = now;
        ++closed;
      } else if (tick % 20 == 0) {  // 4 KiB every 5 s
        // On every 20th tick, 20 × 250 ms, it takes at most 4 KiB without blocking.
        recv(readers[i], chunk.data(), chunk.size(), MSG_DONTWAIT);
      }
    }
  }
  stop = true;
  legit.join();
  double last = 0;
  // last starts at 0, so connections never closed keep -1 and do not raise it.
  for (double t : closed_at) last = std::max(last, t);
  for (int fd : readers) close(fd);
  std::printf(
      "trickle: %d connections taking 4 KiB of a %lld KiB answer every 5 s: %zu closed by the "
      "server, the last after %.1f s; TEST_SERVER_ALIVE from another address answered %d of "
      "%d meanwhile\n",
      kReaders, static_cast<long long>(kLargestPiece / 1024), closed, last, answered.load(),
      asked.load());
  StopServer(server);
}

void Uploads() {
  TServerProcess server = StartServer({"--threads", "8", "--body-memory", "256M"});
  // Each upload piece is 8 MiB of zeros, sent 32 times, giving 256 MiB per stream.
  const std::string zeros(8 << 20, '\0');
  std::vector<std::string> ids(8);
  std::atomic<int> built{0};
  std::vector<std::thread> threads;
  for (std::string& id : ids) {
    // Each thread gets a stream id from GET_SERVER_STREAM_ID, whose unpacked payload is the id,
    // then uploads the same piece 32 times under it. built counts only streams whose 32 pieces all
    // got framed answers.
    threads.emplace_back([&] {
      std::string body, error;
      if (!Exchange(server.port, BuildCommandRequest("GET_SERVER_STREAM_ID", {"LOGINKEY:pelkwarn"}),
                    &body) ||
          !UnpackFramed(body, &id, &error)) {
        return;
      }
      const std::string piece = BuildCommandRequest(
          "UPLOAD_STREAM_TO_SERVER", {"LOGINKEY:pelkwarn", "_STREAM_ID:" + id}, zeros);
      for (int i = 0; i < 32; ++i) {
        std::string taken;
        if (!Exchange(server.port, piece, &body) || !UnpackFramed(body, &taken, &error)) return;
      }
      ++built;
    });
  }
  for (std::thread& t : threads) t.join();
  threads.clear();
  // Measured after building, so VmHWM here is the peak reached while uploading. The sampler then
  // records the highest RSS every 20 ms while the streams are taken.
  const int64_t before = StatusKiB(server.pid, "VmRSS");
  const int64_t peak_before = StatusKiB(server.pid, "VmHWM");
  std::atomic<int> busy{0}, other{0};
  int64_t highest = before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      highest = std::max(highest, StatusKiB(server.pid, "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  });
  for (const std::string& id : ids) {
    // id is captured by value for each thread. busy counts answers whose error begins "server
    // busy"; everything else, success and failed exchanges alike, counts as other.
    threads.emplace_back([&, id] {
      std::string body, payload, error;
      if (Exchange(server.port, BuildStreamRequest("ECHO", id), &body) &&
          !UnpackFramed(body, &payload, &error) && error.rfind("server busy", 0) == 0) {
        ++busy;
      } else {
        ++other;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  done = true;
  sampler.join();
  std::printf(
      "uploads: %d streams of 256 MiB built (piece request body %zu bytes), taken at once with "
      "--threads 8 --body-memory 256M: %d refused as busy, %d other answers; server RSS before "
      "%lld MiB, highest while taken %lld MiB (+%lld); peak (VmHWM) %lld MiB (%lld MiB while "
      "building)\n",
      built.load(),
      BuildCommandRequest("UPLOAD_STREAM_TO_SERVER", {"LOGINKEY:pelkwarn", "_STREAM_ID:" + ids[0]},
                          zeros)
          .size(),
      busy.load(), other.load(), MiB(before), MiB(highest), MiB(highest - before),
      MiB(StatusKiB(server.pid, "VmHWM")), MiB(peak_before));
  StopServer(server);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int slow_seconds = 40;
  // Options are read in name-value pairs. Unknown names are ignored, and a trailing name without a
  // value is skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--only") only = argv[i + 1];
    if (name == "--slow-seconds") slow_seconds = std::atoi(argv[i + 1]);
  }
  // SIGPIPE is ignored so a write to a connection the server closed cannot end the benchmark. Each
  // scenario then starts and stops its own server, in this order.
  signal(SIGPIPE, SIG_IGN);
  if (only.empty() || only == "bombs") Bombs();
  if (only.empty() || only == "slow") Slow(slow_seconds);
  if (only.empty() || only == "bodies") Bodies();
  if (only.empty() || only == "readers") Readers();
  if (only.empty() || only == "trickle") Trickle();
  if (only.empty() || only == "uploads") Uploads();
  return 0;
}
