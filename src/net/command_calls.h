// Command calls: the three ways the rest of the system talks to the server.
// Each passes its arguments to PostServerRequest and catches every exception
// at its boundary (ErrorText then holds the bare message). None throws.
// ErrorText is meaningful only when the result is false; ResultText is empty
// then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/answer_limits.h"
#include "pack/stream.h"

// No request body; the answer comes back as text (StreamToText).
bool CallCommandText(const std::u16string& ObjectName, const std::u16string& Command,
                     const std::u16string& Host, int32_t Port,
                     const std::vector<std::u16string>& Params, std::u16string& ResultText,
                     std::u16string& ErrorText, int32_t TimeLimit, int32_t MaxAttempts);

// With a request body (not released); the answer comes back as text.
bool CallCommandBodyText(const std::u16string& ObjectName, const std::u16string& Command,
                         const std::u16string& Host, int32_t Port,
                         const std::vector<std::u16string>& Params, TStream& Body,
                         std::u16string& ResultText, std::u16string& ErrorText, int32_t TimeLimit,
                         int32_t MaxAttempts);

// No request body; Response (owned by the caller) is emptied first, receives
// the unpacked answer and is left at position 0. Limits bound the answer
// (net/answer_limits.h).
bool CallCommandStream(const std::u16string& ObjectName, const std::u16string& Command,
                       const std::u16string& Host, int32_t Port,
                       const std::vector<std::u16string>& Params, TMemoryStream& Response,
                       std::u16string& ErrorText, int32_t TimeLimit, int32_t MaxAttempts,
                       const TAnswerLimits& Limits = TAnswerLimits());

// An empty stream gives an empty text; otherwise the bytes from the current
// position to the end through ByteTextToWide.
std::u16string StreamToText(TStream& stream);
