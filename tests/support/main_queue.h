// Running the main queue (the GLib default main context) from a test, which is
// where page calls and other main-queue tasks run.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

// Runs what the main queue holds now, and what that queues.
inline void DrainMainQueue() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main queue until `done`; false when it still is not after the timeout.
inline bool PumpMainQueueUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}
