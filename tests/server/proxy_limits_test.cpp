// The per-address limits behind a reverse proxy: with a trusted proxy every
// client shares the proxy's address, so the limits count the client its
// X-Forwarded-For names; a sender that is not the trusted proxy is counted
// by its own address whatever it claims. Refusals are counted per limit on
// the health page.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_test_client.h"
#include "support/test_support.h"

namespace {

const std::string kLogin = "LOGINKEY:pelkwarn";
const std::string kClientA = "198.51.100.1";
const std::string kClientB = "198.51.100.2";

// A request left in progress: its head sent (asking to continue), its body
// not. The server's first word is "100 Continue" once it has taken the
// request on, a status with a refusal, or nothing when it cut the connection.
struct THeldRequest {
  int fd = -1;
  std::string reply;  // what came back up to the end of the first status head
  bool Continued() const { return reply.compare(0, 25, "HTTP/1.1 100 Continue\r\n\r\n") == 0; }
  int Status() const { return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0; }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~THeldRequest() { Close(); }
};

void HoldRequest(int port, const std::string& forwarded_for, THeldRequest* held) {
  held->fd = ConnectLoopback(port);
  ASSERT_GE(held->fd, 0);
  const std::string head =
      "POST /A001 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + forwarded_for +
      "\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
  // A connection cut at once may already be reset: nothing comes back.
  if (::send(held->fd, head.data(), head.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(head.size())) {
    return;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(held->fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    held->reply.append(buffer, static_cast<size_t>(n));
    const size_t head_end = held->reply.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    if (held->Continued()) break;
    // A refusal: its body follows and the connection closes.
  }
}

// The value of a counter line of /healthz, or -1 when the page has no such
// line (or could not be had).
long long HealthCounter(int port, const std::string& name) {
  const THttpReply page = SendHttp(port, "GET", {}, "", "/healthz");
  if (page.status != 200) return -1;
  const std::string key = "\n" + name + " ";
  const size_t at = page.body.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(page.body.substr(at + key.size()));
}

// Polls a counter until it has the wanted value (the server counts after it
// has answered or closed); the last value seen.
long long AwaitCounter(int port, const std::string& name, long long wanted) {
  long long seen = -1;
  for (int i = 0; i < 100 && seen != wanted; ++i) {
    seen = HealthCounter(port, name);
    if (seen != wanted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

TFramedAnswer OpenStream(int port, const std::string& forwarded_for) {
  TWireRequest request = BuildEnvelope("GET_SERVER_STREAM_ID", {kLogin});
  request.header_lines.push_back("X-Forwarded-For: " + forwarded_for);
  const THttpReply reply = Send(port, request);
  EXPECT_EQ(reply.status, 200);
  return ParseFramed(reply.body);
}

TEST(ProxyLimitsTest, EachClientBehindTheTrustedProxyHasItsOwnConnectionLimit) {
  TServerOptions options;
  options.trusted_proxy = "127.0.0.1";
  options.max_connections_per_address = 2;
  TServerFixture fixture(options);
  const int port = fixture.port();

  // Two of A's requests and one of B's: five connections from the proxy in
  // all with the health page, more than the limit, none refused.
  THeldRequest a1, a2, b1, a3;
  HoldRequest(port, kClientA, &a1);
  HoldRequest(port, kClientA, &a2);
  HoldRequest(port, "192.0.2.50, " + kClientB, &b1);
  EXPECT_TRUE(a1.Continued()) << a1.reply;
  EXPECT_TRUE(a2.Continued()) << a2.reply;
  EXPECT_TRUE(b1.Continued()) << b1.reply;
  EXPECT_EQ(HealthCounter(port, "refused_connections_per_address"), 0);

  // A's third is over A's limit: refused with the limit named.
  HoldRequest(port, kClientA, &a3);
  EXPECT_EQ(a3.Status(), 503) << a3.reply;
  EXPECT_NE(a3.reply.find("too many connections from " + kClientA +
                          " (limit 2, --max-connections-per-address)"),
            std::string::npos)
      << a3.reply;
  EXPECT_EQ(AwaitCounter(port, "refused_connections_per_address", 1), 1);

  // A request that ends gives its place back.
  a1.Close();
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    THeldRequest again;
    HoldRequest(port, kClientA, &again);
    admitted = again.Continued();
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(admitted);
}

TEST(ProxyLimitsTest, AnUntrustedSendersForwardedAddressIsIgnored) {
  TServerOptions options;
  options.trusted_proxy = "10.0.0.9";  // not the sender of these requests
  options.max_connections_per_address = 2;
  TServerFixture fixture(options);
  const int port = fixture.port();

  THeldRequest a, b, c;
  HoldRequest(port, kClientA, &a);
  HoldRequest(port, kClientB, &b);
  ASSERT_TRUE(a.Continued()) << a.reply;
  ASSERT_TRUE(b.Continued()) << b.reply;
  // A third connection from 127.0.0.1, whatever it claims, is cut unread.
  HoldRequest(port, "198.51.100.3", &c);
  EXPECT_TRUE(c.reply.empty()) << c.reply;
  a.Close();
  b.Close();
  c.Close();
  // Until the server has seen a and b close, the health page's own
  // connection is over the limit too, and cut and counted like c.
  int cut = 0;
  THttpReply page;
  for (int i = 0; i < 100; ++i) {
    page = SendHttp(port, "GET", {}, "", "/healthz");
    if (page.status == 200) break;
    ++cut;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("\nrefused_connections_per_address " + std::to_string(1 + cut) + "\n"),
            std::string::npos)
      << page.body;
}

TEST(ProxyLimitsTest, UploadStreamsAreCountedForTheForwardedClient) {
  struct TCase {
    const char* name;
    std::string trusted_proxy;
    bool b_refused;
    std::string counted_as;  // the address A's second stream is refused for
  };
  const std::vector<TCase> cases = {
      {"trusted proxy", "127.0.0.1", false, kClientA},
      {"untrusted sender", "10.0.0.9", true, "127.0.0.1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TServerOptions options;
    options.trusted_proxy = c.trusted_proxy;
    options.max_upload_streams_per_address = 1;
    TServerFixture fixture(options);
    const int port = fixture.port();
    const TFramedAnswer a = OpenStream(port, kClientA);
    EXPECT_TRUE(a.ok) << a.error;
    const TFramedAnswer b = OpenStream(port, kClientB);
    EXPECT_EQ(b.ok, !c.b_refused) << b.error;
    const TFramedAnswer a_again = OpenStream(port, kClientA);
    EXPECT_FALSE(a_again.ok);
    EXPECT_EQ(a_again.error, "too many open upload streams for " + c.counted_as +
                                 " (limit 1, --max-upload-streams-per-address)");
    EXPECT_EQ(HealthCounter(port, "refused_upload_streams_per_address"), c.b_refused ? 2 : 1);
    EXPECT_EQ(HealthCounter(port, "refused_upload_streams"), 0);
  }
}

}  // namespace
