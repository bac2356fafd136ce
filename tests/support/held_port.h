// A TCP port held by the test the way another program would hold it: bound
// and listening on one address until the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

class HeldPort {
 public:
  // ADDRESS is IPv4 or IPv6 text ("127.0.0.1", "::1").
  HeldPort(const char* address, int port) {
    const bool v6 = strchr(address, ':') != nullptr;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // As a server binds: connections the service closed a moment ago (TIME_WAIT) do not keep the
    // port from being held; a listener does.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int rc;
    if (v6) {
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, address, &a.sin6_addr);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address, &a.sin_addr);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    held_ = rc == 0 && listen(fd_, 4) == 0;
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};
