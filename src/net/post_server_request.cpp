// PostServerRequest: one server call in attempts, each with its own session,
// connection, request and send worker.
//
// Header block, lines in this order (a field line is
// "_" + EncodeHeaderField(name) + ":_" + EncodeHeaderField(value) + "_" CR LF):
//   1  KV_OTHER_HEAD_KV = T              when the parameter list is not empty
//   2  LOGINKEY = value                  one per login-key item, in list order
//   3  Content-Length:<size> CR LF       (or, after a divided upload,
//                                         Content-Length:0 CR LF and
//                                         _SEND_DIV_POST_STREAMID = identifier)
//   4  CORVANELINKPOSTTYPE = KVPOST
//   5  CORVNAECOMMAND = command name (UTF-8)
//   6  _IF_RETURN_SEND_HEAD = T
//
// Body: without parameters, the caller's body packed (or nothing when it is
// empty); with parameters, a named-stream container (pack/my_streams.h) of
// "OTHERHEAD" (the NAME=VALUE lines of the other items as a packed
// string-list stream, present even with no lines) and, when the caller's
// body is not empty, "ORGSTREAM" (the caller's body packed).

#include "net/post_server_request.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "app/launch_params.h"
#include "base/utf.h"
#include "net/check_connect_thread.h"
#include "net/divided_upload.h"
#include "net/link_settings.h"
#include "net/request_envelope.h"
#include "net/response_reader.h"
#include "pack/compression.h"
#include "pack/my_streams.h"
#include "pack/text_encodings.h"
#include "platform/http_transport.h"

namespace {

const std::string kLoginKeyName = "LOGINKEY";

// How often the calling thread looks at the worker while it sends.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// The pause after a failed attempt and the one before its repeat.
constexpr auto kPauseAfterFailure = std::chrono::milliseconds(100);
constexpr auto kPauseBeforeRepeat = std::chrono::milliseconds(100);

// A link text followed by the transport's reason for the failure, if any.
std::u16string WithTransportCause(const std::u16string& text, const std::string& cause) {
  return cause.empty() ? text : text + u"：" + ByteTextToWide(cause);
}

// What one call asks for, converted once for all its attempts.
struct TCallArgs {
  std::string object_name;
  std::u16string command;
  std::string command_bytes;
  std::u16string host;
  std::string host_bytes;
  int32_t port = 0;
  std::vector<std::string> items;
  TStream* caller_body = nullptr;
  TStream* response = nullptr;
  int32_t caller_time_limit = 0;
  TAnswerLimits limits;
};

struct TAttemptOutcome {
  bool ok = false;
  bool no_retry = false;
};

// One attempt: its own session, worker, connection, request and body. The
// destructor releases them on every path, in the order the transport needs:
// request closed, worker ended, body and connection released, callback
// removed, session released, worker discarded.
class TAttempt {
 public:
  TAttempt(const TCallArgs& args, std::u16string& error_text)
      : args_(args), error_text_(error_text) {}
  ~TAttempt();
  TAttempt(const TAttempt&) = delete;
  TAttempt& operator=(const TAttempt&) = delete;

  TAttemptOutcome Run();

 private:
  bool OpenSession();
  bool Connect();
  // Body, body-size step and header lines 4 to 6; false ends the call.
  bool PrepareRequest();
  bool OpenRequest();
  void StartSend();
  // Until the answer has begun, the send failed or the worker ended.
  void WaitForAnswerStart();
  // While the send still runs: at most the time limit between two reports of
  // answer data. False when the limit struck (ErrorText set).
  bool WaitWhileSending();
  // Step 14: the worker's failure, or the answer read.
  TAttemptOutcome Decide();

