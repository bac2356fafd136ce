// A test fixture running the real printer service in a temporary folder; holds the port lock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <regex>

#include "printer/service_harness.h"
#include "support/port_lock.h"

namespace printer_test {

inline std::string RegexEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (strchr(".^$|()[]{}*+?\\", c)) out += '\\';
    out += c;
  }
  return out;
}

// How often PART occurs in TEXT, overlapping ones included.
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The one file in `folder` whose name is PREFIX, a date, "_", a time and ".pdf".
inline std::optional<std::string> PrintedFile(const fs::path& folder, const std::string& prefix) {
  std::regex re("^" + RegexEscape(prefix) + "[0-9]{8}_[0-9]{6}\\.pdf$");
  std::optional<std::string> found;
  for (auto& f : FilesIn(folder))
    if (std::regex_match(f, re)) {
      if (found) return std::nullopt;
      found = f;
    }
  return found;
}

inline bool WaitPrinted(const fs::path& folder, const std::string& prefix, const std::string& data,
                        int timeout_ms = 10000) {
  return WaitFor([&] {
    auto f = PrintedFile(folder, prefix);
    return f && ReadTextFile(folder / *f) == data;
  }, timeout_ms);
}

// The spool folder of process `pid` in `parent`, or "" when there is not exactly one.
inline fs::path SpoolFolderOf(const fs::path& parent, pid_t pid) {
  std::regex re("^" + RegexEscape(".inkora-spool-" + std::to_string(pid) + "-") + "[A-Za-z0-9]{6}$");
  fs::path found;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(parent, ec))
    if (std::regex_match(e.path().filename().string(), re)) {
      if (!found.empty()) return {};
      found = e.path();
    }
  return found;
}

// One service run in a temporary folder with its own HOME and log.
class Service : public ::testing::Test {
 protected:
  void Start(Env env = {}, std::optional<fs::path> cwd = std::nullopt, bool expect_listening = true,
             std::optional<uid_t> run_as = std::nullopt) {
    log_ = dir_.path() / "service.log";
    if (!env.count("HOME")) env["HOME"] = home().string();
    if (!env.count("INKORA_OUTPUT_DIR")) env["INKORA_OUTPUT_DIR"] = out().string();
    env["INKORA_LOG_FILE"] = log_.string();
    if (!env.count("INKORA_LOG_LEVEL")) env["INKORA_LOG_LEVEL"] = "info";
    // The framework's temporary files stay inside the run's folder.
    if (!env.count("TMPDIR")) env["TMPDIR"] = (dir_.path() / "tmp").string();
    if (env["TMPDIR"]) fs::create_directories(*env["TMPDIR"]);
    // A desktop session's runtime folder, which holds the spool folder.
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all);
    if (!env.count("XDG_RUNTIME_DIR")) env["XDG_RUNTIME_DIR"] = run().string();
    fs::create_directories(home());
    if (run_as) ChownTree(dir_.path(), *run_as);
    service_ = std::make_unique<ServiceProcess>(ServiceExe(), env, cwd.value_or(dir_.path()), run_as);
    if (expect_listening) {
      // The listeners exist before the queues; the system runs once both are made.
      ASSERT_TRUE(service_->WaitListening() && WaitLog("Starting system.")) << "service did not start:\n" << Log();
    }
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path out() const { return dir_.path() / "out"; }
  fs::path StateFile() const { return home() / "Library/Application Support/Inkora Tavrin.state"; }
  fs::path run() const { return dir_.path() / "run"; }
  // The service's spool folder in `parent` (the runtime folder unless told), or "" when there is
  // not exactly one.
  fs::path SpoolFolder(std::optional<fs::path> parent = std::nullopt) const {
    return SpoolFolderOf(parent.value_or(run()), service_->pid());
  }
  // Document files in the spool folder and files in the queue folders. The state saving keeps
  // each job of the history (a canceled one too) as a ".ipp" attribute file in the spool folder.
  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    const fs::path spool = SpoolFolder();
    if (spool.empty()) left.push_back("(no single spool folder of the service)");
    for (const fs::path& f : {spool, out() / "sign-myself", out() / "request-signature"})
      for (auto& name : FilesIn(f))
        if (f != spool || fs::path(name).extension() != ".ipp") left.push_back((f.filename() / name).string());
    return left;
  }
  std::string Log() const { return ReadTextFile(log_); }
  bool WaitLog(const std::string& text, int timeout_ms = 10000) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout_ms);
  }
  fs::path WriteDoc(const std::string& name, const std::string& data) {
    fs::path p = dir_.path() / name;
    WriteFile(p, data);
    return p;
  }
  void TearDown() override { service_.reset(); }

  PortLock lock_;
  TempDir dir_;
  fs::path log_;
  std::unique_ptr<ServiceProcess> service_;
};

}  // namespace printer_test
