/*
 * Turns time-outs, errno values and libcurl result codes into the short cause texts both
 * transports report.
 */
#include <curl/curl.h>

#include <cstring>

#include "platform/curl_shared.h"

std::string DurationText(int64_t milliseconds) {
  // 180000 gives "180 s", 1500 gives "1500 ms" and 0 gives "0 s".
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
  return std::to_string(milliseconds) + " ms";
}

std::string OsErrorText(long os_errno) {
  char buffer[256];
  // The GNU variant may return a static text instead of filling buffer.
  return strerror_r(static_cast<int>(os_errno), buffer, sizeof(buffer));
}

std::string CurlCauseText(int curl_result, const std::string& curl_text, long os_errno,
                          const std::string& host, const std::string& host_port,
                          int64_t connect_timeout_ms) {
  // Every cause except the two name-resolution ones ends with the host and port in parentheses.
  const std::string where = " (" + host_port + ")";
  switch (static_cast<CURLcode>(curl_result)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "host name does not resolve: " + host;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy host name does not resolve: " + curl_text;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // The system's reason, when libcurl recorded one, takes the place of libcurl's own text.
      return (os_errno != 0 ? OsErrorText(os_errno) : curl_text) + where;
    case CURLE_OPERATION_TIMEDOUT:
      return "no connection within " + DurationText(connect_timeout_ms) + where;
    case CURLE_GOT_NOTHING:
      return "connection closed without an answer" + where;
    case CURLE_PARTIAL_FILE:
      return "connection closed before the end of the HTTP answer" + where;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "broken HTTP answer: " + curl_text + where;
    default:
      return curl_text + where;
  }
}
