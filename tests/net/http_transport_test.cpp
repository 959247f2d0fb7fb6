// The libcurl transport on its own, against the fault server: what the status
// reports carry; and the header block's body length, which both transports use.
#include "platform/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_server.h"

namespace {

std::atomic<void*> g_last_context{nullptr};
std::atomic<int> g_reports{0};

void RecordContext(void* context, int32_t) {
  g_last_context.store(context);
  g_reports.fetch_add(1);
}

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    server_.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer("answer"))});
    session_ = OpenHttpSession("agent", THttpAccess::Direct, nullptr);
    ASSERT_NE(session_, nullptr);
    session_->SetStatusCallback(&RecordContext);
    g_last_context.store(nullptr);
    g_reports.store(0);
  }
  void TearDown() override {
    if (session_) session_->SetStatusCallback(nullptr);
  }

  // Sends a request opened with request_context on a connection made with
  // connection_context; the context of the last status report.
  void* ContextOfReports(void* connection_context, void* request_context) {
    std::string error;
    std::unique_ptr<TTransportConnection> connection = session_->Connect(
        "127.0.0.1", static_cast<uint16_t>(server_.Port()), connection_context, &error);
    EXPECT_NE(connection, nullptr) << error;
    if (connection == nullptr) return nullptr;
    std::unique_ptr<TTransportRequest> request =
        connection->OpenRequest("POST", "A001", {}, request_context, &error);
    EXPECT_NE(request, nullptr) << error;
    if (request == nullptr) return nullptr;
    EXPECT_TRUE(request->Send("Content-Length:0\r\n", nullptr, 0, &error)) << error;
    EXPECT_GT(g_reports.load(), 0);
    return g_last_context.load();
  }

  TFaultServer server_;
  std::unique_ptr<TTransportSession> session_;
};

TEST_F(HttpTransportTest, ReportsCarryTheRequestsContextOrElseTheConnections) {
  int connection_tag = 0;
  int request_tag = 0;
  EXPECT_EQ(ContextOfReports(&connection_tag, &request_tag), &request_tag);
  EXPECT_EQ(ContextOfReports(&connection_tag, nullptr), &connection_tag);
  EXPECT_EQ(ContextOfReports(nullptr, nullptr), nullptr);
}

std::atomic<int> g_closed_reports{0};

void CountClosed(void*, int32_t status) {
  if (status == kHttpStatusConnectionClosed) g_closed_reports.fetch_add(1);
}

// The whole answer body of one request, read the way the response reader
// reads it, with the number of closing reports it brought.
int ClosedReportsOfAnswer(TTransportSession& session, int port, std::string& body) {
  g_closed_reports.store(0);
  std::string error;
  auto connection = session.Connect("127.0.0.1", static_cast<uint16_t>(port), nullptr, &error);
  EXPECT_NE(connection, nullptr) << error;
  if (connection == nullptr) return -1;
  auto request = connection->OpenRequest("POST", "A001", {}, nullptr, &error);
  EXPECT_NE(request, nullptr) << error;
  if (request == nullptr) return -1;
  EXPECT_TRUE(request->Send("Content-Length:0\r\n", nullptr, 0, &error)) << error;
  // Reads until five reads in a row bring nothing (each waits a little).
  for (int empty = 0; empty < 5;) {
    char buffer[64];
    uint32_t got = 0;
    if (!request->Read(buffer, sizeof(buffer), got, &error)) break;
    body.append(buffer, got);
    empty = got == 0 ? empty + 1 : 0;
  }
  return g_closed_reports.load();
}

// The end of an answer on a connection kept alive is given by its HTTP
// framing and is no closing of the connection; the end of an answer whose
// connection closes is.
TEST_F(HttpTransportTest, ClosingIsReportedOnlyWhenTheConnectionCloses) {
  session_->SetStatusCallback(&CountClosed);
  struct TCase {
    const char* name;
    std::string answer;
    bool closed;
  };
  // The server holds each connection open after the answer unless the
  // answer runs up to the close.
  const TCase cases[] = {
      {"kept alive", TFaultServer::KeptAliveHttpAnswer("kept answer"), false},
      {"Connection: close", TFaultServer::HttpAnswer("kept answer"), true},
      {"up to the close", "HTTP/1.1 200 OK\r\n\r\nkept answer", true},
  };
  for (const TCase& c : cases) {
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    TFaultScript script = {TFaultServer::Send(c.answer)};
    if (c.answer.find("Content-Length") != std::string::npos) {
      script.push_back(TFaultServer::Pause(60000));
    }
    server.AddScript(script);
    std::string body;
    EXPECT_EQ(ClosedReportsOfAnswer(*session_, server.Port(), body) > 0, c.closed) << c.name;
    EXPECT_EQ(body, "kept answer") << c.name;
  }
}

