#include "base/error.h"

#include <cstring>

bool FailWithErrno(std::string* error, const std::string& what, int errno_value) {
  return Fail(error, what + ": " + std::strerror(errno_value));
}
