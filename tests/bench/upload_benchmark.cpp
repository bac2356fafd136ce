// Upload of a 150 MB printed file to the local HTTP test service: wall time and
// peak resident memory of the upload (the handler and URL session in a process
// of their own) beside `curl -F` sending the same file to the same service.
// Usage: bench_upload [runs (3)] [megabytes (150)]
#include "documents/upload_printed_file_handler.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp, so the children inherit this environment, including the
// INKORA_OUTPUT_DIR that main sets.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps only the last script the handler evaluates and ignores its completion; uploadOnce waits
// until that script is non-empty.
struct ReplyWebView : platform::WebView {
  std::string script;
  void evaluateJavaScript(const std::string& s, platform::JavaScriptCompletion) override { script = s; }
};

// Child mode: one upload through the handler; exits 0 when the envelope id came back.
int uploadOnce(const std::string& path, const std::string& endpoint) {
  auto view = std::make_shared<ReplyWebView>();
  auto handler = std::make_shared<UploadPrintedFileHandler>([](const std::string&, const std::string&) {});
  handler->setWebView(view);
  nlohmann::json message = {{"path", path}, {"token", "bench"}, {"endpoint", endpoint},
                            {"envelopeName", "bench"}, {"envelopeFlowType", "sign_myself"}};
  auto begin = Clock::now();
  // The upload request reaches the handler as JSON text in a String script value, the form a page
  // message takes.
  handler->didReceiveScriptMessage({platform::ScriptValue::Kind::String, message.dump()});
  std::fprintf(stderr, "message handled in %.3f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
  auto deadline = Clock::now() + std::chrono::minutes(5);
  // Pumps the default GLib main context without blocking until a script arrives or five minutes
  // pass; when no source was ready it sleeps 1 ms rather than spin.
  while (view->script.empty() && Clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exits 0 only when the page script contains "ENV-BENCH"; any other script, or none by the
  // deadline, gives 1.
  return view->script.find("ENV-BENCH") != std::string::npos ? 0 : 1;
}

// Wall time and peak memory of one child; status stays -1 when the child was not spawned or did
// not exit normally.
struct Run {
  double seconds = 0;
  double peakMegabytes = 0;
  int status = -1;
};

// Looks args[0] up on PATH, discards its stdout and stderr, and reaps it with wait4 to get that
// child's usage. ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MB. The time
// includes spawning the process.
Run runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  Run run;
  // A child that cannot be spawned yields the default Run, whose -1 status report counts as
  // failed.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Sorting by time makes front() the best run and runs[size / 2] the median: index 1 of 3 runs, or
// the upper middle of an even count. The peak is the maximum over all runs, and any non-zero
// status marks the line.
void report(const char* label, std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  double peak = 0;
  bool ok = true;
  for (const Run& r : runs) {
    peak = std::max(peak, r.peakMegabytes);
    ok &= r.status == 0;
  }
  std::printf("%-28s best %7.3f s  median %7.3f s  peak RSS %7.1f MB%s\n", label, runs.front().seconds,
              runs[runs.size() / 2].seconds, peak, ok ? "" : "  (A RUN FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode, run by runChild, so the handler's memory is measured in a process of its own.
  if (argc == 4 && std::string(argv[1]) == "--upload-once") return uploadOnce(argv[2], argv[3]);
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  long megabytes = argc > 2 ? std::max(1L, std::atol(argv[2])) : 150;

  // The process id in the name keeps simultaneous benchmarks apart.
  fs::path dir = fs::temp_directory_path() / ("bench-upload-" + std::to_string(getpid()));
  fs::create_directories(dir / "base/sign-myself");
  setenv("INKORA_OUTPUT_DIR", (dir / "base").c_str(), 1);
  fs::path file = dir / "base/sign-myself/bench.pdf";
  {
    // Real bytes on disk (not a sparse file), so both sides really read them.
    FILE* out = std::fopen(file.c_str(), "wb");
    // A fixed seed fills 1 MiB blocks (2^17 words of 8 bytes) with random, incompressible bytes;
    // resize_file pins the size at exactly megabytes × 1,048,576 bytes, e.g. 157,286,400 for 150.
    std::mt19937_64 random(42);
    std::vector<unsigned long long> block(1 << 17);
    for (long written = 0; written < megabytes * 1048576; written += static_cast<long>(block.size() * 8)) {
      for (auto& word : block) word = random();
      std::fwrite(block.data(), 8, block.size(), out);
    }
    std::fclose(out);
    fs::resize_file(file, static_cast<uintmax_t>(megabytes) * 1048576);
  }

  // The service runs in a process of its own, so its memory is not counted.
  fs::path self = fs::canonical("/proc/self/exe");
  // The test service is looked for beside this executable.
  fs::path serverProgram = self.parent_path() / "inkora-test-http-server";
  int toServer[2], fromServer[2];
  if (pipe(toServer) != 0 || pipe(fromServer) != 0) return 1;
  // The forked child reads from the toServer pipe as its stdin and writes to the fromServer pipe
  // as its stdout, where it prints its port; exit code 127 marks a failed exec.
  pid_t server = fork();
  if (server == 0) {
    dup2(toServer[0], STDIN_FILENO);
    dup2(fromServer[1], STDOUT_FILENO);
    close(toServer[1]);
    close(fromServer[0]);
    execl(serverProgram.c_str(), serverProgram.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toServer[0]);
  close(fromServer[1]);
  char portText[16] = "";
  // One read of up to 15 bytes; atoi then takes the leading digits as the port number.
  ssize_t n = read(fromServer[0], portText, sizeof portText - 1);
  if (n <= 0) {
    std::fprintf(stderr, "the test service did not start (%s)\n", serverProgram.c_str());
    return 1;
  }
  std::string endpoint = "http://127.0.0.1:" + std::to_string(std::atoi(portText)) + "/graphql";

  std::printf("upload of %ld MB (%ld bytes) to %s, %d runs each\n", megabytes, megabytes * 1048576, endpoint.c_str(),
              runs);
  std::vector<Run> ours, curl;
  for (int i = 0; i < runs; ++i) {
    // Ours and curl alternate within each run, so both meet the same conditions, and each runs in
    // its own process, so ru_maxrss covers one upload only.
    ours.push_back(runChild({self.string(), "--upload-once", file.string(), endpoint}));
    // "Expect:" keeps curl from waiting for a "100 Continue" the service never sends.
    curl.push_back(runChild({"curl", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-H", "Authorization: Bearer bench",
                             "-F", "operations={};type=application/json", "-F", "map={};type=application/json",
                             "-F", "0=@" + file.string() + ";type=application/pdf", endpoint}));
  }
  report("uploadPrintedFile (ours)", ours);
  report("curl -F", curl);

  // Closing the write end gives the service end of file on its stdin; waitpid then waits for it to
  // exit before the files are removed.
  close(toServer[1]);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
