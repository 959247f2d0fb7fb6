// The link over WinINet: what goes on the wire for a server call, the
// transport's error texts, and calls to the reference server that the test
// stage starts on 127.0.0.1 (its port in CORVANE_SERVER_PORT).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fault_server.h"
#include "launcher/start_sequence.h"
#include "net/link_settings.h"
#include "net/post_server_request.h"
#include "net/request_envelope.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"
#include "platform/http_transport.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "sync/download_server_file.h"
#include "transport_texts.h"

namespace {

// WinINet writes each field of the block as "Name: value": the line the
// block holds with one blank after the first colon.
std::string AsWinInetWrites(const std::string& line) {
  const size_t colon = line.find(':');
  return line.substr(0, colon + 1) + " " + line.substr(colon + 1);
}

std::string FieldLine(const std::string& name, const std::string& value) {
  std::string line = HeaderFieldLine(name, value);
  return AsWinInetWrites(line.substr(0, line.size() - 2));
}

TEST(WinInetWire, EnvelopeFieldsInOrderWithTheStandardHeaderLines) {
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.AddScript(
      {TFaultServer::Send(TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("RESULTOK")))});
  TMemoryStream body(std::string("caller body"));
  TMemoryStream response;
  std::u16string error;
  ASSERT_TRUE(PostServerRequest(u"A001", u"TEST_CMD", u"127.0.0.1", server.Port(),
                                {u"LOGINKEY:pelkwarn", u"_NAME:資料"}, body, response, error, 0, 1))
      << WideToUtf8(error);
  EXPECT_EQ(response.Bytes(), "RESULTOK");

  const std::vector<TRecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const TRecordedRequest& request = requests[0];
  EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "POST /A001 HTTP/1.1");
  const std::vector<std::string> expected = {
      FieldLine("KV_OTHER_HEAD_KV", "T"),
      FieldLine("LOGINKEY", "pelkwarn"),
      "Content-Length: " + std::to_string(request.body.size()),
      FieldLine("CORVANELINKPOSTTYPE", "KVPOST"),
      FieldLine("CORVNAECOMMAND", "TEST_CMD"),
      FieldLine("_IF_RETURN_SEND_HEAD", "T"),
  };
  const std::vector<std::string> lines = request.HeaderLines();
  // The block's lines in one run, in their order, each once.
  auto first = std::find(lines.begin(), lines.end(), expected[0]);
  ASSERT_NE(first, lines.end()) << request.head;
  ASSERT_LE(expected.size(), static_cast<size_t>(lines.end() - first));
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())),
            expected)
      << request.head;
  bool user_agent = false;
  bool accept = false;
  int lengths = 0;
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("Expect", 0), 0u) << line;
    EXPECT_NE(line.rfind("Content-Type", 0), 0u) << line;
    user_agent |= line == "User-Agent: " + std::string(UserAgent);
    accept |= line == "Accept: " + std::string(AcceptTypes);
    lengths += line.rfind("Content-Length", 0) == 0;
  }
  EXPECT_TRUE(user_agent) << request.head;
  EXPECT_TRUE(accept) << request.head;
  EXPECT_EQ(lengths, 1) << request.head;
  server.Stop();
}

TEST(WinInetWire, SendToAPortNobodyListensOnFailsWithTheSystemText) {
  // Nothing listens on a port that was free a moment ago: the send fails
  // with the system's text after E020's prefix.
  const int port = FreeLoopbackPort();
  TMemoryStream body, response;
  std::u16string error;
  EXPECT_FALSE(PostServerRequest(u"A001", u"TEST_SERVER_ALIVE", u"127.0.0.1", port,
                                 {u"LOGINKEY:pelkwarn"}, body, response, error, 5, 1));
  EXPECT_EQ(error.rfind(u"連線主機失敗E020：HttpSendRequest Connection fail:", 0), 0u)
      << WideToUtf8(error);
}

std::atomic<bool> g_cancelled{false};
bool Cancelled() { return g_cancelled.load(); }

// A POST request for "A001" on a direct session of its own, connected to
// 127.0.0.1:port; the session asks cancel_check, when given, from the start.
struct TOpenedRequest {
  std::unique_ptr<TTransportSession> session;
  std::unique_ptr<TTransportConnection> connection;
  std::unique_ptr<TTransportRequest> request;
};

