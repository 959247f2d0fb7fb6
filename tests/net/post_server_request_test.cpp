// PostServerRequest against the fault server: the request on the wire, every
// failure path with its exact text and number of attempts.
#include "net/post_server_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/launch_params.h"
#include "fault_server.h"
#include "net/command_calls.h"
#include "net/link_settings.h"
#include "pack/compression.h"
#include "pack/my_streams.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"
#include "support/test_support.h"
#include "transport_texts.h"

namespace {

// Two prefixes for the same failure: the cases below expect E021 when the request went out with an
// empty body and E020 when it carried one (for example a container made from parameters).
const std::u16string kSendFailedNoBody = u"連線主機失敗E021：HttpSendRequest Connection fail:";
const std::u16string kSendFailedWithBody = u"連線主機失敗E020：HttpSendRequest Connection fail:";

// UTF-8 copy of a UTF-16 text, so that gtest failure messages print the Chinese error texts
// readably.
std::string Narrow(const std::u16string& text) { return WideToUtf8(text); }

// The transport's cause of each failure the tests below provoke, as this
// platform's transport words it ("{where}" is the server, 127.0.0.1:port).
#ifdef _WIN32
const std::u16string kRefused = ByteTextToWide(WinInetMessage(ERROR_INTERNET_CANNOT_CONNECT));
// On Windows every expected cause is WinINet's own message for the error code, turned into UTF-16.
const std::u16string kTimedOut = ByteTextToWide(WinInetMessage(ERROR_INTERNET_TIMEOUT));
// WinINet gives a send that is never taken and an answer that stalls the same time-out code, so
// both expectations share one text.
const std::u16string kNotTakenIn300Ms = kTimedOut;
const std::u16string kStalledFor300Ms = kTimedOut;
#else
const std::u16string kRefused = u"Connection refused ({where})";
const std::u16string kNotTakenIn300Ms = u"request not taken by the server within 300 ms ({where})";
const std::u16string kStalledFor300Ms = u"answer stalled: nothing received for 300 ms ({where})";
#endif

// A header line as the link writes a field: "_", encoded name, ":_", encoded value, "_". Both
// parts go through EncodeHeaderField, so the expectations follow whatever that encoding does.
std::string FieldLine(const std::string& name, const std::string& value) {
  return "_" + EncodeHeaderField(name) + ":_" + EncodeHeaderField(value) + "_";
}

// Runs UnpackStream over an in-memory copy and returns everything it wrote, to compare packed
// entries with their plain bytes.
std::string Unpacked(const std::string& packed) {
  TMemoryStream source(packed);
  TMemoryStream dest;
  UnpackStream(source, dest);
  return dest.Bytes();
}

// Little-endian 32-bit value at offset at. The loop visits i = 3, 2, 1, 0, shifting the higher
// bytes left first; bytes 05 00 00 00 give 5. bytes.at throws std::out_of_range on a short input,
// so a truncated body fails the test instead of reading past the end.
uint32_t Le32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 4; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes.at(at + i));
  return value;
}

// The entries of a written-out container, in order.
std::vector<std::pair<std::string, std::string>> ContainerEntries(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t at = 0;
  // Layout: an entry count, then for each entry a name length, the name, a data length and the
  // data, every length a 4-byte little-endian number.
  const uint32_t count = Le32At(bytes, at);
  at += 4;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t name_length = Le32At(bytes, at);
    std::string name = bytes.substr(at + 4, name_length);
    at += 4 + name_length;
    const uint32_t data_length = Le32At(bytes, at);
    entries.emplace_back(name, bytes.substr(at + 4, data_length));
    at += 4 + data_length;
  }
  // Every byte must belong to an entry; leftovers mean the count or a length is off.
  EXPECT_EQ(at, bytes.size()) << "bytes after the last entry";
  return entries;
}

std::vector<std::string> StringList(const std::string& bytes) {
  std::vector<std::string> list;
  // A 27-byte text tag, the string count at offset 27, the first string at 31 (27 + 4), each
  // string preceded by its 4-byte length.
  EXPECT_EQ(bytes.substr(0, 27), "*VextTStringsToTStream 1.0*");
  const uint32_t count = Le32At(bytes, 27);
  size_t at = 31;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = Le32At(bytes, at);
    list.push_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  EXPECT_EQ(at, bytes.size());
  return list;
}

