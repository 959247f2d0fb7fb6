// The server under hostile input: decoding bombs refused within bounded
// memory, slow connections cut off while the cheapest request stays
// answered, the body memory budget, and a bounded stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "request_decoder.h"
#include "server_test_client.h"
#include "support/test_support.h"

namespace {

const std::string kLogin = "LOGINKEY:pelkwarn";

std::string ErrorBody(const std::string& text) {
  return Le32(static_cast<uint32_t>(5 + text.size())) + "KVERR" + text;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// How far the peak resident size rose above the resident size at the start
// while fn ran, in MiB (the kernel's peak is reset first).
template <typename Fn>
int64_t PeakGrowthMiB(Fn fn) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = StatusKiB("VmRSS");
  fn();
  return (StatusKiB("VmHWM") - before) / 1024;
}

// A request as the HTTP layer hands it over, from the envelope's header
// lines with another body.
THttpRequest AsHttp(const TWireRequest& wire, std::string body) {
  THttpRequest http;
  for (const std::string& line : wire.header_lines) {
    const size_t colon = line.find(':');
    http.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  http.body = std::move(body);
  http.peer = "127.0.0.1:1";
  return http;
}

std::string Container(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Le32(static_cast<uint32_t>(entries.size()));
  for (const auto& [name, data] : entries) {
    out += Le32(static_cast<uint32_t>(name.size())) + name;
    out += Le32(static_cast<uint32_t>(data.size())) + data;
  }
  return out;
}

// A string list of count empty strings (4 bytes each once unpacked).
std::string EmptyStringList(uint32_t count) {
  std::string list = "*VextTStringsToTStream 1.0*" + Le32(count);
  list.append(static_cast<size_t>(count) * 4, '\0');
  return list;
}

constexpr int64_t kUnpackedLimit = 16 << 20;

// What decoding a bomb left: the outcome, and how far the peak memory rose.
struct TBombDecoding {
  bool decoded = true;
  std::string error;
  size_t items = 0;
  int64_t growth_mib = 0;
};

TBombDecoding DecodeBomb(const THttpRequest& http) {
  TDecodeSettings settings;
  settings.login_key = "pelkwarn";
  settings.max_unpacked_bytes = kUnpackedLimit;
  TServerRequest request;
  TBombDecoding result;
  result.growth_mib = PeakGrowthMiB(
      [&] { result.decoded = DecodeRequest(http, settings, &request, &result.error); });
  result.items = request.items.size();
  return result;
}

constexpr char kTooLargeToDecode[] =
    "request too large to decode: it describes more than the decoding budget holds";

TEST(DecodingBombTest, StringListOfMillionsOfEmptyStringsIsRefusedInBoundedMemory) {
  // 4,000,000 empty strings: 16 MB unpacked, below the part limit, from a
  // request body of a few kilobytes. Made into strings and items they would
  // cost several hundred megabytes.
  const std::string bomb = Container({{"OTHERHEAD", Packed(EmptyStringList(4000000))}});
  ASSERT_LT(bomb.size(), 100000u);
  const TBombDecoding result =
      DecodeBomb(AsHttp(BuildEnvelope("TEST_SERVER_ALIVE", {kLogin, "A:b"}), bomb));
  EXPECT_FALSE(result.decoded);
  EXPECT_EQ(result.error, kTooLargeToDecode);
  EXPECT_EQ(result.items, 0u);
  // The unpacked list itself (16 MB, in a buffer that may have doubled once)
  // and nothing per entry.
  EXPECT_LT(result.growth_mib, 64) << "peak grew by " << result.growth_mib << " MiB";
}

TEST(DecodingBombTest, ContainerOfMillionsOfEmptyEntriesIsRefusedInBoundedMemory) {
  const uint32_t count = 2000000;  // 8 bytes each: a 16 MB body
  std::string body = Le32(count);
  body.append(static_cast<size_t>(count) * 8, '\0');
  const THttpRequest http = AsHttp(BuildEnvelope("TEST_SERVER_ALIVE", {kLogin, "A:b"}), body);
  std::string().swap(body);
  const TBombDecoding result = DecodeBomb(http);
  EXPECT_FALSE(result.decoded);
  EXPECT_EQ(result.error, kTooLargeToDecode);
  // Two million entries of two strings each would be well over 100 MiB.
  EXPECT_LT(result.growth_mib, 16) << "peak grew by " << result.growth_mib << " MiB";
}

TEST(DecodingBombTest, ServerAnswersTheBombWithARefusalAndStaysUp) {
  TServerOptions options;
  options.max_unpacked_bytes = kUnpackedLimit;
  TServerFixture fixture(options);
  TWireRequest bomb = BuildEnvelope("TEST_SERVER_ALIVE", {kLogin, "A:b"});
  bomb.body = Container({{"OTHERHEAD", Packed(EmptyStringList(4000000))}});
  for (std::string& line : bomb.header_lines) {
    if (line.rfind("Content-Length:", 0) == 0) {
      line = "Content-Length: " + std::to_string(bomb.body.size());
    }
  }
  const THttpReply reply = Send(fixture.port(), bomb);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, ErrorBody(kTooLargeToDecode));
  EXPECT_EQ(Call(fixture.port(), "TEST_SERVER_ALIVE", {kLogin}).payload, "RESULTOK");
}

// A connection to 127.0.0.1:port from the given loopback source address;
// receives time out after the safety limit.
int ConnectFrom(const char* source, int port, int safety_seconds = 10) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{safety_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

bool SendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// True when the server closed the connection (end of stream or reset)
// before the receive time-out.
bool ClosedByServer(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(SlowConnectionTest, SlowHeadsAreCutOffWhileAliveIsAnswered) {
  TServerOptions options;
  options.header_timeout_seconds = 1;
  TServerFixture fixture(options);
  constexpr int kSlow = 40;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = ConnectFrom("127.0.0.2", fixture.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, "POST /A001 HTTP/1.1\r\n"));
    slow.push_back(fd);
  }
  // Each slow client sends one more header line every 200 ms: its idle
  // timer never runs out, only the deadline for the whole head does.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; round < 30 && !stop; ++round) {
      for (int fd : slow) SendText(fd, "X-Slow: " + std::to_string(round) + "\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    if (Call(fixture.port(), "TEST_SERVER_ALIVE", {kLogin}).payload == "RESULTOK") ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(answered, 10);
  int closed = 0;
  for (int fd : slow) closed += ClosedByServer(fd) ? 1 : 0;
  stop = true;
  trickle.join();
  for (int fd : slow) close(fd);
  EXPECT_EQ(closed, kSlow);
  EXPECT_GE(fixture.server().Counters().connections_dropped, static_cast<uint64_t>(kSlow));
}

TEST(SlowConnectionTest, SlowBodyIsCutOffAfterItsGrace) {
  TServerOptions options;
  options.header_timeout_seconds = 60;
  options.body_grace_seconds = 1;
  options.min_body_bytes_per_second = 4096;
  TServerFixture fixture(options);
  const int fd = ConnectFrom("127.0.0.2", fixture.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendText(fd, "POST /A001 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      if (!SendText(fd, std::string(10, 'z'))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(ClosedByServer(fd));
  stop = true;
  trickle.join();
  close(fd);
  EXPECT_EQ(fixture.server().Counters().connections_dropped, 1u);
}

TEST(SlowConnectionTest, OneAddressGetsNoMoreThanItsShareOfConnections) {
  TServerOptions options;
  options.max_connections_per_address = 4;
  options.header_timeout_seconds = 60;  // nothing is cut for being slow here
  TServerFixture fixture(options);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(ConnectFrom("127.0.0.2", fixture.port()));
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(SendText(held.back(), "POST /A001 HTTP/1.1\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all four accepted
  const int extra = ConnectFrom("127.0.0.2", fixture.port(), 5);
  ASSERT_GE(extra, 0);  // the kernel accepts; the server closes it at once
  EXPECT_TRUE(ClosedByServer(extra));
  close(extra);
  EXPECT_EQ(Call(fixture.port(), "TEST_SERVER_ALIVE", {kLogin}).payload, "RESULTOK");
  for (int fd : held) close(fd);
}

TEST(BodyBudgetTest, BodiesBeyondTheSharedBudgetAreRefusedWith503) {
  TServerOptions options;
  options.body_memory_bytes = 1 << 20;
  TServerFixture fixture(options);
  // One client holds 900,000 bytes of declared body, sending only a little.
  const int holder = ConnectFrom("127.0.0.2", fixture.port());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(
      SendText(holder, "POST /A001 HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\nabc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // 300,000 bytes that do not pack smaller: with the holder's share, more
  // than the budget.
  std::string noise(300000, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  TWireRequest big = BuildEnvelope("ECHO", {kLogin}, noise);
  ASSERT_GT(big.body.size(), 200000u);
  const std::string refusal =
      ErrorBody("server busy: request bodies in memory would exceed 1048576 bytes");
  THttpReply reply = Send(fixture.port(), big);
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.body == refusal) << reply.body.size() << " bytes: " << reply.body.substr(0, 80);
  EXPECT_GE(fixture.server().Counters().busy_refusals, 1u);
  // Short requests pass even when large bodies have taken all of it.
  const int filler = ConnectFrom("127.0.0.3", fixture.port());
  ASSERT_GE(filler, 0);
  ASSERT_TRUE(
      SendText(filler, "POST /A001 HTTP/1.1\r\nHost: x\r\nContent-Length: 148576\r\n\r\nabc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Call(fixture.port(), "TEST_SERVER_ALIVE", {kLogin}).payload, "RESULTOK");
  close(filler);

  // Once the holder is gone its share comes back.
  close(holder);
  for (int i = 0; i < 100 && reply.status == 503; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply = Send(fixture.port(), big);
  }
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(ParseFramed(reply.body).payload == noise);
}

TEST(BoundedStopTest, StopDoesNotWaitLongForARequestThatMakesNoProgress) {
  TServerFixture fixture;
  const int fd = ConnectFrom("127.0.0.1", fixture.port());
  ASSERT_GE(fd, 0);
  // Head complete, body half sent, then silence.
  ASSERT_TRUE(SendText(fd, "POST /A001 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                               std::string(500, 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  fixture.server().Stop();
  const auto waited = std::chrono::steady_clock::now() - start;
  close(fd);
  // The wait for a stalled request is a few seconds, not the whole stop wait.
  EXPECT_LT(waited, std::chrono::seconds(server_defaults::kStopWaitSeconds / 2));
}

}  // namespace
