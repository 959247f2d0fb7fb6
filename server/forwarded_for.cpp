/*
 * Picks the address a request is counted and logged under: the peer's own, or, when the peer is
 * the trusted proxy, the rightmost X-Forwarded-For entry that is not the proxy itself. Header
 * lines are walked last to first, and each line's comma-separated entries right to left.
 */
#include "forwarded_for.h"

#include <cctype>
#include <string_view>
#include <vector>

namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::string_view();
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool LooksLikeAddress(std::string_view text) {
  for (char c : text) {
    // Only hexadecimal digits, dots and colons pass, so an entry such as "unknown" comes back as
    // "-".
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
  }
  return true;
}

}  // namespace

std::string ForwardedClient(const THttpRequest& http, const std::string& trusted_proxy) {
  const std::vector<const std::string*> lines = http.Headers("X-Forwarded-For");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = **line;
    while (!rest.empty()) {
      const size_t comma = rest.rfind(',');
      const std::string_view entry =
          Trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      // Blank entries, as from ",," or a trailing comma, are skipped.
      if (entry.empty() || entry == trusted_proxy) continue;
      return LooksLikeAddress(entry) ? std::string(entry) : std::string("-");
    }
  }
  return std::string();
}

std::string PeerAddress(const std::string& peer) {
  if (!peer.empty() && peer.front() == '[') {
    const size_t close = peer.find(']');
    return close == std::string::npos ? peer : peer.substr(1, close - 1);
  }
  return peer.substr(0, peer.rfind(':'));
}

std::string ClientAddress(const THttpRequest& http, const std::string& trusted_proxy) {
  std::string address = PeerAddress(http.peer);
  if (trusted_proxy.empty() || address != trusted_proxy) return address;
  std::string client = ForwardedClient(http, trusted_proxy);
  return client.empty() ? address : client;
}
