// Child processes for tests: a program run to its end with its output
// captured, or kept running in the background with an environment and working
// folder of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_files.h"

// Changes to the test's own environment: a value sets the variable, nullopt unsets it.
using Env = std::map<std::string, std::optional<std::string>>;

// The test's environment with the changes made (XDG_CONFIG_HOME always unset),
// as execve takes it; `storage` keeps the strings.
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
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[8192];
  bool timed_out = false;
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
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

// A program running in the background with its own environment and working folder;
// stopped (SIGTERM, then SIGKILL) at the latest when this object goes.
class ChildProcess {
 public:
  // run_as_uid: when the tests run as the superuser, a user for whom permission bits count.
  // args: the arguments after the program's name.
  ChildProcess(const std::string& exe, const Env& env, const std::filesystem::path& cwd,
               std::optional<uid_t> run_as_uid = {}, const std::vector<std::string>& args = {}) {
    std::vector<std::string> storage;
    std::vector<char*> envp = MakeEnvp(env, &storage);
    std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (run_as_uid && (setgid(*run_as_uid) || setuid(*run_as_uid))) _exit(125);
      if (chdir(cwd.c_str())) _exit(126);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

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

// Gives a folder tree to a user (for a child that runs as that user).
inline void ChownTree(const std::filesystem::path& root, uid_t uid) {
  std::error_code ec;
  lchown(root.c_str(), uid, uid);
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (lchown(it->path().c_str(), uid, uid)) {
    }
}
