// The error convention of the system.
//
// An operation that can fail returns bool and, on failure, puts a short
// message into its last parameter, std::string* error (UTF-8; may be
// nullptr when the caller does not want the text). On success the error
// text is left as it was. Nothing is raised to the caller. Lower layers
// that work on streams (streams, compression) throw EStreamError
// (base/stream.h) instead; the link layer catches at its boundary.
//
// The message says what failed and on what (a path, a host, a command) and
// never carries a secret. Messages users see are the system's own texts.
#pragma once

#include <string>

// Puts message into error (when given) and returns false, so that a failure
// path reads "return Fail(error, ...);".
inline bool Fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// Fail with "<what>: <reason>" where reason is the text of the errno value.
bool FailWithErrno(std::string* error, const std::string& what, int errno_value);

// The text of an errno value. Any thread (strerror may share one buffer
// between threads).
std::string ErrnoText(int errno_value);
