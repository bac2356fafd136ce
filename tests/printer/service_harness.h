// Runs the real printer service executable for the printer tests.
#pragma once

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/pdf_fixtures.h"
#include "support/print_client.h"
#include "support/test_files.h"

namespace printer_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The printer service as a child process with its own environment and working folder.
class ServiceProcess : public ChildProcess {
 public:
  using ChildProcess::ChildProcess;

  // True once port 8632 accepts; false when the process ended first or the time ran out.
  bool WaitListening(int timeout_ms = 10000) {
    return WaitFor([&] { return Exited() || PortAccepts(8632); }, timeout_ms) && !Exited();
  }
};

inline std::string ServiceExe() { return INKORA_PRINTER_SERVICE_EXE; }
inline std::string IppFile(const std::string& name) { return std::string(INKORA_PRINTER_TEST_IPP_DIR) + "/" + name; }

}  // namespace printer_test
