// The libcurl transport on its own, against the fault server: what the status
// reports carry; and the header block's body length, which both transports use.
#include "platform/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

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
