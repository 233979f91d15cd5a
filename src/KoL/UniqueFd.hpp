// The one owner of a file descriptor: sockets, pipes, epoll and event descriptors alike.
//
// Invariants: a descriptor is owned by exactly one UniqueFd and closed exactly once, when
// its owner is destroyed or given another one; a moved-from owner holds nothing (-1).
#pragma once

#include <unistd.h>

namespace KoL {

class UniqueFd {
public:
  UniqueFd() = default;
  // Takes `fd`; a negative value (a failed call's result) means none.
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and answers close()'s result (a delayed write error shows here); -1 with
  // EBADF when none is held.
  int close() { return ::close(release()); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : fd;
  }

private:
  int fd_ = -1;
};

} // namespace KoL