TEST(AnswerKeepsConnectionTest, FramedAnswersOfPersistentConnections) {
  const struct {
    const char* head;
    bool keeps;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true},
      {"HTTP/1.1 500 Internal Server Error\r\ncontent-length:0\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n", true},
      {"HTTP/1.1 204 No Content\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: upgrade, CLOSE\r\nContent-Length: 5\r\n", false},
      {"HTTP/1.1 200 OK\r\n", false},  // the body runs up to the close
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", false},
      {"", false},
      {"garbage\r\nContent-Length: 5\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerKeepsConnection(c.head), c.keeps) << c.head;
}

// The transport keeps the answer bytes the reader has not taken yet in
// memory. It pulls from the socket only while they are fewer than its
// receive cap (1 MiB; in fact only once the reader has taken them all), and
// one pull brings at most about 1.6 MiB (libcurl reads up to a hundred
// 16 KiB buffers per call). So a reader that falls behind a fast server
// leaves the rest of the answer waiting in the socket buffers and the
// server, and the memory held stays below the cap plus one pull (3 MiB
// here), however large the answer. Here the server writes a 16 MiB answer
// at once and the reader takes 4 KiB at a time, pausing now and then so
// that the socket buffers fill.
TEST(HttpTransportReceiveTest, SlowReaderBoundsTheBytesHeldInMemory) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kAnswerSize = 16 * kMiB;
  constexpr size_t kMostHeld = 3 * kMiB;
  std::string body(kAnswerSize, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer(body))});
  std::unique_ptr<TTransportSession> session =
      OpenHttpSession("agent", THttpAccess::Direct, nullptr);
  ASSERT_NE(session, nullptr);
  std::string error;
  std::unique_ptr<TTransportConnection> connection =
      session->Connect("127.0.0.1", static_cast<uint16_t>(server.Port()), nullptr, &error);
  ASSERT_NE(connection, nullptr) << error;
  std::unique_ptr<TTransportRequest> request =
      connection->OpenRequest("POST", "A001", {}, nullptr, &error);
  ASSERT_NE(request, nullptr) << error;
  ASSERT_TRUE(request->Send("Content-Length:0\r\n", nullptr, 0, &error)) << error;

  std::string received;
  uint32_t most_held = 0;
  std::vector<char> buffer(4096);
  for (int idle_rounds = 0; received.size() < body.size() && idle_rounds < 500;) {
    uint32_t held = 0;
    ASSERT_TRUE(request->QueryDataAvailable(held, &error)) << error;
    most_held = std::max(most_held, held);
    if (held == 0) {
      ++idle_rounds;
      continue;
    }
    idle_rounds = 0;
    uint32_t got = 0;
    ASSERT_TRUE(request->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got, &error))
        << error;
    received.append(buffer.data(), got);
    // Let the server fill the socket buffers while the reader is busy.
    if (received.size() % (256 * 1024) < buffer.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
  EXPECT_LE(most_held, kMostHeld);
  EXPECT_GT(most_held, 0u);
}

// Both transports cut the body to this length; a value that does not fit,
// or two lines that disagree, must leave the body whole rather than cut it
// to a wrapped number.
TEST(HeaderBlockContentLengthTest, ReadsTheAnnouncedLengthOrNone) {
  const struct {
    const char* block;
    int64_t want;
  } cases[] = {
      {"Content-Length:12\r\n", 12},
      {"A: b\r\ncontent-LENGTH: \t7 \r\nC: d\r\n", 7},
      {"Content-Length:0", 0},
      {"Content-Length:9223372036854775807\r\n", INT64_MAX},
      {"", -1},
      {"A: b\r\n", -1},
      {"Content-Length:\r\n", -1},
      {"Content-Length: 1 2\r\n", -1},
      {"Content-Length:-3\r\n", -1},
      {"Content-Length:3x\r\n", -1},
      {"Content-Length:9223372036854775808\r\n", -1},
      {"Content-Length:18446744073709551618\r\n", -1},  // 2^64 + 2
      {"Content-Length:5\r\nContent-Length:5\r\n", 5},
      {"Content-Length:5\r\nContent-Length:6\r\n", -1},
      {"X-Content-Length:5\r\n", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderBlockContentLength(c.block), c.want) << c.block;
}

}  // namespace
