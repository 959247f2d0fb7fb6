// ForwardedClient: the client named behind a trusted proxy is the rightmost
// X-Forwarded-For entry that is not the proxy, over every header line, so a
// client cannot put an address of its choice into the log.

#include "forwarded_for.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr char kProxy[] = "10.0.0.5";

struct TCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string client;
};

TEST(ForwardedForTest, RightmostAddressThatIsNotTheProxy) {
  const TCase cases[] = {
      {"no header", {{"Content-Type", "text/plain"}}, ""},
      {"one address", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"spaces and tabs", {{"X-Forwarded-For", " \t198.51.100.7 \t"}}, "198.51.100.7"},
      {"client-supplied entry on the left",
       {{"X-Forwarded-For", "192.0.2.66, 203.0.113.9"}},
       "203.0.113.9"},
      {"the proxy's own address on the right is passed over",
       {{"X-Forwarded-For", "192.0.2.66, 203.0.113.9, 10.0.0.5"}},
       "203.0.113.9"},
      {"two lines: the last line's address",
       {{"X-Forwarded-For", "192.0.2.66"}, {"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"two lines, other case of the name",
       {{"x-forwarded-for", "192.0.2.66, 192.0.2.67"}, {"X-FORWARDED-FOR", "203.0.113.9"}},
       "203.0.113.9"},
      {"two lines, the last naming only the proxy",
       {{"X-Forwarded-For", "192.0.2.66, 203.0.113.9"}, {"X-Forwarded-For", "10.0.0.5"}},
       "203.0.113.9"},
      {"empty entries are skipped",
       {{"X-Forwarded-For", "203.0.113.9,, ,"}, {"X-Forwarded-For", ""}},
       "203.0.113.9"},
      {"only the proxy", {{"X-Forwarded-For", "10.0.0.5, 10.0.0.5"}}, ""},
      {"IPv6", {{"X-Forwarded-For", "192.0.2.66, 2001:db8::7"}}, "2001:db8::7"},
      // What is not an address is never logged, and never skipped to reach
      // an address further left that the client may have chosen.
      {"not an address", {{"X-Forwarded-For", "198.51.100.7, evil\nline"}}, "-"},
      {"not an address in the last line",
       {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-For", "unknown"}},
       "-"},
  };
  for (const TCase& c : cases) {
    THttpRequest http;
    http.headers = c.headers;
    http.peer = std::string(kProxy) + ":4711";
    EXPECT_EQ(ForwardedClient(http, kProxy), c.client) << c.what;
  }
}

TEST(ForwardedForTest, HeadersListsEveryLineInOrder) {
  THttpRequest http;
  http.headers = {{"X-Forwarded-For", "a"}, {"Host", "h"}, {"x-forwarded-for", "b"}};
  const std::vector<const std::string*> values = http.Headers("X-Forwarded-For");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(*values[0], "a");
  EXPECT_EQ(*values[1], "b");
  EXPECT_EQ(*http.Header("X-FORWARDED-FOR"), "a");
  EXPECT_TRUE(http.Headers("Via").empty());
}

}  // namespace
