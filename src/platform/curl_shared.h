// What the two libcurl transports (http_transport_curl.cpp,
// transfer_set_curl.cpp) share: the kept connections and the cause texts,
// so that a failure reads the same whichever of them met it. For those two
// files only.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

// The process-wide cache of kept connections (and name lookups) of every
// libcurl request, blocking or in a transfer set: a piece request may go
// out on the connection the file question before it kept, which a server
// that serves its connections in turn needs. Null when libcurl could not
// be set up. Any thread (the share locks).
CURLSH* CurlSharedConnections();

// A time-out in words: whole seconds where it is a whole number of them
// ("180 s"), else milliseconds ("250 ms").
std::string DurationText(int64_t milliseconds);

// The system's text for an errno value.
std::string OsErrorText(long os_errno);

// A failed transfer's cause in words: what went wrong and with whom.
// curl_result is the transfer's CURLcode, curl_text libcurl's own message
// for it (its error buffer, or the code's text), os_errno the system error
// libcurl saw (0: none); host_port is "h:p", connect_timeout_ms the
// connection limit (libcurl times only the connect phase).
std::string CurlCauseText(int curl_result, const std::string& curl_text, long os_errno,
                          const std::string& host, const std::string& host_port,
                          int64_t connect_timeout_ms);
