/*
 * Builds the raw HTTP requests that the benchmarks send to the server, sends each over a fresh
 * loopback connection and unpacks the framed answers. A command request carries the login key and
 * the command as encoded header lines, and every other item as a packed string list in a stream
 * container, with any caller body packed beside it. A stream request has no body and names an
 * uploaded stream instead. Exchange sends one request, reads until the server closes and keeps
 * only the body of a 200 answer, which UnpackFramed turns into a payload or an error text. RunFor
 * drives such a job from many threads for a fixed time.
 */
#include "load_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/post_server_request.h"
#include "pack/compression.h"
#include "pack/my_streams.h"
#include "pack/stream.h"

namespace {

// Name and value each pass through EncodeHeaderField and are wrapped in underscores, joined by
// ":_" and ended by "_\r\n". Every custom header here is written this way, while Content-Length
// stays plain.
std::string FieldLine(const std::string& name, const std::string& value) {
  return "_" + EncodeHeaderField(name) + ":_" + EncodeHeaderField(value) + "_\r\n";
}

}  // namespace

std::string BuildCommandRequest(const std::string& command, const std::vector<std::string>& items,
                                const std::string& caller_body) {
  std::string header = FieldLine("KV_OTHER_HEAD_KV", "T");
  std::vector<std::string> lines;
  for (const std::string& item : items) {
    // Items split at their first colon, so a value may hold colons. "_FILENAME:big.bin" gives name
    // "_FILENAME" and value "big.bin". With no colon, find gives npos, so the name is the whole
    // item and, because npos + 1 wraps to 0, so is the value.
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const std::string value = item.substr(colon + 1);
    // Only LOGINKEY travels in the head. Every other item becomes a "name=value" line of the
    // packed OTHERHEAD list.
    if (name == "LOGINKEY") {
      header += FieldLine(name, value);
    } else {
      lines.push_back(name + "=" + value);
    }
  }
  TMemoryStream list;
  WriteStringList(lines, list);
  TMemoryStream packed;
  PackStream(list, packed, CompressionLevel::Default);
  TMyStreams container;
  container.AddStream(u"OTHERHEAD", &packed);
  TMemoryStream raw_body(caller_body);
  TMemoryStream packed_body;
  // The caller body is packed and added as ORGSTREAM only when non-empty. An empty one leaves
  // OTHERHEAD alone in the container.
  if (!caller_body.empty()) {
    PackStream(raw_body, packed_body, CompressionLevel::Default);
    container.AddStream(u"ORGSTREAM", &packed_body);
  }
  TMemoryStream body;
  container.WriteTo(body);
  // The length is that of the whole container after packing, not of the caller body.
  header += "Content-Length:" + std::to_string(body.Size()) + "\r\n";
  header += FieldLine("CORVANELINKPOSTTYPE", "KVPOST");
  header += FieldLine("CORVNAECOMMAND", command);
  header += FieldLine("_IF_RETURN_SEND_HEAD", "T");
  // Connection: close makes the server end the connection after answering, and Exchange relies on
  // that to find the end of the answer.
  return "POST /A001 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + header + "\r\n" +
         body.Bytes();
}

// Content-Length is 0 and nothing follows the head. The data to work on is named by the stream id
// in the _SEND_DIV_POST_STREAMID field.
std::string BuildStreamRequest(const std::string& command, const std::string& stream_id) {
  return "POST /A001 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         FieldLine("KV_OTHER_HEAD_KV", "T") + FieldLine("LOGINKEY", "pelkwarn") +
         "Content-Length:0\r\n" + FieldLine("_SEND_DIV_POST_STREAMID", stream_id) +
         FieldLine("CORVANELINKPOSTTYPE", "KVPOST") + FieldLine("CORVNAECOMMAND", command) +
         FieldLine("_IF_RETURN_SEND_HEAD", "T") + "\r\n";
}

std::string BuildPlainPost(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A new connection for every call. TCP_NODELAY keeps small requests from waiting on Nagle's
// algorithm. Failure to connect, send or receive, a head with no blank line, or any status other
// than 200 returns false, so a 503 reads as a failure.
bool Exchange(int port, const std::string& request, std::string* body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  body->assign(raw, head_end + 4, std::string::npos);
  return true;
}

// The body holds four leading bytes, then "KVSTART", an optional "_LaRgEsIzE_" marker and a zlib
// stream. When "KVERR" sits at offset 4 instead, the error is the text after it; anything else is
// reported as "framing".
bool UnpackFramed(const std::string& body, std::string* payload, std::string* error) {
  if (body.size() < 11 || body.compare(4, 7, "KVSTART") != 0) {
    *error = body.size() >= 9 && body.compare(4, 5, "KVERR") == 0 ? body.substr(9) : "framing";
    return false;
  }
  size_t start = 11;
  if (body.compare(start, 11, "_LaRgEsIzE_") == 0) start += 11;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + start));
  z.avail_in = static_cast<uInt>(body.size() - start);
  payload->clear();
  char buffer[1 << 16];
  int rc = Z_OK;
  // Inflates 64 KiB at a time while inflate returns Z_OK. Only Z_STREAM_END counts as success;
  // truncated data ends in Z_BUF_ERROR and the error "inflate".
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    payload->append(buffer, sizeof(buffer) - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    *error = "inflate";
    return false;
  }
  return true;
}

// Each of the clients threads calls job in a loop, so job must be safe to run concurrently. The
// result is successful calls per second. Elapsed time runs until every thread has joined, so a
// call still running at stop finishes and counts. Failures are added to *failures, not stored, so
// the caller must initialise it.
double RunFor(int clients, double seconds, const std::function<bool()>& job, int64_t* failures) {
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (job()) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *failures += failed.load();
  return static_cast<double>(done.load()) / elapsed;
}

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back.
// The socket is closed before returning, so the port is only known to be free at that moment.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  const int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}
