// The application log of a test program, opened once in a temporary folder of
// its own; each test reads back only the lines written since it began.
#pragma once

#include "diagnostics/app_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

class AppLogCapture {
 public:
  // Opens the log (once per process, in a folder named after the prefix) and
  // notes where the lines of this test begin.
  void begin(const std::string& folderPrefix) {
    folder_ = openOnce(folderPrefix);
    flush();
    start_ = AppLogFile ? std::ftell(AppLogFile) : 0;
  }

  // What was logged since begin(), once everything queued has been written.
  std::string sinceBegin() const {
    flush();
    std::ifstream in(std::filesystem::path(folder_) / "inkora-print.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > static_cast<size_t>(start_) ? all.substr(static_cast<size_t>(start_)) : std::string();
  }

 private:
  static std::string openOnce(const std::string& folderPrefix) {
    static const std::string folder = [&] {
      std::string path =
          (std::filesystem::temp_directory_path() / (folderPrefix + "-" + std::to_string(getpid()))).string();
      appLogOpenInFolder(path);
      return path;
    }();
    return folder;
  }

  // Lines reach the file on the log queue: wait (bounded) for what is queued.
  static void flush() {
    if (!AppLogQueue) return;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    AppLogQueue->async([done] { done->set_value(); });
    future.wait_for(std::chrono::seconds(10));
  }

  std::string folder_;
  long start_ = 0;
};
