// THttpRequest: one request as the HTTP layer delivers it: the header lines
// as they came (names and values undecoded), the body and the peer address.
// Nothing here knows the protocol; the request decoder reads it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct THttpRequest {
  std::vector<std::pair<std::string, std::string>> headers;  // raw names and values
  std::string body;
  std::string peer;  // "address:port", "[v6]:port", or "-"
  // The value of the first header of that name (compared without regard to
  // ASCII case), or null.
  const std::string* Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (SameName(key, name)) return &value;
    }
    return nullptr;
  }
  // The values of every header of that name, in the order they came.
  std::vector<const std::string*> Headers(std::string_view name) const {
    std::vector<const std::string*> values;
    for (const auto& [key, value] : headers) {
      if (SameName(key, name)) values.push_back(&value);
    }
    return values;
  }

 private:
  static bool SameName(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
      if (Lower(key[i]) != Lower(name[i])) return false;
    }
    return true;
  }
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
};
