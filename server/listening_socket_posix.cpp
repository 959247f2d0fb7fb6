/*
 * Turns the listen address into a socket address by trying an IPv4 literal, then an IPv6 literal,
 * then a name lookup, and sets the port in whichever form results. It then opens a socket of that
 * family, binds, listens and reads back the bound port. TScopedFd closes the socket on each early
 * return and hands it over only on success.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/error.h"
#include "base/scoped_fd.h"
#include "listening_socket.h"
#include "server_defaults.h"

int OpenListeningSocket(const std::string& address, int requested_port, int* port, bool* ipv6,
                        std::string* error) {
  // Built before any parsing, so bind and listen errors name the address and port as asked.
  const std::string where = address + ":" + std::to_string(requested_port);
  if (requested_port < 0 || requested_port > 65535) {
    *error = "bad port: " + std::to_string(requested_port);
    return -1;
  }
  sockaddr_storage storage;
  // Zeroed so that fields not set below, such as the IPv6 scope and flow label, stay zero.
  std::memset(&storage, 0, sizeof(storage));
  socklen_t length = 0;
  int family = AF_INET;
  // Both views alias one buffer, and only the one matching family is filled in.
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(requested_port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    family = AF_INET6;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(requested_port));
    length = sizeof(sockaddr_in6);
  } else {
    // A host name ("localhost"): its first IPv4 address, else its first IPv6.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failed lookup or an empty IPv4 result falls back to an IPv6 lookup.
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) {
      hints.ai_family = AF_INET6;
      if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0) found = nullptr;
    }
    if (!found) {
      *error = "bad listen address (no such host): " + address;
      return -1;
    }
    std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    family = found->ai_family;
    freeaddrinfo(found);
    // The lookup was made without a service, so the port is written here after copying.
    if (family == AF_INET) {
      in4->sin_port = htons(static_cast<uint16_t>(requested_port));
    } else {
      in6->sin6_port = htons(static_cast<uint16_t>(requested_port));
    }
  }
  *ipv6 = family == AF_INET6;
  TScopedFd socket_holder(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_holder.Get();
  if (fd < 0) {
    *error = std::string("cannot create a socket: ") + ErrnoText(errno);
    return -1;
  }
  const int one = 1;
  // Lets a restarted server bind a port whose old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(fd, server_defaults::kListenBacklog) != 0) {
    *error = "cannot listen on " + where + ": " + ErrnoText(errno);
    return -1;
  }
  sockaddr_storage bound;
  socklen_t bound_length = sizeof(bound);
  // With requested port 0, this yields the port the kernel picked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return socket_holder.Release();
}

bool CanonicalAddressText(const std::string& text, std::string* canonical) {
  // c_str stops at an embedded NUL, so "::1\0x" would otherwise pass as "::1".
  if (text.find('\0') != std::string::npos) return false;
  // Sized for IPv6, so it holds either family's address.
  unsigned char bytes[sizeof(in6_addr)];
  char form[INET6_ADDRSTRLEN];
  for (const int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), bytes) == 1 &&
        inet_ntop(family, bytes, form, sizeof(form)) != nullptr) {
      *canonical = form;
      return true;
    }
  }
  return false;
}
