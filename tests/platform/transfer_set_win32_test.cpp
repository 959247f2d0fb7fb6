// The transfer set over WinINet's asynchronous mode: what only this
// implementation can get wrong. WinINet reports on threads of its own, and
// the set must bring every report to the polling thread; a request handle's
// memory must outlive the calls WinINet still runs on it; wine's WinINet
// words some failures its own way.
#include <gtest/gtest.h>
#include <windows.h>
#include <wininet.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/fault_server.h"
#include "net/transport_texts.h"
#include "platform/transfer_set.h"
#include "support/test_support.h"

namespace {

// Records every call with the thread it came on.
class TThreadRecorder final : public TTransferHandler {
 public:
  void OnHead(uint64_t, int, const std::string&) override { Note(); }
  bool OnData(uint64_t id, std::string_view bytes) override {
    Note();
    bodies[id].append(bytes);
    return true;
  }
  void OnEnd(uint64_t id, TTransferEnd end, const std::string& message) override {
    Note();
    ends[id] = end;
    messages[id] = message;
  }

  std::vector<DWORD> threads;
  std::map<uint64_t, std::string> bodies;
  std::map<uint64_t, TTransferEnd> ends;
  std::map<uint64_t, std::string> messages;

 private:
  void Note() { threads.push_back(GetCurrentThreadId()); }
};

TTransferRequest RequestTo(int port, std::string body = "ping") {
  TTransferRequest request;
  request.host = "127.0.0.1";
  request.port = static_cast<uint16_t>(port);
  request.object_name = "A001";
  request.accept_types = {"*/*"};
  request.header_block = "Content-Length:" + std::to_string(body.size()) + "\r\n";
  request.body = std::move(body);
  return request;
}

std::unique_ptr<TTransferSet> OpenSet(int32_t receive_timeout_ms = 180000) {
  TTransferSetOptions options;
  options.user_agent = "transfer-set-test";
  options.access = THttpAccess::Direct;
  options.receive_timeout_ms = receive_timeout_ms;
  options.max_connections_per_host = 16;
  std::string error;
  auto set = OpenTransferSet(options, &error);
  EXPECT_TRUE(set) << error;
  return set;
}

// Polls until every transfer has ended or the time is up.
void PollUntilDone(TTransferSet& set, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (set.Count() > 0 && std::chrono::steady_clock::now() < end) set.Poll(100);
}

TEST(WinInetTransferSet, HandlersRunOnThePollingThreadOnly) {
  // Answers that come in pieces, late, so that WinINet's calls go pending
  // and end on its own threads.
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  const std::string body(200000, 'x');
  const std::string answer = TFaultServer::HttpAnswer(body);
  server.AddScript({TFaultServer::Pause(200), TFaultServer::Send(answer.substr(0, 1000)),
                    TFaultServer::Pause(100), TFaultServer::Send(answer.substr(1000))});
  auto set = OpenSet();
  ASSERT_TRUE(set);
  TThreadRecorder recorder;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 12; ++i) {
    std::string error;
    ids.push_back(set->Add(RequestTo(server.Port()), &recorder, &error));
    ASSERT_NE(ids.back(), 0u) << error;
  }
  PollUntilDone(*set, std::chrono::seconds(20));
  ASSERT_EQ(set->Count(), 0u);
  for (const uint64_t id : ids) {
    EXPECT_EQ(recorder.ends[id], TTransferEnd::Closed) << recorder.messages[id];
    EXPECT_EQ(recorder.bodies[id], body);
  }
  ASSERT_FALSE(recorder.threads.empty());
  const DWORD self = GetCurrentThreadId();
  for (const DWORD thread : recorder.threads) ASSERT_EQ(thread, self);
  server.Stop();
}

TEST(WinInetTransferSet, DestroyedWithCallsPendingInsideWinInet) {
  // Sends and reads still running inside WinINet when the set goes: their
  // handles are closed, no handler hears of it, and the memory WinINet
  // writes into stays until WinINet gives it back (the second round runs
  // while the first one's calls are still inside WinINet).
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.AddScript({TFaultServer::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"),
                    TFaultServer::Pause(10000)});
  server.AddScript({TFaultServer::Pause(10000)});
  for (int round = 0; round < 2; ++round) {
    auto set = OpenSet();
    ASSERT_TRUE(set);
    TThreadRecorder recorder;
    for (int i = 0; i < 8; ++i) {
      std::string error;
      ASSERT_NE(set->Add(RequestTo(server.Port()), &recorder, &error), 0u) << error;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) set->Poll(50);
    EXPECT_EQ(set->Count(), 8u);
    const size_t calls = recorder.threads.size();
    const auto start = std::chrono::steady_clock::now();
    set.reset();
    // Not the server's pause: the set does not wait for WinINet's calls.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(recorder.threads.size(), calls);
    EXPECT_TRUE(recorder.ends.empty());
  }
  server.Stop();
}

