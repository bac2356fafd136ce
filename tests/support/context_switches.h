// How often a thread has gone to sleep or been switched out since it began, read from its
// /proc/.../status: a thread that sleeps until it has work adds none while nothing happens.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Voluntary and involuntary context switches in the status file; 0 when it cannot be read.
inline long long ContextSwitchesIn(const std::filesystem::path& status_file) {
  std::ifstream status(status_file);
  long long total = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long long value = 0;
    if (fields >> key >> value && (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:"))
      total += value;
  }
  return total;
}
