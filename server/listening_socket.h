// The server's listening socket: bound and listening, before the HTTP layer
// takes it over.
#pragma once

#include <string>

// Binds address:requested_port (an IPv4 or IPv6 address, or a host name:
// its first IPv4 address, else its first IPv6 one; port 0 picks a free port)
// and listens. Returns the descriptor, with *port the port bound and *ipv6
// the family; -1 with a message naming the address when it cannot
// ("cannot listen on 127.0.0.1:80: Permission denied").
int OpenListeningSocket(const std::string& address, int requested_port, int* port, bool* ipv6,
                        std::string* error);

// When text is an IPv4 or IPv6 address literal ("10.0.0.5", "::1"; no
// brackets, no zone, no host name), true with *canonical its standard form,
// the one the log names peers in ("0:0::01" gives "::1"). False otherwise,
// *canonical left as it was.
bool CanonicalAddressText(const std::string& text, std::string* canonical);