// The text the set gives for a WinINet error: the system's, or the code's
// number where the system has none (wine's WinINet has no text for some).
std::string SystemText(DWORD code) {
  const std::string text = WinInetMessage(code);
  return text.empty() ? "WinINet error " + std::to_string(code) : text;
}

// Each way an exchange fails, with the system's text for it. wine's WinINet
// reports a server that stays silent past the receive time-out as a
// connection terminated; the set ends that as timed out.
TEST(WinInetTransferSet, FailuresEndWithTheSystemTexts) {
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
  const struct {
    const char* what;
    TFaultScript script;  // empty: nobody listens
    TTransferEnd end;
    DWORD code;
    std::string body;
  } cases[] = {
      {"cut short",
       {TFaultServer::Send(partial)},
       TTransferEnd::Reset,
       ERROR_INTERNET_CONNECTION_ABORTED,
       "short"},
      {"closed without an answer",
       {TFaultServer::Pause(0)},
       TTransferEnd::Reset,
       ERROR_INTERNET_CONNECTION_ABORTED,
       ""},
      {"reset",
       {TFaultServer::Send(partial), TFaultServer::Pause(50), TFaultServer::Reset()},
       TTransferEnd::Reset,
       ERROR_INTERNET_CONNECTION_RESET,
       "short"},
      {"no answer",
       {TFaultServer::Pause(10000)},
       TTransferEnd::TimedOut,
       ERROR_INTERNET_TIMEOUT,
       ""},
      {"stalled",
       {TFaultServer::Send(partial), TFaultServer::Pause(10000)},
       TTransferEnd::TimedOut,
       ERROR_INTERNET_TIMEOUT,
       "short"},
      {"refused", {}, TTransferEnd::Refused, ERROR_INTERNET_CANNOT_CONNECT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript(c.script);
    const int port = c.script.empty() ? FreeLoopbackPort() : server.Port();
    auto set = OpenSet(500);
    ASSERT_TRUE(set);
    TThreadRecorder recorder;
    std::string error;
    const uint64_t id = set->Add(RequestTo(port), &recorder, &error);
    ASSERT_NE(id, 0u) << error;
    PollUntilDone(*set, std::chrono::seconds(8));
    ASSERT_EQ(set->Count(), 0u);
    EXPECT_EQ(recorder.ends[id], c.end) << recorder.messages[id];
    EXPECT_EQ(recorder.messages[id], SystemText(c.code));
    EXPECT_EQ(recorder.bodies[id], c.body);
    server.Stop();
  }
}

// The request as WinINet writes it: the block's lines as "Name: value", the
// body cut to the block's length, and of WinINet's own lines only Host,
// User-Agent, Accept, "Connection: Keep-Alive" and "Cache-Control: no-cache"
// (as the blocking transport sends them): no Expect, no Content-Type.
TEST(WinInetTransferSet, RequestOnTheWire) {
  TFaultServer server;
  ASSERT_TRUE(server.Start());
  server.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer("ok"))});
  auto set = OpenSet();
  ASSERT_TRUE(set);
  TThreadRecorder recorder;
  TTransferRequest request = RequestTo(server.Port(), "bodyAndMore");
  request.object_name = "/Link/Call";
  request.header_block = "_AbC:_xYz_\r\nContent-Length:4\r\n";
  std::string error;
  ASSERT_NE(set->Add(request, &recorder, &error), 0u) << error;
  PollUntilDone(*set, std::chrono::seconds(8));
  const std::vector<TRecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "POST /Link/Call HTTP/1.1");
  const std::vector<std::string> lines = seen[0].HeaderLines();
  const std::vector<std::string> block = {"_AbC: _xYz_", "Content-Length: 4"};
  const auto first = std::find(lines.begin(), lines.end(), block[0]);
  ASSERT_LE(block.size(), static_cast<size_t>(lines.end() - first)) << seen[0].head;
  EXPECT_EQ(std::vector<std::string>(first, first + 2), block) << seen[0].head;
  for (const std::string& line : lines) {
    const std::string name = line.substr(0, line.find(':'));
    const bool known = name == "_AbC" || name == "Content-Length" || name == "Host" ||
                       name == "User-Agent" || name == "Accept" || name == "Connection" ||
                       name == "Cache-Control";
    EXPECT_TRUE(known) << line;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "User-Agent: transfer-set-test"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Accept: */*"), lines.end());
  EXPECT_EQ(seen[0].body, "body");
  server.Stop();
}

// Removes or cancels its transfer from inside OnData, waits a little, then
// reads the bytes it was given.
class TEndInsideOnData final : public TTransferHandler {
 public:
  TEndInsideOnData(TTransferSet& set, bool remove) : set_(set), remove_(remove) {}
  void OnHead(uint64_t, int, const std::string&) override {}
  bool OnData(uint64_t id, std::string_view bytes) override {
    if (remove_) {
      set_.Remove(id);
    } else {
      set_.Cancel(id);
    }
    Sleep(100);  // time for WinINet to close the handle on another thread
    seen.assign(bytes);
    return true;
  }
  void OnEnd(uint64_t, TTransferEnd, const std::string&) override {}
  std::string seen;

 private:
  TTransferSet& set_;
  const bool remove_;
};

TEST(WinInetTransferSet, BytesStayValidWhileTheHandlerEndsItsTransfer) {
  // The bytes handed to OnData live in memory WinINet reads into; a
  // handler that ends its transfer closes the handle, and WinINet gives
  // that memory back on a thread of its own.
  std::string body(60000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "remove" : "cancel");
    TFaultServer server;
    ASSERT_TRUE(server.Start());
    server.AddScript({TFaultServer::Send(TFaultServer::HttpAnswer(body))});
    auto set = OpenSet();
    ASSERT_TRUE(set);
    TEndInsideOnData handler(*set, remove);
    std::string error;
    ASSERT_NE(set->Add(RequestTo(server.Port()), &handler, &error), 0u) << error;
    PollUntilDone(*set, std::chrono::seconds(8));
    ASSERT_FALSE(handler.seen.empty());
    const std::string sent = body.substr(0, handler.seen.size());
    const auto differ = std::mismatch(sent.begin(), sent.end(), handler.seen.begin());
    EXPECT_EQ(differ.first, sent.end())
        << "the bytes changed at offset " << (differ.first - sent.begin()) << " of " << sent.size();
    server.Stop();
  }
}

// One connection on 127.0.0.1: takes the request, then announces 4 GiB and
// sends as fast as the client reads, for at most 30 s or until stopped.
class TFloodServer {
 public:
  TFloodServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = LoopbackAddress(0);
    int size = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TFloodServer() {
    stop_.store(true);
    closesocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    const SOCKET client = accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\nping") == std::string::npos) {
      const int got = recv(client, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n";
    send(client, head.data(), static_cast<int>(head.size()), 0);
    const std::string chunk(64 * 1024, 'z');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop_.load() && std::chrono::steady_clock::now() < end) {
      if (send(client, chunk.data(), static_cast<int>(chunk.size()), 0) <= 0) break;
    }
    closesocket(client);
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Cancels its transfer as soon as the head has come.
class TCancelOnHead final : public TTransferHandler {
 public:
  explicit TCancelOnHead(TTransferSet& set) : set_(set) {}
  void OnHead(uint64_t id, int, const std::string&) override {
    cancelled_at = std::chrono::steady_clock::now();
    set_.Cancel(id);
  }
  bool OnData(uint64_t, std::string_view) override { return true; }
  void OnEnd(uint64_t, TTransferEnd end, const std::string&) override {
    ended = end;
    ended_at = std::chrono::steady_clock::now();
  }

  std::chrono::steady_clock::time_point cancelled_at{};
  std::chrono::steady_clock::time_point ended_at{};
  TTransferEnd ended = TTransferEnd::Failed;

 private:
  TTransferSet& set_;
};

TEST(WinInetTransferSet, CancelDoesNotWaitForTheRestOfALargeAnswer) {
  // wine's WinINet reads the rest of an unfinished answer while its handle
  // closes; a 4 GiB answer sent as fast as it is read keeps that up for the
  // server's 30 s.
  TFloodServer server;
  ASSERT_NE(server.Port(), 0);
  auto set = OpenSet();
  ASSERT_TRUE(set);
  TCancelOnHead handler(*set);
  std::string error;
  ASSERT_NE(set->Add(RequestTo(server.Port()), &handler, &error), 0u) << error;
  PollUntilDone(*set, std::chrono::seconds(40));
  ASSERT_EQ(set->Count(), 0u);
  EXPECT_EQ(handler.ended, TTransferEnd::Cancelled);
  EXPECT_LT(handler.ended_at - handler.cancelled_at, std::chrono::seconds(10));
}

}  // namespace
