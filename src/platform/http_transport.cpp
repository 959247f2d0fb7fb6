/*
 * Helpers shared by the platform transports for checking what may go on a request line and for
 * reading the heads of requests and answers. They cover the characters a host may hold, the body
 * length a request header block announces, whether an answer leaves its connection open, and the
 * text for a transfer ended by the rate floor. Each works on plain strings of CR LF-ended lines
 * and keeps no state between calls.
 */
#include "platform/http_transport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

bool CheckHttpHost(const std::string& host, std::string* error) {
  // An empty host is refused, and every character must be one of the listed ones: "[::1]" passes,
  // while "a/b" fails on the "/".
  const bool usable = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
  });
  // Fail puts the message into error, and its false becomes the result.
  return usable || Fail(error, "The host name cannot be used: \"" + host + "\"");
}

bool HasControlOrSpace(const std::string& text) {
  // The cast keeps bytes above 0x7F, such as UTF-8 letters, from passing as control characters: as
  // a signed char they are negative and would compare <= ' '.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of one "Content-Length:" line's text after the colon, or -1.
int64_t ContentLengthValue(const std::string& text) {
  // Accepts blanks, digits, then blanks, and nothing else: " 42 " gives 42, while "4 2", "" and
  // "-1" give -1.
  size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  int64_t value = 0;
  bool digits = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    // Checks before multiplying that value * 10 + digit stays within INT64_MAX: 922337203685477580
    // followed by a 7 is accepted, followed by an 8 it gives -1.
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
    // The name must start the line, and each block character is lowered before the comparison, so
    // "Content-Length:" and "CONTENT-LENGTH:" both match.
    const bool named =
        end - line >= kNameSize &&
        std::equal(
            kName, kName + kNameSize, header_block.begin() + static_cast<ptrdiff_t>(line),
            [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b); });
    if (named) {
      const int64_t value =
          ContentLengthValue(header_block.substr(line + kNameSize, end - line - kNameSize));
      // Repeated lines must agree: two lines of 10 give 10, while 10 and 11 give -1, as does one
      // bad value anywhere.
      if (value < 0 || (seen && value != found)) return -1;
      found = value;
      seen = true;
    }
    // Steps over CR LF; after a last line without CR LF, line passes the block's size and the loop
    // ends.
    line = end + 2;
  }
  return found;
}

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string LowerText(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

// The comma-separated tokens of a header value, without blanks, in lower case.
bool ValueHasToken(const std::string& value, const std::string& token) {
  size_t start = 0;
  // The <= also visits the empty token after a trailing comma; stepping past the final token ends
  // the loop.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    size_t first = start;
    size_t last = end;
    while (first < last && IsBlank(value[first])) ++first;
    while (last > first && IsBlank(value[last - 1])) --last;
    // Only the value side is lowered, so token must be given in lower case.
    if (LowerText(value.substr(first, last - first)) == token) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool AnswerKeepsConnection(const std::string& answer_head) {
  bool http11 = false;
  int status = 0;
  bool close = false;
  bool keep_alive = false;
  bool framed = false;
  bool first = true;
  for (size_t line = 0; line < answer_head.size();) {
    size_t end = answer_head.find("\r\n", line);
    if (end == std::string::npos) end = answer_head.size();
    const std::string text = answer_head.substr(line, end - line);
    line = end + 2;
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK": the version, then the status.
      if (text.compare(0, 5, "HTTP/") != 0) return false;
      const size_t space = text.find(' ');
      const std::string version = text.substr(5, space == std::string::npos ? 0 : space - 5);
      // Any version but 1.0, 0.9 or none counts as persistent by default; without a space after
      // the version it comes out empty, so it counts as not persistent.
      http11 = version != "1.0" && version != "0.9" && !version.empty();
      for (size_t i = space == std::string::npos ? text.size() : space + 1;
           i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Reads the digits right after the first space: "HTTP/1.1 200 OK" gives 200.
        status = status * 10 + (text[i] - '0');
      }
      continue;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = LowerText(text.substr(0, colon));
    const std::string value = text.substr(colon + 1);
    if (name == "connection") {
      close = close || ValueHasToken(value, "close");
      keep_alive = keep_alive || ValueHasToken(value, "keep-alive");
    } else if (name == "content-length") {
      framed = framed || ContentLengthValue(value) >= 0;
    } else if (name == "transfer-encoding") {
      framed = framed || ValueHasToken(value, "chunked");
    }
  }
  // An empty head or any "close" token ends the connection, whatever the other lines say.
  if (first || close) return false;
  // 1xx, 204 and 304 answers carry no body, so their end is known without framing lines.
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) framed = true;
  return framed && (http11 || keep_alive);
}

std::string RateFloorText(int64_t bytes_per_second, std::chrono::milliseconds window, int64_t bytes,
                          const std::string& host_port) {
  const int64_t ms = window.count();
  // Whole seconds are shown in s and the rest in ms: 10000 gives "10 s", 1500 gives "1500 ms".
  const std::string span =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "answer below " + std::to_string(bytes_per_second) + " bytes/s for " + span + ": " +
         std::to_string(bytes) + " bytes (" + host_port + ")";
}
