#include "platform/http_transport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/error.h"

bool CheckHttpHost(const std::string& host, std::string* error) {
  const bool usable = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
  });
  return usable || Fail(error, "The host name cannot be used: \"" + host + "\"");
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of one "Content-Length:" line's text after the colon, or -1.
int64_t ContentLengthValue(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  int64_t value = 0;
  bool digits = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    if (value > (INT64_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
    digits = true;
  }
  while (at < text.size() && IsBlank(text[at])) ++at;
  return digits && at == text.size() ? value : -1;
}

}  // namespace

int64_t HeaderBlockContentLength(const std::string& header_block) {
  static constexpr char kName[] = "content-length:";
  constexpr size_t kNameSize = sizeof(kName) - 1;
  int64_t found = -1;
  bool seen = false;
  for (size_t line = 0; line < header_block.size();) {
    size_t end = header_block.find("\r\n", line);
    if (end == std::string::npos) end = header_block.size();
    const bool named =
        end - line >= kNameSize &&
        std::equal(
            kName, kName + kNameSize, header_block.begin() + static_cast<ptrdiff_t>(line),
            [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b); });
    if (named) {
      const int64_t value =
          ContentLengthValue(header_block.substr(line + kNameSize, end - line - kNameSize));
      if (value < 0 || (seen && value != found)) return -1;
      found = value;
      seen = true;
    }
    line = end + 2;
  }
  return found;
}
