// HTTP written by hand to the service's IPP port: requests with any Host or framing, and the
// answer read back from the same connection.
#pragma once

#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace printer_test {

// The IPP request as bytes on the wire.
inline std::string IppBytes(ipp_t* request) {
  std::string bytes;
  ippWriteIO(
      &bytes,
      [](void* out, ipp_uchar_t* data, size_t length) -> ssize_t {
        static_cast<std::string*>(out)->append(reinterpret_cast<char*>(data), length);
        return static_cast<ssize_t>(length);
      },
      1, nullptr, request);
  return bytes;
}

// A POST of the IPP bytes (and the document after them) to RESOURCE, with HOST as its Host.
inline std::string IppPost(const std::string& resource, const std::string& host, const std::string& body) {
  return "POST " + resource + " HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct HttpReply {
  int status = 0;  // 0 when no answer came
  std::string body;
};

// Reads one answer (headers and a Content-Length body) from the connection; what came before
// the connection ended or the time ran out when it is cut short.
inline HttpReply ReadHttpReply(int s, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data;
  size_t header_end = std::string::npos, length = 0;
  while (header_end == std::string::npos || data.size() < header_end + 4 + length) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      const size_t field = data.find("\r\nContent-Length: ");
      if (field < header_end) length = strtoul(data.c_str() + field + 18, nullptr, 10);
    }
  }
  HttpReply reply;
  if (data.rfind("HTTP/1.", 0) == 0 && data.size() > 12) reply.status = atoi(data.c_str() + 9);
  if (header_end != std::string::npos) reply.body = data.substr(header_end + 4);
  return reply;
}

}  // namespace printer_test
