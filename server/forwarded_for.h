// The client behind a trusted reverse proxy, from X-Forwarded-For.
//
// Each proxy on the way appends the address it received the request from,
// so only the right end of the list can be believed: whatever lies left of
// the first address a trusted proxy added may have been sent by the client
// itself. The header may come as several lines; they read as one list in
// their order.
#pragma once

#include <string>

#include "http_request.h"

// The rightmost address of X-Forwarded-For, over all its lines, that is not
// trusted_proxy. Empty when the request has no such header or names only the
// proxy; "-" when the entry found is not an address (nothing a log line could
// be fooled by).
std::string ForwardedClient(const THttpRequest& http, const std::string& trusted_proxy);

// The address part of a peer written "address:port" or "[v6]:port".
std::string PeerAddress(const std::string& peer);

// The address a request is counted under by the per-address limits and named
// by in the log: the forwarded client when the request comes from
// trusted_proxy and names one, otherwise the peer's own address.
std::string ClientAddress(const THttpRequest& http, const std::string& trusted_proxy);
