// A server call made in a transfer loop (platform/transfer_set.h): the
// request of one attempt, and its answer taken apart as the bytes arrive,
// with the framing, limits and texts of PostServerRequest and
// ReadServerResponse (net/post_server_request.h, net/response_reader.h).
//
// Only calls without a request body of their own are made here (the
// envelope then never needs a divided upload); the caller drives the set,
// decides on attempts and judges the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_limits.h"
#include "net/answer_parser.h"
#include "pack/progress.h"
#include "pack/stream.h"
#include "platform/transfer_set.h"

// What every call needs besides its arguments, passed along explicitly.
struct TLinkContext {
  THttpAccess Access = THttpAccess::Preconfigured;
  // Milliseconds: establishing the connection, and inactivity while the
  // request goes out or the answer comes in.
  int32_t ConnectTimeout = 60000;
  int32_t SendTimeout = 180000;
  int32_t ReceiveTimeout = 180000;
  // The least rate of an answer once it has begun (0: none).
  int32_t MinAnswerRate = 1024;
  int32_t MinAnswerRateWindow = 60000;
  // Checked by the loop that drives the calls; may be null.
  const TCancelToken* Cancel = nullptr;
};

// The context of the process's link settings: the proxy mode of the launch
// parameters and the time-outs of net/link_settings.h (no cancel token).
TLinkContext ProcessLinkContext();

// The session of a transfer set for calls in that context, with at most
// connections_per_host connections to one server.
TTransferSetOptions TransferSetOptionsFor(const TLinkContext& context,
                                          int32_t connections_per_host);

// The request of one attempt of a call without a request body: the same
// bytes PostServerRequest sends for it.
TTransferRequest ServerCallRequest(const std::u16string& ObjectName, const std::u16string& Command,
                                   const std::u16string& Host, int32_t Port,
                                   const std::vector<std::u16string>& Params);

// One attempt's answer, fed by the transfer's handler calls.
class TServerCallAnswer {
 public:
  explicit TServerCallAnswer(const TAnswerLimits& limits) : parser_(limits) {}

  void Head(int http_status) {
    head_ = true;
    parser_.SetHttpStatus(http_status);
  }
  // The length the answer announces, once its four bytes are among those
  // taken and more (which are not taken); nullopt before.
  std::optional<uint32_t> AnnouncedLength(std::string_view more) const;
  // Takes answer bytes; false when the answer broke its limits (the
  // transfer is then to be cancelled; End gives the text).
  bool Data(std::string_view bytes) {
    return parser_.Push(bytes) != TAnswerParser::TState::kFailed;
  }
  // Answer bytes held in memory.
  int64_t HeldBytes() const { return parser_.HeldBytes(); }

  // The attempt's outcome once the transfer has ended: true with the
  // unpacked payload in response (position 0), or false with the text in
  // error: the answer's own failure (limits, "KVERR" text, unpacking), the
  // send failure ("連線主機失敗E021：HttpSendRequest Connection fail:" and
  // the transport's text) when no answer came, or the (02)/(03) texts of an
  // answer cut short, with how far the framing got and the transport's text.
  // An answer ends with its HTTP framing or its connection (the (03) cases
  // of an answer that announces no length then read what came).
  bool End(TTransferEnd end, const std::string& message, TStream& response, std::u16string& error);

 private:
  TAnswerParser parser_;
  bool head_ = false;
};
