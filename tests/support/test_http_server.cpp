#include "support/test_http_server.h"

#include <gio/gio.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace {

// The head check runs before each read, so up to one more 64 KiB buffer can arrive before a head
// without a blank line is dropped.
constexpr size_t kMaxHead = 64 * 1024;
// A larger Content-Length drops the connection before anything is recorded.
constexpr size_t kMaxBody = 512u * 1024 * 1024;
// Bounds every wait for incoming data, so a silent client cannot block the serving thread forever.
constexpr int kIoTimeoutMs = 15000;

std::string trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// Waits for the socket to be readable; false on timeout or error.
bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  // A signal interrupting poll restarts the wait instead of counting as a timeout.
  do r = poll(&p, 1, kIoTimeoutMs);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

// A TCP socket bound to 127.0.0.1 and a port the system picks; -1 on failure.
int bindLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose; getsockname then reads the chosen port back into address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a peer that already closed yield an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const std::string& line : headerLines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The first matching line wins and lines without a colon are skipped; for example
    // "content-length:  12 " asked for as "Content-Length" gives "12".
    if (strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

TestHttpServer::TestHttpServer() {
  listener_ = bindLoopback(port_);
  if (listener_ < 0 || listen(listener_, 16) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  // Started last, so serve sees listener_ and port_ already set.
  thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a handler in released_.wait_for cannot miss it between its predicate
    // check and its wait.
    stopping_ = true;
  }
  released_.notify_all();
  // Joined before closing, so serve never polls a closed descriptor.
  thread_.join();
  close(listener_);
}

std::string TestHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpServer::enqueue(TestHttpReply reply) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(reply));
}

