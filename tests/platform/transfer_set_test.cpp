// The transfer set's contract, against a scripted server on 127.0.0.1: many
// exchanges in flight from one polling thread, the request as it goes out,
// pausing and resuming, waking, cancelling, removing, and how each kind of
// end is reported.

#include "platform/transfer_set.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/fault_server.h"

namespace {

using namespace std::chrono_literals;

struct TRecord {
  int heads = 0;
  int status = 0;
  std::string head;
  std::string body;
  int ends = 0;
  TTransferEnd end = TTransferEnd::Failed;
  std::string message;
};

// Records what each transfer reports; a test may hook each call.
class TRecorder final : public TTransferHandler {
 public:
  void OnHead(uint64_t id, int http_status, const std::string& head) override {
    TRecord& record = records[id];
    ++record.heads;
    record.status = http_status;
    record.head = head;
    if (on_head) on_head(id);
  }
  bool OnData(uint64_t id, std::string_view bytes) override {
    if (take && !take(id, bytes)) return false;
    records[id].body.append(bytes);
    return true;
  }
  void OnEnd(uint64_t id, TTransferEnd end, const std::string& message) override {
    TRecord& record = records[id];
    ++record.ends;
    record.end = end;
    record.message = message;
    if (on_end) on_end(id);
  }
  std::map<uint64_t, TRecord> records;
  std::function<bool(uint64_t, std::string_view)> take;
  std::function<void(uint64_t)> on_head;
  std::function<void(uint64_t)> on_end;
};

class TransferSetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  std::unique_ptr<TTransferSet> Open(TTransferSetOptions options = {}) {
    options.user_agent = "TransferSetTest";
    options.access = THttpAccess::Direct;
    std::string error;
    auto set = OpenTransferSet(options, &error);
    EXPECT_NE(set, nullptr) << error;
    return set;
  }

  TTransferRequest Request(const std::string& body = "question", int port = 0) const {
    TTransferRequest request;
    request.host = "127.0.0.1";
    request.port = static_cast<uint16_t>(port != 0 ? port : server_.Port());
    request.object_name = "/Link/Call";
    request.accept_types = {"*/*"};
    request.header_block = "Content-Length:" + std::to_string(body.size()) + "\r\nX-Name:value\r\n";
    request.body = body;
    return request;
  }

  uint64_t Add(TTransferSet& set, const TTransferRequest& request) {
    std::string error;
    const uint64_t id = set.Add(request, &recorder_, &error);
    EXPECT_NE(id, 0u) << error;
    return id;
  }

  // Polls until every transfer has ended, or gives up after a while.
  void RunAll(TTransferSet& set, std::chrono::seconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (set.Count() > 0 && std::chrono::steady_clock::now() < give_up) set.Poll(50);
    EXPECT_EQ(set.Count(), 0u);
  }

  TFaultServer server_;
  TRecorder recorder_;
};

TEST_F(TransferSetTest, ManyTransfersInFlightShareFewKeptConnections) {
  server_.SetKeepAlive(true);
  server_.AddScript(
      {TFaultServer::Pause(20), TFaultServer::Send(TFaultServer::KeptAliveHttpAnswer("answer"))});
  TTransferSetOptions options;
  options.max_connections_per_host = 4;
  auto set = Open(options);
  ASSERT_NE(set, nullptr);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(Add(*set, Request("q" + std::to_string(i))));
  EXPECT_EQ(set->Count(), 24u);
  RunAll(*set);
  for (uint64_t id : ids) {
    const TRecord& record = recorder_.records[id];
    EXPECT_EQ(record.heads, 1);
    EXPECT_EQ(record.status, 200);
    EXPECT_EQ(record.body, "answer");
    EXPECT_EQ(record.ends, 1);
    EXPECT_EQ(record.end, TTransferEnd::Complete) << record.message;
    EXPECT_EQ(record.message, "");
  }
  EXPECT_EQ(server_.Requests().size(), 24u);
  // In flight at once, but never more connections than the cap, and the
  // kept-alive ones are used again.
  EXPECT_GE(server_.Connections(), 2);
  EXPECT_LE(server_.Connections(), 4);
  EXPECT_LE(server_.MostServedAtOnce(), 4);
}