  const TCallArgs& args_;
  std::u16string& error_text_;
  std::string header_block_;
  std::unique_ptr<TTransportSession> session_;
  std::unique_ptr<TCheckConnectThread> worker_;
  std::unique_ptr<TTransportConnection> connection_;
  std::unique_ptr<TTransportRequest> request_;
  TMemoryStream body_;
};

TAttempt::~TAttempt() {
  // Closing makes a send that still runs return; a finished one needs no
  // wake-up.
  if (request_ && worker_ && worker_->FBusy.load()) request_->Close();
  if (worker_) worker_->WaitFor();
  request_.reset();
  body_.Clear();
  connection_.reset();
  if (session_) {
    session_->SetStatusCallback(nullptr);
    session_->SetCancelCheck(nullptr);
  }
  session_.reset();
  worker_.reset();
}

TAttemptOutcome TAttempt::Run() {
  if (!OpenSession() || !Connect()) return {};
  if (!PrepareRequest()) return {.ok = false, .no_retry = true};
  if (!OpenRequest()) return {};
  StartSend();
  WaitForAnswerStart();
  if (!WaitWhileSending()) return {.ok = false, .no_retry = true};
  return Decide();
}

bool TAttempt::OpenSession() {
  std::string cause;
  session_ = OpenHttpSession(
      UserAgent, ProxyType == 1 ? THttpAccess::Direct : THttpAccess::Preconfigured, &cause);
  if (session_ == nullptr) {
    error_text_ = WithTransportCause(u"連線主機失敗E009：InternetOpen Connection fail", cause);
    return false;
  }
  worker_ = std::make_unique<TCheckConnectThread>(session_.get());
  SetLinkOptions(*session_);
  session_->SetCancelCheck(&LinkCancelled);
  return true;
}

bool TAttempt::Connect() {
  std::string cause;
  connection_ =
      session_->Connect(args_.host_bytes, static_cast<uint16_t>(args_.port), worker_.get(), &cause);
  if (connection_ == nullptr) {
    error_text_ = WithTransportCause(u"連線主機失敗E008：InternetConnect Connection fail", cause);
    return false;
  }
  return true;
}

bool TAttempt::PrepareRequest() {
  BuildRequestBody(args_.items, *args_.caller_body, body_, header_block_);
  if (!UploadStreamToServer(args_.command, args_.host, args_.port, body_, header_block_,
                            error_text_, kUploadPieceSize)) {
    return false;
  }
  header_block_ += HeaderFieldLine("CORVANELINKPOSTTYPE", "KVPOST");
  header_block_ += HeaderFieldLine("CORVNAECOMMAND", args_.command_bytes);
  header_block_ += HeaderFieldLine("_IF_RETURN_SEND_HEAD", "T");
  return true;
}

bool TAttempt::OpenRequest() {
  std::string cause;
  request_ =
      connection_->OpenRequest("POST", args_.object_name, {AcceptTypes}, worker_.get(), &cause);
  if (request_ == nullptr) {
    error_text_ = WithTransportCause(u"連線主機失敗E007：HttpOpenRequest Connection fail", cause);
    return false;
  }
  return true;
}

void TAttempt::StartSend() {
  body_.SetPosition(0);
  worker_->SetHeaders(header_block_);
  worker_->SetBody(&body_);
  worker_->SetRequest(request_.get());
  worker_->FCallerTimeLimit.store(args_.caller_time_limit);
  worker_->Start();
}

void TAttempt::WaitForAnswerStart() {
  while (!worker_->FResponseStarted.load() && !worker_->FFailed.load() && worker_->FBusy.load() &&
         !LinkCancelled()) {
    worker_->WaitForEnd(kPollInterval);
  }
  worker_->FLastActivity.store(TCheckConnectThread::NowTicks());
}

bool TAttempt::WaitWhileSending() {
  while (worker_->FBusy.load() && !worker_->FFailed.load() && !LinkCancelled()) {
    const int64_t elapsed = TCheckConnectThread::ElapsedSeconds(worker_->FLastActivity.load());
    const int32_t limit = worker_->FTimeLimit.load();
    if (elapsed > limit) {
      error_text_ = u"等待主機傳回資料時，通訊失敗(03)：(" + DecimalText(elapsed) + u"/" +
                    DecimalText(limit) + u")";
      return false;
    }
    worker_->WaitForEnd(kPollInterval);
  }
  return true;
}

TAttemptOutcome TAttempt::Decide() {
  if (worker_->FBusy.load()) {
    if (worker_->FFailed.load()) error_text_ = worker_->ErrorText();
    return {};
  }
  if (worker_->FFailed.load() && !worker_->FResponseStarted.load()) {
    error_text_ = worker_->ErrorText();
    return {};
  }
  if (!ReadServerResponse(request_.get(), *args_.response, worker_->FTimeLimit.load(),
                          worker_.get(), error_text_, args_.limits)) {
    return {.ok = false, .no_retry = true};
  }
  return {.ok = true, .no_retry = false};
}

}  // namespace

