// ReadServerResponse: reads the answer body of a sent request on the calling
// thread and takes the server's framing apart.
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
// Reading stops when the announced length has arrived (the 7 marker bytes
// counted, the prefix text not), or the prefix text alone reaches L, after
// four empty passes following a prefix text, after more than three failed
// reads, or when no byte has come for longer than the time limit.
#pragma once

#include <cstdint>
#include <string>

#include "net/answer_limits.h"
#include "net/check_connect_thread.h"
#include "pack/stream.h"
#include "platform/http_transport.h"

// Reads the answer of Request into Response (unpacked, position 0; untouched
// when the answer carries no payload, and on every failure). TimeLimit is the
// worker's; 60 or less counts as 180 seconds. Worker (may be null) tells
// through FLastStatus whether the transport reported the connection closed.
// ErrorText is not cleared at entry; on false it holds the message: the
// (01)/(02)/(03) texts followed by how far the framing got and the
// transport's reason, the server's text after "KVERR", the unpacking's
// message, or kLinkCancelledText when the link's cancel token was set
// (net/link_settings.h). Never throws.
//
// Limits bound the answer (net/answer_limits.h): an announced length above
// AnswerLengthBound(Limits), or more bytes collected than that, fails at
// once with "接收主機回傳資料時，資料超過上限：<size> > <bound>"; a payload
// that unpacks to more than Limits.MaxPayload fails with "Decompression
// error: output exceeds <MaxPayload> bytes".
bool ReadServerResponse(TTransportRequest* Request, TStream& Response, int32_t TimeLimit,
                        TCheckConnectThread* Worker, std::u16string& ErrorText,
                        const TAnswerLimits& Limits = TAnswerLimits());

// When failed is true and message (the error text of the transport call that
// failed) is not empty, puts it into text, cut at its first zero byte and
// without closing line breaks, and returns false; otherwise returns true and
// leaves text alone.
bool WinInetErrorText(bool failed, const std::string& message, std::u16string& text);
