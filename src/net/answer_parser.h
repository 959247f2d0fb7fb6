// TAnswerParser: the server's answer framing taken apart as its bytes come,
// in pieces of any size. The one implementation of the framing: the
// blocking reader (net/response_reader.h) pulls bytes from a request and
// pushes them here; a call driven by a transfer loop pushes what arrives.
//
// Answer framing (the HTTP answer body; the HTTP status is not looked at):
//   offset 0   L, 32-bit unsigned little-endian: bytes that follow (0: not
//              announced)
//   offset 4   "KVSTART" then the payload (L - 7 bytes), a packed stream
//              (pack/compression.h), or "KVERR" then an error text
// Bytes in front of "KVSTART" are the prefix text; an answer without
// "KVSTART" is all prefix text. A prefix text that begins with "KVERR" makes
// the answer an error answer; any other prefix text is ignored.
//
// The answer is complete when the announced length has arrived (the 7
// marker bytes counted, the prefix text not), or the prefix text alone
// reaches L. Bytes are taken a push at a time, whole: bytes after the end
// that came in the same push count as payload.
//
// Limits (net/answer_limits.h): an announced length above
// AnswerLengthBound(limits), or more bytes collected than that, fails at
// once with "接收主機回傳資料時，資料超過上限：<size> > <bound>"; a payload that
// unpacks to more than limits.MaxPayload fails with "Decompression error:
// output exceeds <MaxPayload> bytes".
//
// One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/answer_limits.h"
#include "pack/stream.h"

class TAnswerParser {
 public:
  enum class TState { kNeedMore, kComplete, kFailed };

  explicit TAnswerParser(const TAnswerLimits& limits);

  // The answer's HTTP status (0: not known), named in the hint of an
  // answer that is not in the framing.
  void SetHttpStatus(int status) { http_status_ = status; }

  // Takes bytes of the answer body. kFailed leaves the reason in Error().
  // Pushing after kComplete or kFailed changes nothing.
  TState Push(std::string_view bytes);
  TState State() const { return state_; }

  // The last push grew the prefix text, or found the marker with no prefix
  // text before it (the blocking reader counts empty passes from there).
  bool PrefixGrew() const { return prefix_grew_; }
  bool PrefixSeen() const { return prefix_seen_; }

  // The four bytes of L have come.
  bool LengthKnown() const { return length_bytes_ == kLengthSize; }
  int64_t LengthBytesSeen() const { return length_bytes_; }
  // The length field's bytes seen so far (LengthBytesSeen of them).
  const char* LengthField() const { return length_field_; }
  uint32_t Length() const { return length_; }
  // The answer bytes held: the packed payload and the prefix text.
  int64_t HeldBytes() const {
    return static_cast<int64_t>(body_.size()) + static_cast<int64_t>(prefix_.size());
  }

  // The answer judged once its bytes are all there (complete, or ended by
  // its connection): the payload unpacked into response (position 0;
  // untouched when the answer carries none, and on every failure). False
  // with the reason in error: the server's text after "KVERR", the
  // unpacking's message, or an answer with bytes but no marker. Never throws.
  bool Finish(TStream& response, std::u16string& error);

  // The message of a kFailed push.
  const std::u16string& Error() const { return error_; }

  // How far the framing got, for a message about an answer cut short: the
  // announced and received lengths, and the prefix text.
  std::u16string FramingState() const;
  // Said of an answer that is not in this system's framing.
  std::u16string NotFramedHint() const;

 private:
  TState Fail(std::u16string text);
  void TakeLength(std::string_view& bytes);
  void LookForMarker(std::string_view chunk);
  bool NotOk() const { return http_status_ != 0 && http_status_ != 200; }
  bool LengthLooksLikeText() const;
  void Unpack(TStream& response);
  bool UnpackWhole(TMemoryStream& response);
  size_t WholeCapacity() const;

  static constexpr int64_t kLengthSize = 4;

  const int64_t max_payload_;
  const int64_t bound_;
  int http_status_ = 0;
  TState state_ = TState::kNeedMore;
  char length_field_[kLengthSize] = {};
  int64_t length_bytes_ = 0;
  uint32_t length_ = 0;
  std::string body_;  // the packed answer after the marker
  std::string prefix_;
  bool marker_found_ = false;
  bool prefix_seen_ = false;
  bool prefix_grew_ = false;
  std::u16string error_;
};
