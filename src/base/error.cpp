#include "base/error.h"

#include <cstring>

namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may or
// may not be in buffer), the POSIX one fills buffer and returns 0.
[[maybe_unused]] const char* TextOf(const char* text, const char* /*buffer*/) { return text; }
[[maybe_unused]] const char* TextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}

}  // namespace

std::string ErrnoText(int errno_value) {
  char buffer[256] = {};
#ifdef _WIN32
  if (strerror_s(buffer, sizeof(buffer), errno_value) != 0) return "unknown error";
  return buffer;
#else
  return TextOf(strerror_r(errno_value, buffer, sizeof(buffer)), buffer);
#endif
}

bool FailWithErrno(std::string* error, const std::string& what, int errno_value) {
  return Fail(error, what + ": " + ErrnoText(errno_value));
}