// The header lines of a request that the link itself chose (the ones that
// start with "_" or are the Content-Length line), in order.
std::vector<std::string> EnvelopeLines(const TRecordedRequest& request) {
  std::vector<std::string> lines;
  for (const std::string& line : request.HeaderLines()) {
    // rfind(prefix, 0) == 0 is a starts-with test; it also leaves out the User-Agent, Accept and
    // other lines libcurl or WinINet add.
    if (!line.empty() && (line[0] == '_' || line.rfind("Content-Length", 0) == 0)) {
      lines.push_back(line);
    }
  }
  return lines;
}

// expected with "{where}" replaced by the server's address, 127.0.0.1:port.
std::u16string WithWhere(std::u16string expected, int port) {
  // Only the first "{where}" is replaced; 7 is its length.
  const std::u16string where = u"127.0.0.1:" + AsciiToWide(std::to_string(port));
  const size_t at = expected.find(u"{where}");
  if (at != std::u16string::npos) expected.replace(at, 7, where);
  return expected;
}

// The link reads process-wide settings, so each test sets them in SetUp and TearDown puts back the
// values the other tests expect. Tests that lower a time-out to 300 ms rely on TearDown to restore
// 180000.
class PostServerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyType = 1;
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    // Stop joins the server's threads, so no script is still playing when the settings change
    // back.
    server_.Stop();
    ProxyType = 0;
    ReceiveTimeout = DataReceiveTimeout = SendTimeout = DataSendTimeout = 180000;
  }

  bool Post(const std::u16string& command, const std::vector<std::u16string>& params,
            const std::string& body, int32_t time_limit, int32_t attempts) {
    return PostTo(server_.Port(), command, params, body, time_limit, attempts);
  }
  // Clears the response and error first, so each check sees only this call, and keeps its duration
  // in elapsed_ms_.
  bool PostTo(int port, const std::u16string& command, const std::vector<std::u16string>& params,
              const std::string& body, int32_t time_limit, int32_t attempts) {
    TMemoryStream body_stream(body);
    response_.Clear();
    error_.clear();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = PostServerRequest(u"A001", command, u"127.0.0.1", port, params, body_stream,
                                      response_, error_, time_limit, attempts);
    elapsed_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    return ok;
  }

  TFaultServer server_;
  TMemoryStream response_;
  std::u16string error_;
  int64_t elapsed_ms_ = 0;
};

