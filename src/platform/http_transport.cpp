#include "platform/http_transport.h"

#include <algorithm>

#include "base/error.h"

bool CheckHttpHost(const std::string& host, std::string* error) {
  const bool usable = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
  });
  return usable || Fail(error, "The host name cannot be used: \"" + host + "\"");
}
