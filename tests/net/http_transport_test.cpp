// The libcurl transport on its own, against the fault server: what the status
// reports carry.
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

}  // namespace