TEST_F(PostServerRequestTest, RequestOnTheWire) {
  server_.AddScript(
      {TFaultServer::Send(TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("RESULTOK")))});
  // Only entries named exactly LOGINKEY become header fields, kept in order. Everything else goes
  // into the OTHERHEAD list with its first colon turned into "=": "_TWO:a:b" gives "_TWO=a:b",
  // "NOCOLON" gives "=NOCOLON". The empty entry and "DROPPED:" appear nowhere, and the lowercase
  // "loginkey" stays in the list.
  const std::vector<std::u16string> params = {u"LOGINKEY:pelkwarn",
                                              u"_FILENAME:dir\\Nimbara.exe",
                                              u"_BE:0",
                                              u"",
                                              u"DROPPED:",
                                              u"NOCOLON",
                                              u"loginkey:lower",
                                              u"_TWO:a:b",
                                              u"LOGINKEY:second",
                                              u"_NAME:資料"};
  ASSERT_TRUE(Post(u"TEST_CMD", params, "caller body", 0, 1)) << Narrow(error_);
  EXPECT_EQ(response_.Bytes(), "RESULTOK");

  const std::vector<TRecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const TRecordedRequest& request = requests[0];
  // The request line targets "/" plus the first argument of PostServerRequest.
  EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), "POST /A001 HTTP/1.1");

  const std::vector<std::string> envelope = EnvelopeLines(request);
  // KV_OTHER_HEAD_KV comes first and is sent because OTHERHEAD has entries. The LOGINKEY lines
  // follow, then Content-Length and the three fixed fields.
  const std::vector<std::string> expected = {
      FieldLine("KV_OTHER_HEAD_KV", "T"),
      FieldLine("LOGINKEY", "pelkwarn"),
      FieldLine("LOGINKEY", "second"),
      "Content-Length:" + std::to_string(request.body.size()),
      FieldLine("CORVANELINKPOSTTYPE", "KVPOST"),
      FieldLine("CORVNAECOMMAND", "TEST_CMD"),
      FieldLine("_IF_RETURN_SEND_HEAD", "T"),
  };
  EXPECT_EQ(envelope, expected);
  // The envelope lines are the last header lines, in one block.
  const std::vector<std::string> all = request.HeaderLines();
  ASSERT_GE(all.size(), expected.size());
  // The last expected.size() header lines, which must equal the envelope in the same order.
  const std::vector<std::string> last(all.end() - static_cast<std::ptrdiff_t>(expected.size()),
                                      all.end());
  EXPECT_EQ(last, expected);
  bool user_agent = false;
  bool accept = false;
  for (const std::string& line : all) {
    // rfind(..., 0) != 0 asserts that no header line starts with Expect or Content-Type.
    EXPECT_NE(line.rfind("Expect", 0), 0u) << line;
    EXPECT_NE(line.rfind("Content-Type", 0), 0u) << line;
    user_agent |= line == "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows 98)";
    accept |= line == "Accept: " + AcceptTypes;
  }
  EXPECT_TRUE(user_agent);
  EXPECT_TRUE(accept);

  // With parameters the body is a container: the packed OTHERHEAD string list, then the packed
  // caller body as ORGSTREAM.
  const auto entries = ContainerEntries(request.body);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "OTHERHEAD");
  EXPECT_EQ(entries[0].second.substr(0, 2), "\x78\x9C");  // default compression level
  const std::vector<std::string> lines = {
      "_FILENAME=dir\\Nimbara.exe",    "_BE=0", "=NOCOLON", "loginkey=lower", "_TWO=a:b",
      "_NAME=\xE8\xB3\x87\xE6\x96\x99"};
  EXPECT_EQ(StringList(Unpacked(entries[0].second)), lines);
  EXPECT_EQ(entries[1].first, "ORGSTREAM");
  EXPECT_EQ(Unpacked(entries[1].second), "caller body");
}

// All three calls play the single script, since the last script is repeated once the queue runs
// dry.
TEST_F(PostServerRequestTest, EnvelopeWithoutParameters) {
  server_.AddScript(
      {TFaultServer::Send(TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("ok")))});
  ASSERT_TRUE(Post(u"NOPARAMS", {}, "", 0, 1)) << Narrow(error_);
  ASSERT_TRUE(Post(u"NOPARAMS", {}, "only a body", 0, 1)) << Narrow(error_);
  ASSERT_TRUE(Post(u"LOGINONLY", {u"LOGINKEY:pelkwarn"}, "", 0, 1)) << Narrow(error_);

  const std::vector<TRecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // With no parameters and an empty body the request body is empty and KV_OTHER_HEAD_KV is absent.
  const std::vector<std::string> empty_expected = {
      "Content-Length:0", FieldLine("CORVANELINKPOSTTYPE", "KVPOST"),
      FieldLine("CORVNAECOMMAND", "NOPARAMS"), FieldLine("_IF_RETURN_SEND_HEAD", "T")};
  EXPECT_EQ(EnvelopeLines(requests[0]), empty_expected);
  EXPECT_EQ(requests[0].body, "");

  // Without parameters the packed body goes alone, no container.
  EXPECT_EQ(Unpacked(requests[1].body), "only a body");
  EXPECT_EQ(EnvelopeLines(requests[1])[0],
            "Content-Length:" + std::to_string(requests[1].body.size()));

  // A LOGINKEY alone still makes a container, holding only an empty OTHERHEAD list; the empty
  // caller body adds no ORGSTREAM entry.
  const auto entries = ContainerEntries(requests[2].body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "OTHERHEAD");
  EXPECT_TRUE(StringList(Unpacked(entries[0].second)).empty());
  EXPECT_EQ(EnvelopeLines(requests[2])[0], FieldLine("KV_OTHER_HEAD_KV", "T"));
  EXPECT_EQ(EnvelopeLines(requests[2])[1], FieldLine("LOGINKEY", "pelkwarn"));
}

