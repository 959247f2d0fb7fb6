// PostServerRequest: the one operation through which every server call
// passes, and the header-field encoding of the request envelope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/answer_limits.h"
#include "pack/stream.h"

// Scrambles bytes in place: key starts at 0x5C1E; each byte b becomes
// b ^ (key >> 8), then key = (key + new byte) * 0x7F4D + 0xE17B (mod 65536).
void ScrambleHeaderText(std::string& text);

// Base64Encode(WireAlphabet, scrambled bytes).
std::string EncodeHeaderField(const std::string& text);

// One server call: a POST of Command to ObjectName on Host:Port, made in up
// to MaxAttempts attempts (0 and 1 both give one). Each attempt builds the
// request afresh from Params (UTF-16 "NAME:VALUE" items) and Body (read from
// position 0, not changed otherwise), sends it on a worker thread, and reads
// the framed answer (net/response_reader.h).
//
// Returns true when an answer was read and is no error answer; Response then
// holds the unpacked payload at position 0 (untouched when the answer carried
// none). On false, ErrorText holds the message of the last failure: a link
// text with its code (E007/E008/E009, E020/E021, (01)/(02)/(03)), the
// server's own text after "KVERR", "Exception:" + message, or what the
// divided upload left; Response is untouched unless the answer was read.
// ErrorText is cleared only at entry, so after a successful repeat it may
// still hold an earlier attempt's text: look at the result first.
//
// A failed send (and a failure to open the session, connection or request)
// is repeated after a 200 ms pause; a time-limit failure, a reader failure
// or a failed body-size step ends the call at once. CallerTimeLimit (seconds,
// 0: derived from the body size) is the worker's limit between reports of
// answer data (net/check_connect_thread.h).
//
// Limits bound what the answer may hold (net/answer_limits.h); an answer
// beyond them is a reader failure.
//
// Blocks the calling thread for the whole call. Any thread may call it;
// calls on different threads run independently. Never throws.
bool PostServerRequest(const std::u16string& ObjectName, const std::u16string& Command,
                       const std::u16string& Host, int32_t Port,
                       const std::vector<std::u16string>& Params, TStream& Body, TStream& Response,
                       std::u16string& ErrorText, int32_t CallerTimeLimit, int32_t MaxAttempts,
                       const TAnswerLimits& Limits = TAnswerLimits());
