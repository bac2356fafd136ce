// A small HTTP/1.1 server for tests, on 127.0.0.1 and a port the system picks.
// It records every request as received and answers each with the next queued
// reply (or, with none queued, the responder's or the default one): a status,
// fields, a body (at once or piece by piece), after a delay, or by closing the
// connection without a word. One request per connection; one
// connection at a time unless told to serve each on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct TestHttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool closeWithoutReply = false;
  // When set, the head goes at once and the body in pieces of pieceSize bytes,
  // each after this pause.
  std::chrono::milliseconds pause{0};
  size_t pieceSize = 1;
  // With pause set: runs on the serving thread before the last piece goes, so
  // that a test can keep a reply coming in for as long as it needs.
  std::function<void()> beforeLastPiece{};
  // Announced in place of the body's length; with noContentLength, no length is
  // announced and the body ends when the connection closes.
  std::optional<unsigned long long> contentLength{};
  bool noContentLength = false;
};

struct RecordedRequest {
  std::string head;  // request line and header lines, through the blank line
  std::string body;  // exactly Content-Length bytes (empty when bodies are not kept)
  size_t bodyLength = 0;
  std::string method;
  std::string target;
  std::vector<std::string> headerLines;  // "Name: value", in order, without CR LF

  std::string raw() const { return head + body; }
  // The names of the header fields, in order.
  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    for (const std::string& line : headerLines) names.push_back(line.substr(0, line.find(':')));
    return names;
  }
  // The value of the first field of that name (any case), without surrounding blanks.
  std::optional<std::string> header(const std::string& name) const;
};

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;

  void enqueue(TestHttpReply reply);
  void setDefaultReply(TestHttpReply reply);
  // Answers each request that finds no queued reply; called on the serving thread.
  void setResponder(std::function<TestHttpReply(const RecordedRequest&)> responder);
  // Large uploads: record only the head and the length.
  void setKeepBodies(bool keep);
  // Before the first request: each connection is served on a thread of its own,
  // so that many requests can be in flight (and held) at once.
  void setConcurrent(bool concurrent);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // True once at least n requests have been recorded; false after the timeout.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // While held, a request is recorded at once but answered only on release
  // (or after 20 s, which heldTooLong then reports).
  void holdReplies();
  void releaseReplies();
  bool heldTooLong() const;

 private:
  void serve();
  void handle(int connection);
  TestHttpReply nextReply(const RecordedRequest& request);
  bool sleepUnlessStopping(std::chrono::milliseconds delay);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::condition_variable released_;
  bool holding_ = false;
  bool heldTooLong_ = false;
  std::deque<TestHttpReply> queued_;
  TestHttpReply default_;
  std::function<TestHttpReply(const RecordedRequest&)> responder_;
  bool keepBodies_ = true;
  bool concurrent_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connectionThreads_;  // touched only by the serving thread
  std::thread thread_;
};

// The bytes in gzip form, for a reply sent with "Content-Encoding: gzip".
std::string Gzip(const std::string& bytes);

// A loopback port on which nothing listens (bound, then closed).
int UnusedLoopbackPort();

// A loopback port that is bound but not listening: connecting to it is refused
// at once, and no one else can take it while this object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};
