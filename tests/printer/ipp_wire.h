// IPP requests written byte by byte (any value tag, count, length or nesting, as no client library
// would send them), sent over TCP or the local socket with any HTTP framing, and the answer read.
#pragma once

#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "printer/ipp_request.h"
#include "printer/raw_http.h"
#include "support/print_client.h"

namespace printer_test {

// An IPP message as it goes on the wire (RFC 8010): the header, then groups of attributes.
class IppWire {
 public:
  IppWire(uint16_t op, int32_t request_id = 1) {
    put8(2);
    put8(0);
    put16(op);
    put32(static_cast<uint32_t>(request_id));
  }
  IppWire& group(uint8_t tag) {
    put8(tag);
    return *this;
  }
  // One value; an empty name adds a value to the attribute before.
  IppWire& value(uint8_t tag, const std::string& name, const std::string& bytes) {
    put8(tag);
    put16(static_cast<uint16_t>(name.size()));
    bytes_ += name;
    put16(static_cast<uint16_t>(bytes.size()));
    bytes_ += bytes;
    return *this;
  }
  IppWire& string(uint8_t tag, const std::string& name, const std::string& text) { return value(tag, name, text); }
  IppWire& integer(uint8_t tag, const std::string& name, int32_t v) { return value(tag, name, Be32(v)); }
  IppWire& boolean(const std::string& name, bool v) { return value(IPP_TAG_BOOLEAN, name, std::string(1, v)); }
  IppWire& range(const std::string& name, int32_t lower, int32_t upper) {
    return value(IPP_TAG_RANGE, name, Be32(lower) + Be32(upper));
  }
  IppWire& resolution(const std::string& name, int32_t x, int32_t y, uint8_t units) {
    return value(IPP_TAG_RESOLUTION, name, Be32(x) + Be32(y) + std::string(1, static_cast<char>(units)));
  }
  IppWire& begin_collection(const std::string& name) { return value(IPP_TAG_BEGIN_COLLECTION, name, ""); }
  IppWire& member(const std::string& name) { return value(IPP_TAG_MEMBERNAME, "", name); }
  IppWire& end_collection() { return value(IPP_TAG_END_COLLECTION, "", ""); }
  // The operation group's first attributes, which every request has.
  IppWire& operation_group(const std::string& target_name, const std::string& target_uri,
                           const std::string& user = "inkora-test") {
    group(IPP_TAG_OPERATION);
    string(IPP_TAG_CHARSET, "attributes-charset", "utf-8");
    string(IPP_TAG_LANGUAGE, "attributes-natural-language", "en");
    string(IPP_TAG_URI, target_name, target_uri);
    return string(IPP_TAG_NAME, "requesting-user-name", user);
  }
  IppWire& raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  std::string end() const { return bytes_ + std::string(1, IPP_TAG_END); }
  const std::string& so_far() const { return bytes_; }

  static std::string Be32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
  }

 private:
  void put8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void put16(uint16_t v) {
    put8(static_cast<uint8_t>(v >> 8));
    put8(static_cast<uint8_t>(v));
  }
  void put32(uint32_t v) { bytes_ += Be32(static_cast<int32_t>(v)); }
  std::string bytes_;
};

inline std::string QueueUri(const std::string& resource) { return "ipp://localhost:8632" + resource; }
inline std::string SystemUri() { return "ipp://localhost:8632" + kSystemResource; }

// A connected socket to the service: TCP port 8632 or the local socket; -1 when none.
inline int ConnectService(Via via) {
  if (via == Via::Tcp) return ConnectTo(8632);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = LocalSocketPath();
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
    close(s);
    return -1;
  }
  return s;
}

inline bool SendBytes(int s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The POST of BODY to RESOURCE: with Content-Length, or chunked in pieces of the sizes given
// (cycled; the rest in one) and always ended with the last chunk.
inline std::string HttpPost(const std::string& resource, const std::string& body,
                            const std::vector<size_t>& chunks = {}) {
  std::string http = "POST " + resource + " HTTP/1.1\r\nHost: localhost:8632\r\nContent-Type: application/ipp\r\n";
  if (chunks.empty()) return http + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  http += "Transfer-Encoding: chunked\r\n\r\n";
  size_t at = 0;
  for (size_t i = 0; at < body.size(); i++) {
    const size_t n = std::min(std::max<size_t>(chunks[i % chunks.size()], 1), body.size() - at);
    char size[32];
    snprintf(size, sizeof(size), "%zx\r\n", n);
    http += size + body.substr(at, n) + "\r\n";
    at += n;
  }
  return http + "0\r\n\r\n";
}

struct WireReply {
  int http_status = 0;  // 0 when no answer came
  int ipp_status = -1;  // -1 when the body is no IPP answer
  IppMessage ipp{nullptr, &ippDelete};
};

inline IppMessage ParseIpp(const std::string& bytes) {
  struct reader {
    const std::string* data;
    size_t at = 0;
  } r{&bytes};
  ipp_t* ipp = ippNew();
  const ipp_state_t state = ippReadIO(
      &r,
      [](void* ctx, ipp_uchar_t* buffer, size_t length) -> ssize_t {
        auto* rd = static_cast<reader*>(ctx);
        const size_t n = std::min(length, rd->data->size() - rd->at);
        memcpy(buffer, rd->data->data() + rd->at, n);
        rd->at += n;
        return static_cast<ssize_t>(n);
      },
      1, nullptr, ipp);
  if (state != IPP_STATE_DATA) {
    ippDelete(ipp);
    return {nullptr, &ippDelete};
  }
  return {ipp, &ippDelete};
}

// Sends the HTTP request and reads one answer.
inline WireReply Exchange(Via via, const std::string& http, int timeout_ms = 10000) {
  WireReply reply;
  const int s = ConnectService(via);
  if (s < 0) return reply;
  if (SendBytes(s, http)) {
    HttpReply r = ReadHttpReply(s, std::chrono::milliseconds(timeout_ms));
    reply.http_status = r.status;
    if (r.status == 200 && r.body.size() >= 8) {
      reply.ipp_status = (static_cast<unsigned char>(r.body[2]) << 8) | static_cast<unsigned char>(r.body[3]);
      reply.ipp = ParseIpp(r.body);
    }
  }
  close(s);
  return reply;
}

// The names of the attributes in the answer's unsupported group.
inline std::vector<std::string> UnsupportedNames(const WireReply& reply) {
  std::vector<std::string> names;
  if (!reply.ipp) return names;
  for (ipp_attribute_t* a = ippFirstAttribute(reply.ipp.get()); a; a = ippNextAttribute(reply.ipp.get()))
    if (ippGetGroupTag(a) == IPP_TAG_UNSUPPORTED_GROUP && ippGetName(a)) names.push_back(ippGetName(a));
  return names;
}

inline int JobIdOf(const WireReply& reply) {
  ipp_attribute_t* id = reply.ipp ? ippFindAttribute(reply.ipp.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
  return id ? ippGetInteger(id, 0) : 0;
}

}  // namespace printer_test
