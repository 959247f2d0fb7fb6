// A server call made in a transfer loop: the same request on the wire as
// PostServerRequest, and the outcome of an attempt with the reader's texts.
#include "net/server_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fault_server.h"
#include "net/post_server_request.h"
#include "pack/text_encodings.h"

namespace {

// The same parameter list goes to both PostServerRequest and ServerCallRequest, so the first test
// can compare the two recorded requests byte for byte.
const std::vector<std::u16string> kParams = {u"LOGINKEY:key", u"_FILENAME:a.exe", u"_BE:0",
                                             u"_LEN:100"};

// Runs one request through a transfer set; the answer's outcome.
struct TOneCall final : public TTransferHandler {
  // The answer takes the caller's limits. Head, Data and End are fed from the three transfer
  // callbacks, and End alone decides ok, the payload and the error text.
  explicit TOneCall(const TAnswerLimits& limits) : answer(limits) {}
  void OnHead(uint64_t, int status, const std::string&) override { answer.Head(status); }
  bool OnData(uint64_t, std::string_view bytes) override {
    // Every chunk is accepted here; the limit case is reported through answer.End rather than by
    // refusing data.
    answer.Data(bytes);
    return true;
  }
  void OnEnd(uint64_t, TTransferEnd kind, const std::string& text) override {
    // ended is what CallThroughSet's poll loop waits on; ok, response and error are filled by the
    // same call.
    ended = true;
    ok = answer.End(kind, text, response, error);
  }
  TServerCallAnswer answer;
  bool ended = false;
  bool ok = false;
  TMemoryStream response;
  std::u16string error;
};

// The handler lives in a unique_ptr, so the address given to Add stays the same after the holder
// is returned. Callers read ended, ok, response and error from it once polling stops.
std::unique_ptr<TOneCall> CallThroughSet(int port, const TAnswerLimits& limits = {}) {
  TLinkContext context;
  context.Access = THttpAccess::Direct;
  std::string error;
  auto set = OpenTransferSet(TransferSetOptionsFor(context, 2), &error);
  auto holder = std::make_unique<TOneCall>(limits);
  TOneCall& call = *holder;
  // When the set cannot open, the untouched handler comes back with ended and ok both false, so
  // the callers' assertions fail instead of waiting.
  if (set == nullptr) return holder;
  set->Add(ServerCallRequest(u"/Link/Call", u"GET_SERVER_FILE_STREAM", u"127.0.0.1", port, kParams),
           &call, &error);
  // A 20 s deadline bounds the loop: a call that never ends leaves ended false rather than
  // blocking the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!call.ended && std::chrono::steady_clock::now() < give_up) set->Poll(50);
  return holder;
}

TEST(ServerCallTest, SameRequestOnTheWireAsPostServerRequest) {
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  // One script answers with an ok body holding "x"; both requests below reach this server.
  server.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("x")))});
  TMemoryStream body, response;
  std::u16string error;
  ASSERT_TRUE(PostServerRequest(u"/Link/Call", u"GET_SERVER_FILE_STREAM", u"127.0.0.1",
                                server.Port(), kParams, body, response, error, 0, 1))
      << WideToUtf8(error);
  // The second call goes through the transfer set; Requests() keeps arrival order, so seen[0] is
  // PostServerRequest's request and seen[1] is the set's.
  const auto holder = CallThroughSet(server.Port());
  const TOneCall& call = *holder;
  ASSERT_TRUE(call.ok) << WideToUtf8(call.error);
  EXPECT_EQ(call.response.Bytes(), "x");
  const std::vector<TRecordedRequest> seen = server.Requests();
  // Exactly two recorded requests: neither path sent a second attempt.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].head, seen[0].head);
  EXPECT_EQ(seen[1].body, seen[0].body);
}

TEST(ServerCallTest, OutcomesOfAnAttempt) {
  // framed is reused by the two cut cases, which keep all but its last 3 bytes, or only its first
  // 2.
  const std::string framed = TFaultServer::OkAnswerBody("payload");
  struct TCase {
    const char* name;
    TFaultScript script;
    bool ok;
    std::string payload;
    std::u16string error_start;
  };
  // Each case gives a fresh server its script. An empty script is the "no answer" case. "beyond
  // the limit" sends 1 MiB of packed zeros against the MaxPayload of 1000 set below.
  const std::vector<TCase> cases = {
      {"kept alive",
       {TFaultServer::Send(TFaultServer::KeptAliveHttpAnswer(framed))},
       true,
       "payload",
       u""},
      // No length announced: the answer is what came before its end, also
      // when its end is the HTTP framing's on a kept connection.
      {"no length, kept alive",
       {TFaultServer::Send(TFaultServer::KeptAliveHttpAnswer(std::string(4, '\0') + "KVSTART" +
                                                             TFaultServer::Packed("payload")))},
       true,
       "payload",
       u""},
      {"prefix before the marker, no length",
       {TFaultServer::Send(TFaultServer::KeptAliveHttpAnswer(
           std::string(4, '\0') + "note" + "KVSTART" + TFaultServer::Packed("payload")))},
       true,
       "payload",
       u""},
      {"server error text",
       {TFaultServer::Send(TFaultServer::HttpAnswer(TFaultServer::ErrorAnswerBody("gone")))},
       false,
       "",
       u"gone"},
      {"cut in the payload",
       {TFaultServer::Send("HTTP/1.1 200 OK\r\n\r\n" + framed.substr(0, framed.size() - 3))},
       false,
       "",
       u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0：回應不完整"},
      {"cut in the length",
       {TFaultServer::Send("HTTP/1.1 200 OK\r\n\r\n" + framed.substr(0, 2))},
       false,
       "",
       u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
       u"lpdwNumberOfBytesRead=0：回應在長度欄位收到 2/4 位元組時結束"},
      {"no answer",
       {},
       false,
       "",
       u"連線主機失敗E021：HttpSendRequest Connection fail:connection closed without an answer"},
      {"beyond the limit",
       {TFaultServer::Send(TFaultServer::HttpAnswer(
           TFaultServer::Framed("KVSTART" + TFaultServer::PackedZeros(1 << 20))))},
       false,
       "",
       u"Decompression error: output exceeds 1000 bytes"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript(test.script);
    // Every case runs with MaxPayload 1000; only the "beyond the limit" case unpacks to more than
    // that.
    const auto holder = CallThroughSet(server.Port(), TAnswerLimits{.MaxPayload = 1000});
    const TOneCall& call = *holder;
    EXPECT_TRUE(call.ended);
    EXPECT_EQ(call.ok, test.ok) << WideToUtf8(call.error);
    EXPECT_EQ(call.response.Bytes(), test.payload);
    // Only the start of the error is compared. For an empty error_start the substring is empty
    // too, so a case expecting success does not check the text.
    EXPECT_EQ(call.error.substr(0, test.error_start.size()), test.error_start)
        << WideToUtf8(call.error);
  }
}

}  // namespace