void TestHttpServer::setDefaultReply(TestHttpReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void TestHttpServer::setResponder(std::function<TestHttpReply(const RecordedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void TestHttpServer::setKeepBodies(bool keep) {
  std::lock_guard lock(mutex_);
  keepBodies_ = keep;
}

void TestHttpServer::setConcurrent(bool concurrent) {
  std::lock_guard lock(mutex_);
  concurrent_ = concurrent;
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TestHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool TestHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; handle notifies recorded_ after each request it
  // records.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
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
  released_.notify_all();
}

bool TestHttpServer::heldTooLong() const {
  std::lock_guard lock(mutex_);
  return heldTooLong_;
}

TestHttpReply TestHttpServer::nextReply(const RecordedRequest& request) {
  std::function<TestHttpReply(const RecordedRequest&)> responder;
  {
    std::lock_guard lock(mutex_);
    // Queued replies are used once each, oldest first; the responder and the default are reused
    // for every later request.
    if (!queued_.empty()) {
      TestHttpReply reply = std::move(queued_.front());
      queued_.pop_front();
      return reply;
    }
    if (!responder_) return default_;
    responder = responder_;
  }
  // Outside the lock: the responder may ask the server for what it recorded.
  return responder(request);
}

bool TestHttpServer::sleepUnlessStopping(std::chrono::milliseconds delay) {
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    // Checked every 10 ms, so a delay or pause ends within about 10 ms of the destructor starting.
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stopping_;
}

void TestHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stopping_ even when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    bool concurrent;
    {
      std::lock_guard lock(mutex_);
      // Read per connection, so a change takes effect from the next accepted connection on.
      concurrent = concurrent_;
    }
    if (concurrent) {
      connectionThreads_.emplace_back([this, connection] {
        handle(connection);
        close(connection);
      });
      continue;
    }
    handle(connection);
    close(connection);
  }
  for (std::thread& thread : connectionThreads_) thread.join();
}

void TestHttpServer::handle(int connection) {
  std::string received;
  size_t headEnd = std::string::npos;
  char buffer[64 * 1024];
  while (headEnd == std::string::npos) {
    if (received.size() > kMaxHead || !waitReadable(connection)) return;
    ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    received.append(buffer, static_cast<size_t>(n));
    headEnd = received.find("\r\n\r\n");
  }

  RecordedRequest request;
  // headEnd + 4 keeps the blank line in head; rest holds any body bytes that arrived in the same
  // reads as the head.
  request.head = received.substr(0, headEnd + 4);
  std::string rest = received.substr(headEnd + 4);
  size_t lineEnd = request.head.find("\r\n");
  std::string requestLine = request.head.substr(0, lineEnd);
  size_t space1 = requestLine.find(' ');
  size_t space2 = requestLine.find(' ', space1 + 1);
  request.method = requestLine.substr(0, space1);
  request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
  for (size_t at = lineEnd + 2; at < headEnd;) {
    size_t end = request.head.find("\r\n", at);
    request.headerLines.push_back(request.head.substr(at, end - at));
    at = end + 2;
  }

  size_t length = 0;
  // A missing or non-numeric value gives 0, so the body is taken as empty.
  if (auto value = request.header("Content-Length")) length = std::strtoull(value->c_str(), nullptr, 10);
  if (length > kMaxBody) return;
  bool keep;
  {
    std::lock_guard lock(mutex_);
    keep = keepBodies_;
  }
  // Bytes already read past the head count toward the body; anything beyond length is ignored.
  size_t got = std::min(rest.size(), length);
  if (keep) {
    request.body.reserve(length);
    request.body.append(rest, 0, got);
  }
  while (got < length) {
    if (!waitReadable(connection)) return;
    // Reads no more than what remains, so nothing past the announced body is consumed.
    ssize_t n = recv(connection, buffer, std::min(sizeof buffer, length - got), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (keep) request.body.append(buffer, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  // Set even when bodies are not kept, so large uploads still report their size.
  request.bodyLength = length;

  {
    std::lock_guard lock(mutex_);
    // Kept for the responder; large bodies are moved when there is none.
    if (responder_) requests_.push_back(request);
    else requests_.push_back(std::move(request));
  }
  recorded_.notify_all();
  {
    std::unique_lock lock(mutex_);
    // After 20 s the reply goes out anyway, and heldTooLong_ records that the hold outlasted the
    // limit.
    if (!released_.wait_for(lock, std::chrono::seconds(20), [this] { return !holding_ || stopping_; })) {
      heldTooLong_ = true;
    }
  }

  // Chosen only after the hold ends, so replies enqueued during a hold still apply to held
  // requests.
  TestHttpReply reply = nextReply(request);
  if (!sleepUnlessStopping(reply.delay)) return;
  if (reply.closeWithoutReply) return;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  if (!reply.noContentLength)
    out += "Content-Length: " + std::to_string(reply.contentLength.value_or(reply.body.size())) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (reply.pause.count() == 0) {
    sendAll(connection, out + reply.body);
  } else {
    if (!sendAll(connection, out)) return;
    // A pieceSize of 0 is treated as 1, so the loop always advances.
    const size_t piece = std::max<size_t>(reply.pieceSize, 1);
    for (size_t at = 0; at < reply.body.size(); at += piece) {
      // For a 10-byte body in 4-byte pieces, pieces start at 0, 4 and 8, and the hook runs once,
      // before the pause ahead of the piece at 8.
      if (at + piece >= reply.body.size() && reply.beforeLastPiece) reply.beforeLastPiece();
      if (!sleepUnlessStopping(reply.pause) || !sendAll(connection, reply.body.substr(at, piece))) return;
    }
  }
  // Ending the write side marks the end of the body for replies sent without a length; the caller
  // then closes.
  shutdown(connection, SHUT_WR);
}

std::string Gzip(const std::string& bytes) {
  GConverter* gzip = G_CONVERTER(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9));
  std::string out;
  std::vector<char> buffer(1 << 16);
  size_t at = 0;
  for (;;) {
    gsize read = 0, written = 0;
    GError* error = nullptr;
    GConverterResult result =
        g_converter_convert(gzip, bytes.data() + at, bytes.size() - at, buffer.data(), buffer.size(),
                            G_CONVERTER_INPUT_AT_END, &read, &written, &error);
    if (result == G_CONVERTER_ERROR) {
      g_clear_error(&error);
      // On a conversion error the bytes produced so far are returned.
      break;
    }
    at += read;
    out.append(buffer.data(), written);
    if (result == G_CONVERTER_FINISHED) break;
  }
  g_object_unref(gzip);
  return out;
}

int UnusedLoopbackPort() {
  // Stays 0 when binding fails, since bindLoopback sets it only on success.
  int port = 0;
  int fd = bindLoopback(port);
  if (fd >= 0) close(fd);
  return port;
}

ClosedPort::ClosedPort() {
  // Bound but never listening, so connections are refused while the descriptor stays open until
  // the destructor.
  fd_ = bindLoopback(port_);
  if (fd_ < 0) throw std::runtime_error("cannot bind on loopback");
}

ClosedPort::~ClosedPort() { close(fd_); }