bool OpenPostRequest(int port, TOpenedRequest& opened, std::string& error,
                     THttpCancelCheck cancel_check = nullptr) {
  opened.session = OpenHttpSession("agent", THttpAccess::Direct, nullptr);
  if (!opened.session) {
    error = "no session";
    return false;
  }
  if (cancel_check) opened.session->SetCancelCheck(cancel_check);
  opened.connection =
      opened.session->Connect("127.0.0.1", static_cast<uint16_t>(port), nullptr, &error);
  if (!opened.connection) return false;
  opened.request = opened.connection->OpenRequest("POST", "A001", {}, nullptr, &error);
  return opened.request != nullptr;
}

TEST(WinInetTransport, CancelClosesTheRequestAndLaterCallsFailAtOnce) {
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.AddScript({TFaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"),
                    TFaultServer::Pause(20000)});
  g_cancelled.store(false);
  TOpenedRequest opened;
  std::string error;
  ASSERT_TRUE(OpenPostRequest(server.Port(), opened, error, &Cancelled)) << error;
  TTransportRequest* request = opened.request.get();
  ASSERT_TRUE(request->Send("Content-Length:0\r\n", nullptr, 0, &error)) << error;
  char buffer[3];
  uint32_t got = 0;
  ASSERT_TRUE(request->Read(buffer, sizeof(buffer), got, &error)) << error;
  EXPECT_EQ(std::string(buffer, got), "abc");

  // The request's watch looks every 50 ms; after that the rest of the answer
  // (97 bytes the server never sends) is not waited for.
  g_cancelled.store(true);
  Sleep(300);
  const DWORD start = GetTickCount();
  EXPECT_FALSE(request->Read(buffer, sizeof(buffer), got, &error));
  EXPECT_EQ(error, WinInetMessage(ERROR_INTERNET_OPERATION_CANCELLED));
  uint32_t available = 1;
  EXPECT_FALSE(request->QueryDataAvailable(available, &error));
  EXPECT_EQ(available, 0u);
  EXPECT_LT(GetTickCount() - start, 5000u);  // not the server's 20 s
  opened.session->SetCancelCheck(nullptr);
  g_cancelled.store(false);
  server.Stop();
}

// The body WinINet sends: cut to the block's Content-Length, and nothing
// (not a length of 2^32 - 1 bytes at a null address) for a negative size.
TEST(WinInetTransport, SendsTheBodyCutToTheAnnouncedLength) {
  const struct {
    const char* what;
    std::string header_block;
    const char* body;
    int64_t body_size;
    std::string want;
  } cases[] = {
      {"the whole body", "Content-Length:6\r\n", "abcdef", 6, "abcdef"},
      {"cut to the announced length", "Content-Length:3\r\n", "abcdef", 6, "abc"},
      {"a negative size", "Content-Length:0\r\n", "abcdef", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer("answer"))});
    TOpenedRequest opened;
    std::string error;
    ASSERT_TRUE(OpenPostRequest(server.Port(), opened, error)) << error;
    EXPECT_TRUE(opened.request->Send(c.header_block, c.body, c.body_size, &error)) << error;
    opened.request.reset();
    server.Stop();
    const std::vector<TRecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.want);
  }
}

// The reference server's port, or 0 when the test stage did not start one.
int ReferenceServerPort() {
  const char* text = std::getenv("CORVANE_SERVER_PORT");
  return text ? std::atoi(text) : 0;
}

TEST(WinInetReferenceServer, AliveCheckAndBrowserDownload) {
  const int port = ReferenceServerPort();
  if (port == 0) GTEST_SKIP() << "CORVANE_SERVER_PORT is not set";
  std::u16string message;
  EXPECT_TRUE(CheckServerAlive(u"127.0.0.1", port, message)) << WideToUtf8(message);

  // The test stage publishes nimbara-demo.exe of this folder as Nimbara.exe.
  TTempDir dir;
  const std::u16string target = dir.WFile("Nimbara.exe");
  std::u16string error;
  TRecordingProgressBar bar;
  ASSERT_TRUE(
      DownloadServerFile(u"pelkwarn", u"127.0.0.1", port, kBrowserServerFileName, target, error,
                         {.ProgressBar = &bar, .PieceSize = 64 * 1024, .KeepResponsive = false}))
      << WideToUtf8(error);
  std::string self = WideToUtf8(SelfExecutablePath());
  self = self.substr(0, self.find_last_of("\\/") + 1) + "nimbara-demo.exe";
  EXPECT_EQ(ReadFileBytes(dir.File("Nimbara.exe")), ReadFileBytes(self));
  EXPECT_GT(bar.maximum(), 0);
}

}  // namespace
