// Cancelling a server call (TLinkCancelScope) in each state it can wait in:
// the call ends with the cancellation text, makes no further attempt, and
// returns soon after the token is cancelled (figures printed, bounded only
// loosely: without the check the call would wait for minutes).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "app/launch_params.h"
#include "fault_server.h"
#include "net/command_calls.h"
#include "net/link_settings.h"
#include "net/post_server_request.h"
#include "pack/progress.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kCancelAfter = milliseconds(300);
// Far below every time-out the call would otherwise wait for (180 s).
constexpr auto kLooseBound = milliseconds(5000);

std::string RandomBytes(size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

struct TCancelCase {
  const char* name;
  TFaultScript script;
  bool read_requests;
  std::u16string command;
  std::string body;
};

TEST(LinkCancelTest, CancelStopsTheCallInEveryWait) {
  ProxyType = 1;
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const TCancelCase cases[] = {
      {"accepted, never answered", {TFaultServer::Pause(60000)}, true, u"TEST_SERVER_ALIVE", ""},
      {"header, then silence",
       {TFaultServer::Send(header), TFaultServer::Pause(60000)},
       true,
       u"TEST_SERVER_ALIVE",
       ""},
      {"length and part of the marker, then silence",
       {TFaultServer::Send(header + std::string("\x40\0\0\0KVST", 8)), TFaultServer::Pause(60000)},
       true,
       u"TEST_SERVER_ALIVE",
       ""},
      // "SRC30F" is never divided: 16 MiB nobody reads keep the send waiting.
      {"request body never read",
       {TFaultServer::Pause(60000)},
       false,
       u"SRC30F",
       RandomBytes(16 << 20)},
  };
  for (const TCancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript(c.script);
    server.SetReadRequests(c.read_requests);

    TCancelToken token;
    const TLinkCancelScope scope(token);
    steady_clock::time_point cancelled_at;
    // Cancelled once the call waits on its connection (packing a large body
    // before that is not interrupted).
    std::thread canceller([&] {
      // Packing 16 MiB on a busy machine may take seconds.
      const auto give_up = steady_clock::now() + std::chrono::seconds(60);
      while (server.Connections() == 0 && steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      std::this_thread::sleep_for(kCancelAfter);
      cancelled_at = steady_clock::now();
      token.Cancel();
    });
    TMemoryStream body(c.body);
    TMemoryStream response(std::string("untouched"));
    std::u16string error;
    const bool ok = PostServerRequest(u"A001", c.command, u"127.0.0.1", server.Port(),
                                      {u"LOGINKEY:pelkwarn"}, body, response, error,
                                      /*CallerTimeLimit=*/0, /*MaxAttempts=*/3);
    const auto returned_at = steady_clock::now();
    canceller.join();

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, kLinkCancelledText) << WideToUtf8(error);
    EXPECT_EQ(response.Bytes(), "untouched");
    EXPECT_EQ(server.Connections(), 1);  // no repeat after the cancellation
    const auto after_cancel = std::chrono::duration_cast<milliseconds>(returned_at - cancelled_at);
    EXPECT_LT(after_cancel, kLooseBound);
    std::cout << "[ figures  ] " << c.name << ": returned " << after_cancel.count()
              << " ms after the cancellation\n";
  }
  ProxyType = 0;
}

TEST(LinkCancelTest, CancelledTokenMakesNoConnectionAndScopesNest) {
  ProxyType = 1;
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.AddScript(
      {TFaultServer::Send(TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("RESULTOK")))});
  TCancelToken outer;
  const TLinkCancelScope outer_scope(outer);
  outer.Cancel();
  std::u16string text;
  std::u16string error;
  {
    // An inner scope with a live token takes over: the call goes through.
    TCancelToken inner;
    const TLinkCancelScope inner_scope(inner);
    EXPECT_FALSE(LinkCancelled());
    EXPECT_TRUE(CallCommandText(u"A001", u"TEST_SERVER_ALIVE", u"127.0.0.1", server.Port(),
                                {u"LOGINKEY:pelkwarn"}, text, error, /*TimeLimit=*/3,
                                /*MaxAttempts=*/0))
        << WideToUtf8(error);
    EXPECT_EQ(text, u"RESULTOK");
  }
  EXPECT_TRUE(LinkCancelled());
  EXPECT_FALSE(CallCommandText(u"A001", u"TEST_SERVER_ALIVE", u"127.0.0.1", server.Port(),
                               {u"LOGINKEY:pelkwarn"}, text, error, /*TimeLimit=*/3,
                               /*MaxAttempts=*/3));
  EXPECT_EQ(error, kLinkCancelledText);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(server.Connections(), 1);  // only the call made under the live token
  ProxyType = 0;
}

}  // namespace
