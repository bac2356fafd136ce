// A printed file that changes while it is sent is answered with an error: the
// service would otherwise get a mix of two documents, or another one than the
// page asked for, and the page would be told it succeeded.
#include "documents/upload_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// One upload at a time: reads the request until KEEP bytes of its body have
// come, waits until the test lets it go on, then reads the rest and answers
// with an envelope id (when the client still listens).
class PausingService {
 public:
  explicit PausingService(size_t pauseAfter) : pauseAfter_(pauseAfter) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PausingService() {
    goOn();
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/graphql"; }
  // Bounded: false when the pause never came.
  bool waitForPause() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return paused_; });
  }
  void goOn() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The body as received, once the request ended.
  std::string body() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; });
    return body_;
  }

 private:
  void serve() {
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string received;
    size_t bodyStart = std::string::npos, declared = 0;
    bool pausedOnce = false, whole = false;
    char buffer[64 * 1024];
    for (;;) {
      if (bodyStart == std::string::npos && (bodyStart = received.find("\r\n\r\n")) != std::string::npos) {
        bodyStart += 4;
        const std::string head = received.substr(0, bodyStart);
        size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) declared = std::stoull(head.substr(at + 16));
      }
      const size_t got = bodyStart == std::string::npos ? 0 : received.size() - bodyStart;
      if (bodyStart != std::string::npos && got >= declared) {
        whole = true;
        break;
      }
      if (!pausedOnce && bodyStart != std::string::npos && got >= pauseAfter_) {
        pausedOnce = true;
        std::unique_lock lock(mutex_);
        paused_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    if (whole) {
      const std::string reply = R"({"data":{"alphaCreateEnvelope":{"id":"ENV-1"}}})";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
      send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    close(connection);
    std::lock_guard lock(mutex_);
    body_ = bodyStart == std::string::npos ? std::string() : received.substr(bodyStart);
    done_ = true;
    changed_.notify_all();
  }

  size_t pauseAfter_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false, released_ = false, done_ = false;
  std::string body_;
  std::thread thread_;
};

// Far more than the loopback connection buffers, so that most of it is still
// to be read from the file when the service pauses.
constexpr size_t kFileSize = 24 * 1024 * 1024;
constexpr size_t kPauseAfter = 512 * 1024;

std::string fileOf(char fill) {
  std::string content(kFileSize, fill);
  content.replace(0, 8, "%PDF-1.7");
  return content;
}

void writeWhole(const std::string& path, const std::string& content, int flags) {
  int fd = open(path.c_str(), O_WRONLY | flags, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

}  // namespace

TEST_F(UploadTest, AFileThatChangesWhileItIsSentIsAnsweredWithAnError) {
  struct Row {
    const char* what;
    std::function<void(const std::string& path)> change;  // null: left as it is
  };
  const Row rows[] = {
      {"left as it is", nullptr},
      {"rewritten in place, same size", [](const std::string& p) { writeWhole(p, fileOf('B'), 0); }},
      {"rewritten in place, truncated first", [](const std::string& p) { writeWhole(p, fileOf('C'), O_TRUNC); }},
      {"grown", [](const std::string& p) { writeWhole(p, "more", O_APPEND); }},
      {"cut", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), kFileSize / 2), 0); }},
      {"another file under its name",
       [](const std::string& p) {
         writeWhole(p + ".new", fileOf('D'), O_CREAT | O_TRUNC);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       }},
  };
  size_t replies = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string original = fileOf('A');
    const std::string path = queueFile(std::string("doc ") + row.what + ".pdf", original);
    // An old modification time, so that any write now gives another one, however coarse the clock.
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

    PausingService service(kPauseAfter);
    post(message(path, service.url()));
    ASSERT_TRUE(service.waitForPause());
    if (row.change) row.change(path);
    service.goOn();
    ASSERT_TRUE(waitForReplies(++replies));
    const nlohmann::json record = reply(replies - 1);
    const std::string body = service.body();
    if (!row.change) {
      EXPECT_EQ(record, (nlohmann::json{{"path", path}, {"envelopeId", "ENV-1"}}));
      EXPECT_NE(body.find("Content-Type: application/pdf\r\n\r\n" + original + "\r\n--Boundary-"), std::string::npos)
          << "the file's bytes as they were, whole";
    } else {
      EXPECT_EQ(record, (nlohmann::json{{"path", path}, {"error", "File changed during upload"}}));
      EXPECT_NE(logSinceStart().find("[uploadPrintedFile] File changed while it was sent: " + path),
                std::string::npos)
          << logSinceStart();
    }
  }
}

TEST_F(UploadTest, AFileThatChangesOnceItsBytesWentButBeforeTheAnswerIsAnsweredWithAnError) {
  std::string path = queueFile("late.pdf", "%PDF-1.7 first");
  struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  server_->holdReplies();
  post(message(path));
  ASSERT_TRUE(server_->waitForRequests(1, std::chrono::seconds(30)));
  std::ofstream(path, std::ios::binary) << "%PDF-1.7 other";
  server_->releaseReplies();
  ASSERT_TRUE(waitForReplies(1));
  EXPECT_EQ(reply(0), (nlohmann::json{{"path", path}, {"error", "File changed during upload"}}));
}
