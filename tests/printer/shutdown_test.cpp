// printer_service_main in this process, stopped with printer_service_shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "printer/printer_service.h"
#include "printer/service_harness.h"
#include "support/port_lock.h"

namespace {

using namespace printer_test;

TEST(PrinterServiceShutdown, AJobInProgressFinishesFirst) {
  PortLock lock;
  TempDir dir;
  const fs::path out = dir.path() / "out", log = dir.path() / "service.log";
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  setenv("INKORA_OUTPUT_DIR", out.c_str(), 1);
  setenv("INKORA_LOG_FILE", log.c_str(), 1);
  setenv("INKORA_LOG_LEVEL", "info", 1);
  unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(dir.path() / "home");

  printer_service_shutdown();  // nothing runs yet: no effect
  auto run = std::async(std::launch::async, [] { return printer_service_main(); });
  ASSERT_TRUE(WaitFor([&] { return ReadTextFile(log).find("Starting system.") != std::string::npos; }, 10000))
      << ReadTextFile(log);

  // Hold the job in its start: the queue folder is a FIFO until the test puts the folder back.
  const fs::path folder = out / "sign-myself";
  fs::remove_all(folder);
  ASSERT_EQ(mkfifo(folder.c_str(), 0600), 0);
  const std::string data = MakePdf(500000, 4);
  WriteFile(dir.path() / "d.pdf", data);
  std::string output;
  ASSERT_TRUE(IppPrint(kSignUri, "Held", dir.path() / "d.pdf", &output)) << output;
  ASSERT_TRUE(WaitFor([&] { return ReadTextFile(log).find("pausing queue") != std::string::npos; }, 10000))
      << ReadTextFile(log);

  printer_service_shutdown();
  // It only asked: the job has not printed and the service still runs.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  fs::remove(folder);
  fs::create_directories(folder);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(40)), std::future_status::ready) << ReadTextFile(log);
  EXPECT_EQ(run.get(), 0);

  std::vector<std::string> files = FilesIn(folder);
  ASSERT_EQ(files.size(), 1u) << ReadTextFile(log);
  EXPECT_EQ(files[0].rfind("Held_1_", 0), 0u);
  EXPECT_EQ(ReadTextFile(folder / files[0]), data);
  const std::string text = ReadTextFile(log);
  EXPECT_LT(text.find("[Job 1] Completed"), text.find("Shutting down system.")) << text;
  printer_service_shutdown();  // the record is cleared: no effect
}

}  // namespace
