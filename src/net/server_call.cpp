/*
 * Prepares server calls for a transfer set rather than for PostServerRequest's own sessions.
 * ProcessLinkContext reads the process-wide link settings, and TransferSetOptionsFor turns that
 * context into transfer-set options. ServerCallRequest builds a whole POST whose body comes from
 * the parameters alone. TServerCallAnswer uses its parser_ to read the answer's length field and,
 * through End, to judge how the transfer finished. Its failure texts match those of
 * ReadServerResponse.
 */
#include "net/server_call.h"

#include <algorithm>

#include "app/launch_params.h"
#include "base/coding.h"
#include "base/utf.h"
#include "net/link_settings.h"
#include "net/request_envelope.h"
#include "pack/text_encodings.h"

namespace {

// The send failure of a call without a request body (net/check_connect_thread.cpp).
constexpr char16_t kSendWithoutBodyFailed[] = u"連線主機失敗E021：HttpSendRequest Connection fail:";

}  // namespace

// The context has one send and one receive time-out, so each takes the larger of its request and
// data settings; with the defaults (180000 and 180000) both stay 180000 ms.
TLinkContext ProcessLinkContext() {
  TLinkContext context;
  context.Access = ProxyType == 1 ? THttpAccess::Direct : THttpAccess::Preconfigured;
  context.ConnectTimeout = ConnectTimeout;
  context.SendTimeout = std::max(SendTimeout, DataSendTimeout);
  context.ReceiveTimeout = std::max(ReceiveTimeout, DataReceiveTimeout);
  context.MinAnswerRate = MinAnswerRate;
  context.MinAnswerRateWindow = MinAnswerRateWindow;
  return context;
}

TTransferSetOptions TransferSetOptionsFor(const TLinkContext& context,
                                          int32_t connections_per_host) {
  TTransferSetOptions options;
  options.user_agent = UserAgent;
  options.access = context.Access;
  options.connect_timeout_ms = context.ConnectTimeout;
  options.send_timeout_ms = context.SendTimeout;
  options.receive_timeout_ms = context.ReceiveTimeout;
  options.min_rate_bytes_per_second = context.MinAnswerRate;
  options.min_rate_window_ms = context.MinAnswerRateWindow;
  options.max_connections_per_host = connections_per_host;
  return options;
}

TTransferRequest ServerCallRequest(const std::u16string& ObjectName, const std::u16string& Command,
                                   const std::u16string& Host, int32_t Port,
                                   const std::vector<std::u16string>& Params) {
  TTransferRequest request;
  request.host = WideToUtf8(Host);
  request.port = static_cast<uint16_t>(Port);
  request.object_name = WideToUtf8(ObjectName);
  request.accept_types = {AcceptTypes};
  std::vector<std::string> items;
  items.reserve(Params.size());
  for (const std::u16string& param : Params) items.push_back(WideToUtf8(param));
  TMemoryStream no_body;
  TMemoryStream body;
  // The empty stream means no ORGSTREAM part is written; with no parameters the body stays empty
  // and Content-Length is 0.
  BuildRequestBody(items, no_body, body, request.header_block);
  // A body this small always goes out with the request.
  request.header_block += "Content-Length:" + std::to_string(body.Size()) + "\r\n";
  request.header_block += HeaderFieldLine("CORVANELINKPOSTTYPE", "KVPOST");
  request.header_block += HeaderFieldLine("CORVNAECOMMAND", WideToUtf8(Command));
  request.header_block += HeaderFieldLine("_IF_RETURN_SEND_HEAD", "T");
  request.body = body.Bytes();
  return request;
}

// Joins the length bytes the parser already holds with the start of more, without pushing them.
// With 1 byte seen and 5 bytes in more, field is that byte followed by more[0..2].
std::optional<uint32_t> TServerCallAnswer::AnnouncedLength(std::string_view more) const {
  if (parser_.LengthKnown()) return parser_.Length();
  const int64_t seen = parser_.LengthBytesSeen();
  if (seen + static_cast<int64_t>(more.size()) < 4) return std::nullopt;
  char field[4];
  for (int64_t i = 0; i < 4; ++i) {
    field[i] = i < seen ? parser_.LengthField()[i] : more[static_cast<size_t>(i - seen)];
  }
  return DecodeFixed32(field);
}

bool TServerCallAnswer::End(TTransferEnd end, const std::string& message, TStream& response,
                            std::u16string& error) {
  // A parser failure outranks every kind of transfer end.
  if (parser_.State() == TAnswerParser::TState::kFailed) {
    error = parser_.Error();
    return false;
  }
  const std::u16string cause =
      message.empty() ? std::u16string() : u"（" + ByteTextToWide(message) + u"）";
  const bool whole = end == TTransferEnd::Complete || end == TTransferEnd::Closed;
  if (!head_ && !whole) {
    error = kSendWithoutBodyFailed + ByteTextToWide(message);
    return false;
  }
  // A whole transfer whose L is 0 (no length announced) is finished with whatever the parser
  // collected.
  const bool read_all = parser_.State() == TAnswerParser::TState::kComplete ||
                        (whole && parser_.LengthKnown() && parser_.Length() == 0);
  if (read_all) return parser_.Finish(response, error);
  // Ended inside the four length bytes: the (02) text reports how many of them arrived.
  if (!parser_.LengthKnown()) {
    error =
        u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
        u"lpdwNumberOfBytesRead=0：回應在長度欄位收到 " +
        DecimalText(parser_.LengthBytesSeen()) + u"/4 位元組時結束" + cause;
    return false;
  }
  error = u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0：" +
          parser_.FramingState() + cause;
  return false;
}
