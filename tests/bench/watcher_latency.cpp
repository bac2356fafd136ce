// Print-to-page latency of the folder watcher, in process: for each job a file
// is written under its ".tmp" name and renamed to ".pdf", as the printer ends a
// job; the time from the rename to the page call on the main thread is taken.
// Usage: bench_watcher_latency [jobs (50)]
#include "bench_stats.h"
#include "documents/start_file_watcher_handler.h"

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct TimingWebView : platform::WebView {
  std::map<std::string, Clock::time_point> seen;  // by script
  void evaluateJavaScript(const std::string& script, platform::JavaScriptCompletion) override {
    seen.emplace(script, Clock::now());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
  char tmpl[] = "/tmp/bench-watcher-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("INKORA_OUTPUT_DIR", dir.c_str(), 1);

  auto view = std::make_shared<TimingWebView>();
  std::vector<double> latencies;
  {
    StartFileWatcherHandler handler;
    handler.setWebView(view);
    handler.didReceiveScriptMessage(platform::ScriptValue{});
    fs::path folder = dir / "request-signature";
    for (int i = 1; i <= jobs; ++i) {
      fs::path final = folder / ("bench_" + std::to_string(i) + ".pdf");
      std::ofstream(final.string() + ".tmp") << "%PDF-1.4\n%%EOF\n";
      Clock::time_point renamed = Clock::now();
      fs::rename(final.string() + ".tmp", final);
      size_t before = view->seen.size();
      Clock::time_point deadline = renamed + std::chrono::seconds(10);
      while (view->seen.size() == before && Clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
      if (view->seen.size() == before) {
        fprintf(stderr, "job %d: no page call within 10 s\n", i);
        return 1;
      }
      Clock::time_point called = std::max_element(view->seen.begin(), view->seen.end(), [](auto& a, auto& b) {
                                   return a.second < b.second;
                                 })->second;
      latencies.push_back(std::chrono::duration<double, std::milli>(called - renamed).count());
    }
  }
  fs::remove_all(dir);
  printf("jobs: %d (one at a time, each after the previous was announced)\n", jobs);
  printf("rename -> page call: median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms\n", percentile(latencies, 0.5),
         percentile(latencies, 0.95), *std::min_element(latencies.begin(), latencies.end()),
         *std::max_element(latencies.begin(), latencies.end()));
  printf("of which the stream's 1.0 s gathering is intended\n");
  return 0;
}
