// Runs the real printer service executable and ipptool for the printer tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace printer_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using Clock = std::chrono::steady_clock;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A small PDF document of about `size` bytes, distinct per seed.
inline std::string MakePdf(size_t size, unsigned seed = 1) {
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\n";
  unsigned x = seed * 2654435761u + 12345u;
  while (pdf.size() + 16 < size) {
    x = x * 1103515245u + 12345u;
    pdf.push_back(static_cast<char>(x >> 24));
  }
  pdf += "\n%%EOF\n";
  return pdf;
}

// Polls until pred holds or the time is up.
inline bool WaitFor(const std::function<bool()>& pred, int timeout_ms, int step_ms = 20) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/inkora-printer-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Restore write access that a test took away, so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::vector<char*> MakeEnvp(const Env& changes, std::vector<std::string>* storage) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("XDG_CONFIG_HOME");
  for (auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  for (auto& [k, v] : env) storage->push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : *storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  return envp;
}

struct CommandResult {
  int exit_code = -1;  // -1 when it timed out or could not run
  std::string output;  // standard output and standard error together
};

// Runs a program with its output captured; kills it after timeout_ms.
inline CommandResult RunCommand(const std::vector<std::string>& argv, int timeout_ms = 20000,
                                const Env& env = {}) {
  CommandResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC)) return result;
  std::vector<std::string> storage;
  std::vector<char*> envp = MakeEnvp(env, &storage);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[8192];
  bool timed_out = false;
  while (true) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// A connected TCP socket to ADDRESS (IPv4 or IPv6 text) and PORT, or -1.
inline int ConnectTo(int port, const char* address = "127.0.0.1") {
  int family = strchr(address, ':') ? AF_INET6 : AF_INET;
  int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline bool PortAccepts(int port, const char* address = "127.0.0.1") {
  int s = ConnectTo(port, address);
  if (s < 0) return false;
  close(s);
  return true;
}

// Sends DATA as one raw socket print job and closes the connection.
inline bool SendRaw(int port, const std::string& data, const char* address = "127.0.0.1") {
  int s = ConnectTo(port, address);
  if (s < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = write(s, data.data() + done, data.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  close(s);
  return ok;
}

// The printer service as a child process with its own environment and working folder.
class ServiceProcess {
 public:
  // run_as_uid: when the tests run as the superuser, a user for whom permission bits count.
  ServiceProcess(const std::string& exe, const Env& env, const fs::path& cwd, std::optional<uid_t> run_as_uid = {}) {
    std::vector<std::string> storage;
    std::vector<char*> envp = MakeEnvp(env, &storage);
    pid_ = fork();
    if (pid_ == 0) {
      if (run_as_uid && (setgid(*run_as_uid) || setuid(*run_as_uid))) _exit(125);
      if (chdir(cwd.c_str())) _exit(126);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
      execve(args[0], args, envp.data());
      _exit(127);
    }
  }
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once port 8632 accepts; false when the process ended first or the time ran out.
  bool WaitListening(int timeout_ms = 10000) {
    return WaitFor([&] { return Exited() || PortAccepts(8632); }, timeout_ms) && !Exited();
  }

  bool Exited() {
    if (pid_ <= 0) return true;
    if (reaped_) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }

  // Exit status once ended within timeout_ms, else nullopt.
  std::optional<int> WaitExit(int timeout_ms) {
    if (!WaitFor([&] { return Exited(); }, timeout_ms)) return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  void Signal(int sig) {
    if (!Exited()) kill(pid_, sig);
  }

  // Asks for a shutdown, then kills when it takes too long.
  void Stop(int timeout_ms = 15000) {
    if (Exited()) return;
    kill(pid_, SIGTERM);
    if (!WaitExit(timeout_ms)) {
      kill(pid_, SIGKILL);
      WaitExit(5000);
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Gives a folder tree to a user (for a service that runs as that user).
inline void ChownTree(const fs::path& root, uid_t uid) {
  std::error_code ec;
  lchown(root.c_str(), uid, uid);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (lchown(it->path().c_str(), uid, uid)) {
    }
}

inline std::string ServiceExe() { return INKORA_PRINTER_SERVICE_EXE; }
inline std::string IppFile(const std::string& name) { return std::string(INKORA_PRINTER_TEST_IPP_DIR) + "/" + name; }

inline const char* kSignUri = "ipp://localhost:8632/ipp/print/Sign_Myself_(Inkora)";
inline const char* kRequestUri = "ipp://localhost:8632/ipp/print/Request_Signature_(Inkora)";
inline const char* kDefaultUri = "ipp://localhost:8632/ipp/print";
inline const char* kSystemUri = "ipp://localhost:8632/ipp/system";

// ipptool -t with -d name=value definitions and an optional document.
inline CommandResult Ipptool(const std::string& uri, const std::string& test_file,
                             const std::map<std::string, std::string>& defines = {},
                             const std::string& document = "", int timeout_ms = 20000) {
  std::vector<std::string> argv = {"/usr/bin/ipptool", "-t", "-T", "10"};
  for (auto& [k, v] : defines) {
    argv.push_back("-d");
    argv.push_back(k + "=" + v);
  }
  if (!document.empty()) {
    argv.push_back("-f");
    argv.push_back(document);
  }
  argv.push_back(uri);
  argv.push_back(test_file);
  return RunCommand(argv, timeout_ms);
}

// Regular files directly in a folder, by name.
inline std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace printer_test
