// What the answer of one server call may hold, from what the call asked for.
// The response reader holds every answer to these limits, so that a broken
// or hostile server cannot make the launcher hold more than the call needs.
#pragma once

#include <cstdint>

// Largest answer the link accepts at all: an announced length, the
// collected bytes and the unpacked payload each stay at or below this.
inline constexpr int64_t kMaxAnswerBytes = 256LL << 20;

// Room an answer always has after its length field, whatever its payload
// limit: enough for an error text or a short prefix.
inline constexpr int64_t kSmallAnswerBytes = 64 << 10;

struct TAnswerLimits {
  // The largest unpacked payload the call can use (at most kMaxAnswerBytes).
  int64_t MaxPayload = kMaxAnswerBytes;
};

// The largest length L (the bytes after the length field: the marker and
// the packed payload, or the error marker and its text) of an answer within
// limits: "KVSTART" and the packed bound of MaxPayload (zlib's bound and the
// large-data marker), at least kSmallAnswerBytes; kMaxAnswerBytes for a
// payload limit of kMaxAnswerBytes. The collected bytes of an answer that
// announces no length are held to the same bound.
int64_t AnswerLengthBound(const TAnswerLimits& limits);
