// One zlib stream (RFC 1950) decoded in one call from memory into memory,
// where the system has a decoder for whole buffers; elsewhere every call
// answers kNotAvailable and the caller uses the streaming TInflater
// (platform/zlib_codec.h).
//
// Except for the one case named at the end, the decoder agrees with
// TInflater on every stream it decodes: the same bytes out, the end of the
// stream at the same place. Whatever it does not
// decode cleanly it reports without a text, so that the caller can take the
// streaming path and give that path's result and message: damaged data, a
// header that asks for a preset dictionary, or one that declares a window
// smaller than 32 KiB (the streaming decoder holds such a stream to its
// window, this one would not) are kNotDecodable; a stream cut off before
// the end of its check value is kNotDecodable or kDidNotFit (the missing
// end may read as more output), never kDone. The one difference: the
// reserved length codes 286 and 287 and distance codes 30 and 31, which no
// encoder writes and zlib refuses, decode here when the stream's check value
// matches the output they give.
#pragma once

#include <cstddef>

enum class TWholeInflate {
  kDone,          // the whole stream decoded
  kDidNotFit,     // the output needs more than the capacity
  kNotDecodable,  // no complete, valid stream at the start of the input
  kNotAvailable,  // no whole-buffer decoder on this system
};

// Whether this system has the decoder; without it InflateWhole always answers
// kNotAvailable.
bool WholeInflateAvailable();

// Decodes the zlib stream at the start of in[0, in_size) into
// out[0, capacity). On kDone, out[0, out_size) is the output and
// in_used the stream's own bytes (bytes after the stream are not looked at).
// On anything else out holds an unspecified part of the output and in_used
// and out_size are 0. Any thread; never throws except std::bad_alloc.
TWholeInflate InflateWhole(const char* in, size_t in_size, char* out, size_t capacity,
                           size_t& in_used, size_t& out_size);
