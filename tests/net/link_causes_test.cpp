// Every failure of a server call names its cause after the link's own text:
// a host name that does not resolve, a refused connection, no answer within
// the time limit (with the limit), a broken HTTP answer, a broken frame.
// Each case is one command call, as the launcher makes it, against the fault
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/launch_params.h"
#include "fault_server.h"
#include "net/command_calls.h"
#include "net/link_settings.h"
#include "pack/text_encodings.h"
#include "support/test_support.h"

namespace {

const std::u16string kSendFailed = u"連線主機失敗E020：HttpSendRequest Connection fail:";

struct TCauseCase {
  const char* name;
  TFaultScript script;
  std::u16string host;  // empty: 127.0.0.1
  bool closed_port;     // a port nobody listens on
  // The whole text, "{where}" standing for host:port; a text ending in "*"
  // is a prefix (what follows is libcurl's wording).
  std::u16string expected;
};

class LinkCausesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyType = 1;
    ReceiveTimeout = DataReceiveTimeout = 300;
  }
  void TearDown() override {
    ProxyType = 0;
    ReceiveTimeout = DataReceiveTimeout = 180000;
  }
};

TEST_F(LinkCausesTest, EveryFailureNamesItsCause) {
  // A label longer than 63 bytes cannot be put into a name query, so the
  // resolver fails without sending anything off this machine.
  const std::u16string unresolvable = std::u16string(64, u'x') + u".example";
  const TCauseCase cases[] = {
      {"host name that does not resolve",
       {},
       unresolvable,
       false,
       kSendFailed + u"host name does not resolve: " + unresolvable},
      {"connection refused", {}, u"", true, kSendFailed + u"Connection refused ({where})"},
      {"accepted, never answered",
       {TFaultServer::Pause(20000)},
       u"",
       false,
       kSendFailed + u"no answer within 300 ms ({where})"},
      {"no HTTP answer",
       {TFaultServer::Send("KVSTART and no status line\r\n\r\n")},
       u"",
       false,
       kSendFailed + u"broken HTTP answer: *"},
      {"frame shorter than announced",
       {TFaultServer::Send(TFaultServer::HttpAnswer(std::string("\x20\0\0\0KVST", 8)))},
       u"",
       false,
       u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0："
       u"回應不完整：宣告 32 位元組，收到 0，另有 4 位元組不含 KVSTART 標記"},
      {"host name that cannot be used",
       {},
       u"bad host",
       false,
       u"連線主機失敗E008：InternetConnect Connection fail："
       u"The host name cannot be used: \"bad host\""},
  };
  for (const TCauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript(c.script);
    const int port = c.closed_port ? FreeLoopbackPort() : server.Port();
    const std::u16string host = c.host.empty() ? u"127.0.0.1" : c.host;
    std::u16string text;
    std::u16string error;
    EXPECT_FALSE(CallCommandText(u"A001", u"TEST_SERVER_ALIVE", host, port, {u"LOGINKEY:pelkwarn"},
                                 text, error, /*TimeLimit=*/0,
                                 /*MaxAttempts=*/1));
    std::u16string expected = c.expected;
    const size_t at = expected.find(u"{where}");
    if (at != std::u16string::npos) {
      expected.replace(at, 7, host + u":" + AsciiToWide(std::to_string(port)));
    }
    if (expected.back() == u'*') {
      expected.pop_back();
      EXPECT_EQ(error.substr(0, expected.size()), expected) << WideToUtf8(error);
    } else {
      EXPECT_EQ(error, expected) << WideToUtf8(error);
    }
  }
}

// A server that trickles its answer, one byte every 20 ms, against a floor
// of 1024 bytes/s over 500 ms: the attempt fails with the floor as its
// cause, in the answer's body and in its header (with the libcurl
// transport, which times the header too).
TEST_F(LinkCausesTest, TricklingAnswerFailsBelowTheRateFloor) {
  // A header line counts as activity once it is whole: the inactivity
  // limit stays out of the way.
  ReceiveTimeout = DataReceiveTimeout = 180000;
  MinAnswerRateWindow = 500;
  const std::string body = TFaultServer::OkAnswerBody(std::string(4000, 'x'));
  const std::string answer = TFaultServer::HttpAnswer(body);
  const std::string head = answer.substr(0, answer.size() - body.size());
  struct TCase {
    const char* name;
    TFaultScript script;
    std::u16string starts;
  };
  std::vector<TCase> cases = {
      {"in the body",
       {TFaultServer::Send(head + body.substr(0, 4)), TFaultServer::Trickle(body.substr(4), 20)},
       u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0："},
  };
#ifndef _WIN32
  // The answer has begun with its first header line: the reader judges it.
  cases.push_back({"in the header",
                   {TFaultServer::Trickle(answer, 20)},
                   u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
                   u"lpdwNumberOfBytesRead=0：回應在長度欄位收到 0/4 位元組時結束"});
#endif
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript(c.script);
    std::u16string text;
    std::u16string error;
    EXPECT_FALSE(CallCommandText(u"A001", u"TEST_SERVER_ALIVE", u"127.0.0.1", server.Port(),
                                 {u"LOGINKEY:pelkwarn"}, text, error, /*TimeLimit=*/0,
                                 /*MaxAttempts=*/1));
    EXPECT_EQ(error.substr(0, c.starts.size()), c.starts) << WideToUtf8(error);
    EXPECT_NE(error.find(u"answer below 1024 bytes/s for 500 ms: "), std::u16string::npos)
        << WideToUtf8(error);
    EXPECT_NE(error.find(u" bytes (127.0.0.1:" + AsciiToWide(std::to_string(server.Port())) + u")"),
              std::u16string::npos)
        << WideToUtf8(error);
  }
  MinAnswerRateWindow = 60000;
}

}  // namespace
