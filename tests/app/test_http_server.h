// A tiny HTTP/1.1 server on 127.0.0.1 and a free port: one connection at a
// time, records each request and answers it with a chosen status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class TestHttpServer {
 public:
  explicit TestHttpServer(int status = 200);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  void setStatus(int status);

  // While held, a request is recorded at once but answered only on release
  // (or after 20 s, which heldTooLong then reports).
  void holdReplies();
  void releaseReplies();
  bool heldTooLong();

  std::vector<RecordedRequest> requests();
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout);

 private:
  void serve();
  void handle(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int status_;
  bool holding_ = false;
  bool heldTooLong_ = false;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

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
