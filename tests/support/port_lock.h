// Tests that start the printer service (or the application, which starts it)
// share the fixed ports 8632, 9100 and 9101. Each such test holds this lock for
// its whole run, so that no two of them run at once, within one ctest run or
// across checkouts on the same machine.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class PortLock {
 public:
  PortLock() : fd_(open("/tmp/inkora-print-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~PortLock() {
    if (fd_ >= 0) close(fd_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_;
};