TEST_F(TransferSetTest, RequestGoesOutAsTheHeaderBlockSays) {
  server_.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer("ok"))});
  auto set = Open();
  ASSERT_NE(set, nullptr);
  TTransferRequest request = Request();
  request.header_block = "_AbC:_xYz_\r\nContent-Length:4\r\n";
  request.body = "bodyAndMore";
  Add(*set, request);
  RunAll(*set);
  const std::vector<TRecordedRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "POST /Link/Call HTTP/1.1");
  const std::vector<std::string> lines = seen[0].HeaderLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "_AbC:_xYz_"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "User-Agent: TransferSetTest"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Accept: */*"), lines.end());
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("Expect", 0), 0u) << line;
    EXPECT_NE(line.rfind("Content-Type", 0), 0u) << line;
  }
  EXPECT_EQ(seen[0].body, "body");
}

// Each kind of end, with its message.
TEST_F(TransferSetTest, EndKindsAndTheirTexts) {
  struct TCase {
    const char* name;
    TFaultScript script;
    TTransferEnd end;
    std::string message_start;  // "" for an end without a message
    std::string body;
  };
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
  const std::vector<TCase> cases = {
      {"kept alive",
       {TFaultServer::Send(TFaultServer::KeptAliveHttpAnswer("abc"))},
       TTransferEnd::Complete,
       "",
       "abc"},
      {"connection close",
       {TFaultServer::Send(TFaultServer::HttpAnswer("abc"))},
       TTransferEnd::Closed,
       "",
       "abc"},
      {"no length, ends with the connection",
       {TFaultServer::Send("HTTP/1.1 200 OK\r\n\r\nuntil the end")},
       TTransferEnd::Closed,
       "",
       "until the end"},
      {"chunked",
       {TFaultServer::Send(TFaultServer::HttpAnswer("abcdef", 200, true))},
       TTransferEnd::Closed,
       "",
       "abcdef"},
      {"cut short",
       {TFaultServer::Send(partial)},
       TTransferEnd::Reset,
       "connection closed before the end of the HTTP answer",
       "short"},
      {"nothing", {}, TTransferEnd::Reset, "connection closed without an answer", ""},
      {"reset",
       {TFaultServer::Send(partial), TFaultServer::Pause(50), TFaultServer::Reset()},
       TTransferEnd::Reset,
       "Connection reset by peer",
       "short"},
      {"no HTTP",
       {TFaultServer::Send("garbage\r\n\r\n")},
       TTransferEnd::Failed,
       "broken HTTP answer: ",
       ""},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript(test.script);
    recorder_.records.clear();  // ids are a set's own
    auto set = Open();
    ASSERT_NE(set, nullptr);
    const uint64_t id = Add(*set, Request("q", server.Port()));
    RunAll(*set);
    const TRecord& record = recorder_.records[id];
    EXPECT_EQ(record.ends, 1);
    EXPECT_EQ(record.end, test.end) << record.message;
    EXPECT_EQ(record.body, test.body);
    if (test.message_start.empty()) {
      EXPECT_EQ(record.message, "");
    } else {
      EXPECT_EQ(record.message.rfind(test.message_start, 0), 0u) << record.message;
      EXPECT_NE(record.message.find("(127.0.0.1:" + std::to_string(server.Port()) + ")"),
                std::string::npos)
          << record.message;
    }
  }
}

int ClosedPort() {
  const auto fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
#ifdef _WIN32
  closesocket(fd);
#else
  close(fd);
#endif
  return ntohs(address.sin_port);
}

TEST_F(TransferSetTest, RefusedConnection) {
  auto set = Open();
  ASSERT_NE(set, nullptr);
  const int port = ClosedPort();
  const uint64_t id = Add(*set, Request("q", port));
  RunAll(*set);
  const TRecord& record = recorder_.records[id];
  EXPECT_EQ(record.end, TTransferEnd::Refused) << record.message;
  EXPECT_EQ(record.heads, 0);
  EXPECT_NE(record.message.find("(127.0.0.1:" + std::to_string(port) + ")"), std::string::npos)
      << record.message;
}

TEST_F(TransferSetTest, TimeLimitsEndTransfersAsTimedOut) {
  struct TCase {
    const char* name;
    TFaultScript script;
    int32_t min_rate;
    std::string message;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::vector<TCase> cases = {
      {"no answer", {TFaultServer::Pause(5000)}, 0, "no answer within 300 ms"},
      {"stalled",
       {TFaultServer::Send(head + "a"), TFaultServer::Pause(5000)},
       0,
       "answer stalled: nothing received for 300 ms"},
      // One byte every 100 ms keeps the inactivity limit but not the floor.
      {"trickle",
       {TFaultServer::Send(head), TFaultServer::Trickle(std::string(100, 'x'), 100)},
       1000,
       "answer below 1000 bytes/s for 1 s"},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript(test.script);
    TTransferSetOptions options;
    options.receive_timeout_ms = 300;
    options.min_rate_bytes_per_second = test.min_rate;
    options.min_rate_window_ms = 1000;
    recorder_.records.clear();  // ids are a set's own
    auto set = Open(options);
    ASSERT_NE(set, nullptr);
    const uint64_t id = Add(*set, Request("q", server.Port()));
    RunAll(*set);
    const TRecord& record = recorder_.records[id];
    EXPECT_EQ(record.end, TTransferEnd::TimedOut) << record.message;
    EXPECT_EQ(record.message.rfind(test.message, 0), 0u) << record.message;
  }
}

TEST_F(TransferSetTest, PausedTransferHoldsItsBytesAndIsNotInactive) {
  server_.SetKeepAlive(true);
  const std::string body(200000, 'b');
  server_.AddScript({TFaultServer::Send(TFaultServer::KeptAliveHttpAnswer(body))});
  TTransferSetOptions options;
  options.receive_timeout_ms = 1000;
  auto set = Open(options);
  ASSERT_NE(set, nullptr);
  const uint64_t id = Add(*set, Request());
  // The first bytes offered are held back: the transfer pauses.
  std::string first_offer;
  int offers = 0;
  recorder_.take = [&](uint64_t, std::string_view bytes) {
    if (++offers == 1) {
      first_offer = bytes;
      return false;
    }
    return true;
  };
  // However slow the machine is in bringing the first bytes, the pause
  // then lasts well beyond the 1 s inactivity limit.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (offers == 0 && std::chrono::steady_clock::now() < give_up) set->Poll(50);
  ASSERT_EQ(offers, 1);
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) set->Poll(50);
  EXPECT_EQ(offers, 1);
  EXPECT_FALSE(first_offer.empty());
  EXPECT_EQ(recorder_.records[id].ends, 0) << recorder_.records[id].message;
  EXPECT_EQ(set->Count(), 1u);
  set->Resume(id);
  RunAll(*set);
  const TRecord& record = recorder_.records[id];
  EXPECT_EQ(record.end, TTransferEnd::Complete) << record.message;
  EXPECT_EQ(record.body, body);  // the held bytes came again, first
  EXPECT_EQ(record.body.substr(0, first_offer.size()), first_offer);
}

TEST_F(TransferSetTest, PauseFromOutsideTheHandlerStopsTheBytes) {
  const std::string body(300000, 'p');
  server_.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer(body))});
  auto set = Open();
  ASSERT_NE(set, nullptr);
  const uint64_t id = Add(*set, Request());
  recorder_.on_head = [&](uint64_t head_id) { set->Pause(head_id); };
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) set->Poll(20);
  EXPECT_EQ(recorder_.records[id].heads, 1);
  EXPECT_EQ(recorder_.records[id].body, "");
  set->Resume(id);
  RunAll(*set);
  EXPECT_EQ(recorder_.records[id].end, TTransferEnd::Closed) << recorder_.records[id].message;
  EXPECT_EQ(recorder_.records[id].body, body);
}

TEST_F(TransferSetTest, WakeEndsAWaitingPollFromAnotherThread) {
  auto set = Open();
  ASSERT_NE(set, nullptr);
  // With nothing in flight Poll waits the whole time asked, unless woken.
  std::thread waker([&] {
    std::this_thread::sleep_for(200ms);
    set->Wake();
  });
  const auto start = std::chrono::steady_clock::now();
  set->Poll(120000);
  const auto waited = std::chrono::steady_clock::now() - start;
  waker.join();
  EXPECT_LT(waited, 60s);
  // A wake-up before the Poll makes the next one return too.
  set->Wake();
  const auto again = std::chrono::steady_clock::now();
  set->Poll(120000);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 60s);
}

TEST_F(TransferSetTest, CancelEndsOnceAndRemoveSilences) {
  server_.AddScript({TFaultServer::Pause(30000)});
  auto set = Open();
  ASSERT_NE(set, nullptr);
  const uint64_t cancelled = Add(*set, Request());
  const uint64_t removed = Add(*set, Request());
  const uint64_t chained_from = Add(*set, Request());
  // All three in flight (their requests taken by the server, which pauses
  // them) before they end: the next request it takes gets the next script.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (server_.Requests().size() < 3 && std::chrono::steady_clock::now() < give_up) set->Poll(20);
  ASSERT_EQ(server_.Requests().size(), 3u);
  // A handler may start another transfer from its end.
  uint64_t chained = 0;
  recorder_.on_end = [&](uint64_t id) {
    if (id == chained_from) {
      server_.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer("second"))});
      chained = Add(*set, Request());
    }
  };
  set->Cancel(cancelled);
  set->Cancel(chained_from);
  set->Remove(removed);
  EXPECT_EQ(set->Count(), 2u);  // the removed one is forgotten at once
  RunAll(*set);
  EXPECT_EQ(recorder_.records[cancelled].ends, 1);
  EXPECT_EQ(recorder_.records[cancelled].end, TTransferEnd::Cancelled);
  EXPECT_EQ(recorder_.records[cancelled].message, "The call was cancelled");
  EXPECT_EQ(recorder_.records.count(removed), 0u);
  ASSERT_NE(chained, 0u);
  EXPECT_EQ(recorder_.records[chained].body, "second");
  EXPECT_EQ(recorder_.records[chained].end, TTransferEnd::Closed)
      << recorder_.records[chained].message;
  // Calls for ids that have ended are ignored.
  set->Pause(cancelled);
  set->Resume(cancelled);
  set->Cancel(cancelled);
  set->Remove(cancelled);
  set->Poll(0);
  EXPECT_EQ(recorder_.records[cancelled].ends, 1);
}

TEST_F(TransferSetTest, RequestsThatCannotBeMadeAreRefusedAtOnce) {
  auto set = Open();
  ASSERT_NE(set, nullptr);
  TTransferRequest bad_host = Request();
  bad_host.host = "host/with/path";
  TTransferRequest bad_object = Request();
  bad_object.object_name = "/a b";
  for (const TTransferRequest& request : {bad_host, bad_object}) {
    std::string error;
    EXPECT_EQ(set->Add(request, &recorder_, &error), 0u);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(set->Count(), 0u);
}

}  // namespace
