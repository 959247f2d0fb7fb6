// Answers held for clients: within the shared answer memory, and taken at a
// minimum rate or cut off.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/coding.h"
#include "server_test_client.h"
#include "support/test_support.h"

namespace {

const std::string kLogin = "LOGINKEY:pelkwarn";

std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string ErrorBody(const std::string& text) {
  std::string length(4, '\0');
  EncodeFixed32(length.data(), static_cast<uint32_t>(5 + text.size()));
  return length + "KVERR" + text;
}

// A connection to the server with a small receive buffer, so that a client
// that does not read soon stops the server's writes; receives time out
// after safety_seconds.
int ConnectSmallWindow(int port, int safety_seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int window = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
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

bool SendRequest(int fd, const TWireRequest& request) {
  std::string text = "POST /A001 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const std::string& line : request.header_lines) text += line + "\r\n";
  text += "\r\n" + request.body;
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads step bytes at a time, pausing between reads, until the server closes
// the connection. True when it did within 20 s and before a receive timed
// out; what came is in *received.
bool ReadUntilClosed(int fd, size_t step, std::chrono::milliseconds pause, std::string* received) {
  std::string buffer(step, '\0');
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    received->append(buffer.data(), static_cast<size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return false;
}

// A server with a command "BIG" that answers payload (noise: framed, it is
// as large).
struct TBigAnswerServer {
  explicit TBigAnswerServer(const TServerOptions& options, size_t size)
      : payload(Noise(size)), fixture(options) {
    fixture.server().RegisterCommand(
        "BIG", [this](const TServerRequest&) { return PayloadAnswer(payload); });
  }
  const std::string payload;
  TServerFixture fixture;
};

TEST(AnswerMemoryTest, AnswersBeyondTheSharedMemoryAreRefusedWith503UntilSent) {
  TServerOptions options;
  options.answer_memory_bytes = 6 << 20;
  options.min_answer_bytes_per_second = 0;  // nobody is cut for being slow here
  TBigAnswerServer big(options, 4 << 20);
  const int port = big.fixture.port();

  // A client that asks and does not read holds its answer in answer memory.
  const int holder = ConnectSmallWindow(port, 10);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(SendRequest(holder, BuildEnvelope("BIG", {kLogin})));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  THttpReply reply = Send(port, BuildEnvelope("BIG", {kLogin}));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            ErrorBody("server busy: answers waiting to be sent would exceed 6291456 bytes"));
  EXPECT_GE(big.fixture.server().Counters().answer_refusals, 1u);
  // Short answers pass while the memory is spent.
  EXPECT_EQ(Call(port, "TEST_SERVER_ALIVE", {kLogin}).payload, "RESULTOK");

  // The holder's answer is whole, and once it is sent its memory comes back.
  std::string received;
  EXPECT_TRUE(ReadUntilClosed(holder, 65536, std::chrono::milliseconds(0), &received));
  close(holder);
  const size_t head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(received.compare(0, 12, "HTTP/1.1 200"), 0);
  EXPECT_TRUE(ParseFramed(received.substr(head_end + 4, received.size())).payload.size() ==
              big.payload.size());
  for (int i = 0; i < 100 && reply.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reply = Send(port, BuildEnvelope("BIG", {kLogin}));
  }
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(ParseFramed(reply.body).payload == big.payload);
}

TEST(AnswerRateTest, ClientsTakingTheirAnswerTooSlowlyAreCutWhateverTheirReads) {
  TServerOptions options;
  options.answer_grace_seconds = 1;
  options.min_answer_bytes_per_second = 256 << 10;
  TBigAnswerServer big(options, 8 << 20);
  const int port = big.fixture.port();

  // One client never reads; another reads 1 KiB every 100 ms (10 KiB/s).
  const int silent = ConnectSmallWindow(port, 10);
  const int trickle = ConnectSmallWindow(port, 10);
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(SendRequest(silent, BuildEnvelope("BIG", {kLogin})));
  ASSERT_TRUE(SendRequest(trickle, BuildEnvelope("BIG", {kLogin})));
  std::string trickled;
  bool trickle_closed = false;
  std::thread reader([&] {
    trickle_closed = ReadUntilClosed(trickle, 1024, std::chrono::milliseconds(100), &trickled);
  });
  // Meanwhile a client that reads at once gets its answer whole.
  const THttpReply fast = Send(port, BuildEnvelope("BIG", {kLogin}));
  EXPECT_EQ(fast.status, 200);
  EXPECT_TRUE(ParseFramed(fast.body).payload == big.payload);

  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::string silent_got;
  EXPECT_TRUE(ReadUntilClosed(silent, 65536, std::chrono::milliseconds(0), &silent_got));
  EXPECT_LT(silent_got.size(), big.payload.size());
  reader.join();
  EXPECT_TRUE(trickle_closed);
  EXPECT_LT(trickled.size(), big.payload.size());
  close(silent);
  close(trickle);
  EXPECT_GE(big.fixture.server().Counters().connections_dropped, 2u);
}

TEST(AnswerRateTest, AnAnswerTheServerHasWrittenOutIsHeldToTheSameRate) {
  // An answer small enough for the system's socket buffers: the HTTP layer
  // writes it out and closes the connection while the client has taken
  // little of it.
  TServerOptions options;
  options.answer_grace_seconds = 1;
  options.min_answer_bytes_per_second = 64 << 10;
  TBigAnswerServer big(options, 1 << 20);
  const int trickle = ConnectSmallWindow(big.fixture.port(), 10);
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(SendRequest(trickle, BuildEnvelope("BIG", {kLogin})));
  std::string trickled;
  EXPECT_TRUE(ReadUntilClosed(trickle, 1024, std::chrono::milliseconds(100), &trickled));
  EXPECT_LT(trickled.size(), big.payload.size());
  close(trickle);
  EXPECT_EQ(big.fixture.server().Counters().connections_dropped, 1u);
}

}  // namespace
