// TScopedFd: the one owner of a POSIX file descriptor. It closes the
// descriptor when destroyed or reset; it is moved, never copied. A negative
// value means "no descriptor". Used by one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

class TScopedFd {
 public:
  TScopedFd() = default;
  explicit TScopedFd(int fd) : fd_(fd) {}
  TScopedFd(TScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TScopedFd& operator=(TScopedFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  TScopedFd(const TScopedFd&) = delete;
  TScopedFd& operator=(const TScopedFd&) = delete;
  ~TScopedFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