std::string HeaderFieldLine(const std::string& name, const std::string& value) {
  return "_" + EncodeHeaderField(name) + ":_" + EncodeHeaderField(value) + "_\r\n";
}

void BuildRequestBody(const std::vector<std::string>& items, TStream& caller_body,
                      TMemoryStream& body, std::string& header_block) {
  body.Clear();
  if (items.empty()) {
    if (caller_body.Size() > 0) PackStream(caller_body, body, CompressionLevel::Default);
    body.SetPosition(0);
    return;
  }
  header_block += HeaderFieldLine("KV_OTHER_HEAD_KV", "T");
  std::vector<std::string> other_lines;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    const size_t colon = item.find(':');
    if (colon == item.size() - 1) continue;
    std::string name;
    std::string value;
    if (colon == std::string::npos) {
      value = item;
    } else {
      name = item.substr(0, colon);
      value = item.substr(colon + 1);
    }
    if (name == kLoginKeyName) {
      header_block += HeaderFieldLine(name, value);
    } else {
      other_lines.push_back(name + "=" + value);
    }
  }
  TMyStreams container;
  TMemoryStream scratch;
  TMemoryStream packed;
  WriteStringList(other_lines, scratch);
  PackStream(scratch, packed, CompressionLevel::Default);
  container.AddStream(u"OTHERHEAD", &packed);
  if (caller_body.Size() > 0) {
    PackStream(caller_body, packed, CompressionLevel::Default);
    container.AddStream(u"ORGSTREAM", &packed);
  }
  container.WriteTo(body);
}

bool PostServerRequest(const std::u16string& ObjectName, const std::u16string& Command,
                       const std::u16string& Host, int32_t Port,
                       const std::vector<std::u16string>& Params, TStream& Body, TStream& Response,
                       std::u16string& ErrorText, int32_t CallerTimeLimit, int32_t MaxAttempts,
                       const TAnswerLimits& Limits) {
  ErrorText.clear();
  TCallArgs args;
  args.object_name = WideToUtf8(ObjectName);
  args.command = Command;
  args.command_bytes = WideToUtf8(Command);
  args.host = Host;
  args.host_bytes = WideToUtf8(Host);
  args.port = Port;
  args.items.reserve(Params.size());
  for (const std::u16string& param : Params) args.items.push_back(WideToUtf8(param));
  args.caller_body = &Body;
  args.response = &Response;
  args.caller_time_limit = CallerTimeLimit;
  args.limits = Limits;

  for (int32_t attempts = 1;; ++attempts) {
    if (attempts > 1) {
      std::this_thread::yield();
      std::this_thread::sleep_for(kPauseBeforeRepeat);
    }
    TAttemptOutcome outcome;
    if (!LinkCancelled()) {
      try {
        outcome = TAttempt(args, ErrorText).Run();
      } catch (const std::exception& e) {
        ErrorText = u"Exception:" + ByteTextToWide(e.what());
      } catch (...) {
        ErrorText = u"Exception:";
      }
    }
    if (outcome.ok) return true;
    // A cancelled call ends at once, whatever the attempt was doing.
    if (LinkCancelled()) {
      ErrorText = kLinkCancelledText;
      return false;
    }
    std::this_thread::sleep_for(kPauseAfterFailure);
    if (attempts >= MaxAttempts || outcome.no_retry) return false;
  }
}
