/*
 * Runs a one-thread HTTP server on loopback for tests. The constructor binds a free port and
 * starts serve, which accepts one connection at a time and hands it to handle. handle reads one
 * full request, records it under mutex_, signals changed_, waits while replies are held, then
 * answers with the current status and a "{}" JSON body. The destructor sets stopping_ and wakes
 * any held reply before joining the thread.
 */
#include "app/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel pick a free port; getsockname then reads back which one into
// port.
int boundLoopbackSocket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  // Trailing "\r" is also dropped; when the text is all blanks both finds give npos and the empty
  // string is returned.
  size_t end = text.find_last_not_of(" \t\r");
  return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

void sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    // An interrupted send is retried; any other error or a zero-byte send ends the write silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

TestHttpServer::TestHttpServer(int status) : status_(status) {
  listener_ = boundLoopbackSocket(port_);
  if (listen(listener_, 16) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Waking changed_ also ends a reply wait in handle, which checks stopping_, so join need not
  // wait out the 20 s.
  changed_.notify_all();
  thread_.join();
  close(listener_);
}

void TestHttpServer::setStatus(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void TestHttpServer::holdReplies() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void TestHttpServer::releaseReplies() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

bool TestHttpServer::heldTooLong() {
  std::lock_guard lock(mutex_);
  return heldTooLong_;
}

std::vector<RecordedRequest> TestHttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestHttpServer::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd ready{listener_, POLLIN, 0};
    // The 100 ms poll timeout bounds how late serve notices stopping_.
    if (poll(&ready, 1, 100) <= 0) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Connections are handled one at a time, so while a reply is held later clients wait in the
    // listen backlog.
    handle(connection);
    close(connection);
  }
}

// Reads one request (headers, then Content-Length bytes) within 10 s.
void TestHttpServer::handle(int connection) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string data;
  size_t headerEnd = std::string::npos;
  size_t contentLength = 0;
  bool continued = false;
  while (Clock::now() < deadline) {
    // The request is complete once the header block, its 4-byte blank-line terminator and
    // Content-Length body bytes are in; e.g. headerEnd 100 and length 5 need 109 bytes.
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) break;
    pollfd ready{connection, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char chunk[8192];
    ssize_t n = recv(connection, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(chunk, static_cast<size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      std::string head = lower(data.substr(0, headerEnd));
      size_t at = head.find("\r\ncontent-length:");
      // The head was lowered, so any capitalization matches; 17 is the length of the searched
      // text, and stoul skips the spaces before the value.
      if (at != std::string::npos) contentLength = std::stoul(head.substr(at + 17));
      // A client that sent "Expect: 100-continue" waits for this interim reply before its body;
      // continued limits it to one per request.
      if (!continued && head.find("\r\nexpect: 100-continue") != std::string::npos) {
        sendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n");
        continued = true;
      }
    }
  }
  // A request that timed out or never completed is dropped without a record or reply.
  if (headerEnd == std::string::npos || data.size() < headerEnd + 4 + contentLength) return;

  RecordedRequest request;
  std::string head = data.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t space1 = requestLine.find(' ');
  size_t space2 = requestLine.find(' ', space1 + 1);
  request.method = requestLine.substr(0, space1);
  request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
  size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (position < head.size()) {
    size_t end = head.find("\r\n", position);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(position, end - position);
    size_t colon = line.find(':');
    // Names are lowered and values trimmed; a repeated header keeps its last value.
    if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    position = end + 2;
  }
  request.body = data.substr(headerEnd + 4, contentLength);

  int status;
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
    // Recording and notifying come before the wait, so tests see the request while its reply is
    // held; after 20 s the reply goes out anyway and heldTooLong_ is set.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !holding_ || stopping_; })) {
      heldTooLong_ = true;
    }
    // The status is read after the wait, so a setStatus during a hold changes the answer to held
    // requests.
    status = status_;
  }
  sendAll(connection, "HTTP/1.1 " + std::to_string(status) +
                          " Test\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

ClosedPort::ClosedPort() { fd_ = boundLoopbackSocket(port_); }

ClosedPort::~ClosedPort() { close(fd_); }