// One failure scenario for a fresh server. scripts are queued in order, one per connection.
// expected_connections counts the attempts the call made, and expected_payload is what the
// response stream must hold afterwards.
struct TFaultCase {
  const char* name;
  std::vector<TFaultScript> scripts;
  std::string body;
  int32_t attempts;
  bool expected_result;
  std::u16string expected_error;  // compared whole
  int expected_connections;
  std::string expected_payload;
};

TEST_F(PostServerRequestTest, AnswersAndFailures) {
  // head_of_ok is the HTTP head alone. cut_in_middle drops the last 5 bytes, which is why the
  // declared 23 and the received 18 below differ by 5.
  const std::string ok_body = TFaultServer::OkAnswerBody("RESULTOK");
  const std::string ok = TFaultServer::HttpAnswer(ok_body);
  const std::string head_of_ok = ok.substr(0, ok.size() - ok_body.size());
  const std::string cut_in_middle = ok.substr(0, ok.size() - 5);
  // "junk" before the marker, counted in the length, which the stop test
  // then never reaches: the end comes from the connection or from idling.
  const std::string marked = "KVSTART" + TFaultServer::Packed("RESULTOK");
  // Framed counts "junk" in the length, so the declared size is 4 + marked.size() while only
  // marked.size() bytes follow KVSTART.
  const std::string junk_first = TFaultServer::Framed("junk" + marked);
  // Kept alive, the junk arrives in a read of its own: after it, four empty
  // passes end the reading.
  const std::string junk_first_kept = TFaultServer::KeptAliveHttpAnswer(junk_first);
  const std::u16string junk_first_cut =
      u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0："
      u"回應不完整：宣告 " +
      DecimalText(static_cast<int64_t>(4 + marked.size())) + u" 位元組，收到 " +
      DecimalText(static_cast<int64_t>(marked.size())) + u"，KVSTART 之前另有 4 位元組";
  // Status 500 still succeeds because the body decides. An empty script closes without answering,
  // and the call repeats it up to attempts times. When the answer has begun, only one connection
  // is made.
  const std::vector<TFaultCase> cases = {
      {"plain answer", {{TFaultServer::Send(ok)}}, "", 3, true, u"", 1, "RESULTOK"},
      {"HTTP status 500 with a valid answer",
       {{TFaultServer::Send(TFaultServer::HttpAnswer(ok_body, 500))}},
       "",
       3,
       true,
       u"",
       1,
       "RESULTOK"},
      {"chunked transfer encoding",
       {{TFaultServer::Send(TFaultServer::HttpAnswer(ok_body, 200, true))}},
       "",
       3,
       true,
       u"",
       1,
       "RESULTOK"},
      {"answer trickling one byte at a time",
       {{TFaultServer::Trickle(ok, 2)}},
       "",
       1,
       true,
       u"",
       1,
       "RESULTOK"},
      {"KVERR answer",
       {{TFaultServer::Send(TFaultServer::HttpAnswer(
           TFaultServer::ErrorAnswerBody("\xE6\x9F\xA5\xE7\x84\xA1NOFUNCTION")))}},
       "",
       3,
       false,
       u"查無NOFUNCTION",
       1,
       ""},
      {"damaged payload",
       {{TFaultServer::Send(
           TFaultServer::HttpAnswer(TFaultServer::Framed("KVSTART\x01\x02\x03garbage")))}},
       "",
       3,
       false,
       u"Decompression error: ",
       1,
       ""},
      {"length 0 followed by a close",
       {{TFaultServer::Send(TFaultServer::HttpAnswer(std::string(4, '\0')))}},
       "",
       3,
       false,
       u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0："
       u"回應未宣告長度，收到 0 位元組後連線關閉，沒有 KVSTART 標記",
       1,
       ""},
      {"bytes before KVSTART, the connection kept alive",
       {{TFaultServer::Send(junk_first_kept.substr(0, junk_first_kept.size() - marked.size())),
         TFaultServer::Pause(100), TFaultServer::Send(marked), TFaultServer::Pause(60000)}},
       "",
       3,
       true,
       u"",
       1,
       "RESULTOK"},
      {"bytes before KVSTART, the connection closed",
       {{TFaultServer::Send(TFaultServer::HttpAnswer(junk_first))}},
       "",
       3,
       false,
       junk_first_cut,
       1,
       ""},
      {"connection dropped in the middle of the answer",
       {{TFaultServer::Send(cut_in_middle)}},
       "",
       3,
       false,
       u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0："
       u"回應不完整：宣告 23 位元組，收到 18"
       u"（connection closed before the end of the HTTP answer ({where})）",
       1,
       ""},
      {"connection dropped after the header",
       {{TFaultServer::Send(head_of_ok)}},
       "",
       3,
       false,
       u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
       u"lpdwNumberOfBytesRead=0：回應在長度欄位收到 0/4 位元組時結束"
       u"（connection closed before the end of the HTTP answer ({where})）",
       1,
       ""},
      {"connection dropped before the answer, no body",
       {{}},
       "",
       3,
       false,
       kSendFailedNoBody + u"connection closed without an answer ({where})",
       3,
       ""},
      {"connection dropped before the answer, with a body",
       {{}},
       "some body",
       2,
       false,
       kSendFailedWithBody + u"connection closed without an answer ({where})",
       2,
       ""},
      {"connection reset before the answer",
       {{TFaultServer::Reset()}},
       "",
       2,
       false,
       kSendFailedNoBody + u"Connection reset by peer ({where})",
       2,
       ""},
      {"first attempt dropped, second answered",
       {{}, {TFaultServer::Send(ok)}},
       "",
       3,
       true,
       kSendFailedNoBody + u"connection closed without an answer ({where})",
       2,
       "RESULTOK"},
  };
#ifdef _WIN32
  // WinINet reports the answer as begun while it still waits for it, so a
  // connection lost before or inside the answer is judged by the response
  // reader, with WinINet's text as the cause, and is not repeated.
  const std::u16string aborted =
      u"（" + ByteTextToWide(WinInetMessage(ERROR_INTERNET_CONNECTION_ABORTED)) + u"）";
  // The reader's text for an answer that ends inside the 4-byte length field, followed by
  // WinINet's connection-aborted message.
  const std::u16string ended_in_length =
      u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
      u"lpdwNumberOfBytesRead=0：回應在長度欄位收到 0/4 位元組時結束" +
      aborted;
  struct TWinInetOutcome {
    bool result;
    std::u16string error;
    int connections;
  };
  // Windows outcomes keyed by case name; a case not listed keeps its portable expectation.
  const std::map<std::string, TWinInetOutcome> wininet_outcomes = {
      {"connection dropped in the middle of the answer",
       {false,
        u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0："
        u"回應不完整：宣告 23 位元組，收到 18" +
            aborted,
        1}},
      {"connection dropped after the header", {false, ended_in_length, 1}},
      {"connection dropped before the answer, no body", {false, ended_in_length, 1}},
      {"connection dropped before the answer, with a body", {false, ended_in_length, 1}},
      {"connection reset before the answer", {false, ended_in_length, 1}},
      {"first attempt dropped, second answered", {false, ended_in_length, 1}},
  };
#endif
  // Taken by value so that the Windows overrides can change the copy.
  for (TFaultCase c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    const auto windows = wininet_outcomes.find(c.name);
    if (windows != wininet_outcomes.end()) {
      c.expected_result = windows->second.result;
      c.expected_error = windows->second.error;
      c.expected_connections = windows->second.connections;
      // A failure never leaves a payload; this clears, for example, the RESULTOK the portable
      // "first attempt dropped, second answered" case expects.
      if (!c.expected_result) c.expected_payload.clear();
    }
#endif
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    // Each script serves one connection in queue order, so a second script is reached only by a
    // repeated attempt.
    for (const TFaultScript& script : c.scripts) server.AddScript(script);
    // Without parameters an empty caller body makes an empty request body.
    EXPECT_EQ(PostTo(server.Port(), u"TEST_SERVER_ALIVE", {}, c.body, 0, c.attempts),
              c.expected_result);
    // An expectation ending in a space is compared as a prefix, for causes such as "Decompression
    // error: " whose rest comes from the library.
    const std::u16string expected = WithWhere(c.expected_error, server.Port());
    if (expected.back() == u' ') {  // a prefix: the rest is the library's text
      EXPECT_EQ(error_.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(error_, expected) << Narrow(error_);
    }
    EXPECT_EQ(server.Connections(), c.expected_connections);
    EXPECT_EQ(response_.Bytes(), c.expected_payload);
  }
}

TEST_F(PostServerRequestTest, ConnectionRefusedIsRepeated) {
  // A free port with no listener, so each attempt is refused.
  const int port = FreeLoopbackPort();
  TMemoryStream body;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(PostServerRequest(u"A001", u"TEST_SERVER_ALIVE", u"127.0.0.1", port, {}, body,
                                 response_, error_, 0, 3));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Only the last attempt's cause is kept in the error text.
  EXPECT_EQ(error_, WithWhere(kSendFailedNoBody + kRefused, port));
  // Three attempts: two pauses of 200 ms between them and one after the last.
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
}

// The status line arrives and then a 20 s pause. The caller time limit of 1 ends the call with its
// own text, and the answer having begun rules out a second attempt.
TEST_F(PostServerRequestTest, StallAfterTheAnswerBeganHitsTheCallerTimeLimit) {
  server_.AddScript({TFaultServer::Send("HTTP/1.1 200 OK\r\n"), TFaultServer::Pause(20000)});
  EXPECT_FALSE(Post(u"TEST_SERVER_ALIVE", {u"LOGINKEY:pelkwarn"}, "", 1, 3));
  EXPECT_EQ(error_, u"等待主機傳回資料時，通訊失敗(03)：(2/1)");
  EXPECT_EQ(server_.Connections(), 1);  // no repeat after the time limit
}

TEST_F(PostServerRequestTest, SilentServerEndsWithTheReceiveTimeout) {
  // A 300 ms receive limit lets the 20 s silence fail quickly. On libcurl each attempt fails
  // before any answer, so two attempts make two connections.
  ReceiveTimeout = DataReceiveTimeout = 300;
  server_.AddScript({TFaultServer::Pause(20000)});
  EXPECT_FALSE(Post(u"TEST_SERVER_ALIVE", {u"LOGINKEY:pelkwarn"}, "", 0, 2));
#ifdef _WIN32
  // WinINet reports the answer as begun while it waits for it, so the
  // response reader meets the time-out and the call is not repeated.
  EXPECT_EQ(error_,
            u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
            u"lpdwNumberOfBytesRead=0：回應在長度欄位收到 0/4 位元組時結束（" +
                kTimedOut + u"）");
  EXPECT_EQ(server_.Connections(), 1);
#else
  // The parameters make a container body.
  EXPECT_EQ(error_,
            WithWhere(kSendFailedWithBody + u"no answer within 300 ms ({where})", server_.Port()));
  EXPECT_EQ(server_.Connections(), 2);
#endif
}

TEST_F(PostServerRequestTest, BodyNobodyReadsEndsWithTheSendTimeout) {
  SendTimeout = DataSendTimeout = 300;
  // Nothing reads the request, so the 16 MiB body fills the socket buffers and the 300 ms send
  // limit expires on each of the two attempts.
  server_.SetReadRequests(false);
  // "SRC30F" is never divided: the whole body must go out in this request.
  std::mt19937 generator(3);
  std::string body(16 << 20, '\0');
  for (char& c : body) c = static_cast<char>(generator());
  EXPECT_FALSE(Post(u"SRC30F", {}, body, 0, 2));
  EXPECT_EQ(error_, WithWhere(kSendFailedWithBody + kNotTakenIn300Ms, server_.Port()));
  EXPECT_EQ(server_.Connections(), 2);
}

TEST_F(PostServerRequestTest, AnswerStallingAfterItsHeaderEndsWithTheReceiveTimeout) {
  ReceiveTimeout = DataReceiveTimeout = 300;
  const std::string ok = TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("RESULTOK"));
  // Cutting 6 bytes leaves 17 of the 23 declared, then silence. The receive limit ends the call
  // with one connection, because the answer had begun.
  server_.AddScript({TFaultServer::Send(ok.substr(0, ok.size() - 6)), TFaultServer::Pause(20000)});
  EXPECT_FALSE(Post(u"TEST_SERVER_ALIVE", {u"LOGINKEY:pelkwarn"}, "", 0, 3));
  EXPECT_EQ(error_, WithWhere(u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED "
                              u"BufSize<=0：回應不完整：宣告 23 位元組，收到 17（" +
                                  kStalledFor300Ms + u"）",
                              server_.Port()));
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(PostServerRequestTest, CallsOnTwoThreadsDoNotWaitForEachOther) {
  // The first call's answer is held back until the second call has its own.
  const std::string ok = TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("RESULTOK"));
  TFaultServer slow;
  ASSERT_TRUE(slow.Start());
  // The slow server waits 1500 ms before answering, which is far longer than the fast call needs.
  slow.AddScript({TFaultServer::Pause(1500), TFaultServer::Send(ok)});
  server_.AddScript({TFaultServer::Send(ok)});

  // Written by the first thread and read here while it runs, hence atomic; slow_ok is read only
  // after join.
  std::atomic<bool> slow_done{false};
  bool slow_ok = false;
  std::thread first([&] {
    TMemoryStream body, response;
    std::u16string error;
    slow_ok = PostServerRequest(u"A001", u"SLOW", u"127.0.0.1", slow.Port(), {}, body, response,
                                error, 0, 1);
    slow_done = true;
  });
  while (slow.Connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Runs only once the slow server has accepted, so both calls are in flight at the same time.
  EXPECT_TRUE(Post(u"FAST", {}, "", 0, 1)) << Narrow(error_);
  EXPECT_FALSE(slow_done.load());  // the fast call did not queue behind the slow one
  first.join();
  EXPECT_TRUE(slow_ok);
}

// The three scripts answer the three calls in order.
TEST_F(PostServerRequestTest, CommandCallsTurnAnswersIntoText) {
  server_.AddScript({TFaultServer::Send(
      TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("\xE8\xB3\x87\xE6\x96\x99 UTF-8")))});
  // These bytes are not valid UTF-8 (the first is a continuation byte), yet the expected result is
  // the same characters, so CallCommandText must fall back from UTF-8 for this answer.
  server_.AddScript({TFaultServer::Send(
      TFaultServer::HttpAnswer(TFaultServer::OkAnswerBody("\xB8\xEA\xAE\xC6")))});
  // A frame holding only the marker, with no packed payload after it.
  server_.AddScript(
      {TFaultServer::Send(TFaultServer::HttpAnswer(TFaultServer::Framed("KVSTART")))});
  std::u16string text;
  std::u16string error;
  ASSERT_TRUE(CallCommandText(u"A001", u"X", u"127.0.0.1", server_.Port(), {}, text, error, 0, 1));
  EXPECT_EQ(text, u"資料 UTF-8");
  ASSERT_TRUE(CallCommandText(u"A001", u"X", u"127.0.0.1", server_.Port(), {}, text, error, 0, 1));
  EXPECT_EQ(text, u"資料");
  // An answer without payload: true and an empty text.
  text = u"stale";
  ASSERT_TRUE(CallCommandText(u"A001", u"X", u"127.0.0.1", server_.Port(), {}, text, error, 0, 1));
  EXPECT_EQ(text, u"");
}

TEST_F(PostServerRequestTest, CallCommandStreamEmptiesTheResponseEvenOnFailure) {
  // Pre-filled so the test can see CallCommandStream empty the stream even though the call fails.
  TMemoryStream response(std::string("old bytes"));
  std::u16string error;
  const int port = FreeLoopbackPort();
  EXPECT_FALSE(CallCommandStream(u"A001", u"X", u"127.0.0.1", port, {}, response, error, 0, 1));
  EXPECT_EQ(response.Size(), 0);
  EXPECT_EQ(error, WithWhere(kSendFailedNoBody + kRefused, port));
}

// The slash and question mark make the host unusable: the call fails with E008 before connecting,
// so the server sees no connection.
TEST_F(PostServerRequestTest, HostThatCannotBeUsedFailsAtConnect) {
  TMemoryStream body;
  EXPECT_FALSE(PostServerRequest(u"A001", u"X", u"evil.example/path?", server_.Port(), {}, body,
                                 response_, error_, 0, 1));
  EXPECT_EQ(error_,
            u"連線主機失敗E008：InternetConnect Connection fail："
            u"The host name cannot be used: \"evil.example/path?\"");
  EXPECT_EQ(server_.Connections(), 0);
}

}  // namespace
