// The acknowledged count is in the kernel's tcp_info, in a field the C
// library's copy of the structure does not have.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "socket_progress.h"

bool BytesAcknowledged(int fd, int64_t* bytes) {
  tcp_info info;
  std::memset(&info, 0, sizeof(info));
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return false;
  *bytes = static_cast<int64_t>(info.tcpi_bytes_acked);
  return true;
}

bool BytesUnacknowledged(int fd, int64_t* bytes) {
  int unacknowledged = 0;
  if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return false;
  *bytes = unacknowledged;
  return true;
}
