// A desktop of the test's own for opening URLs: temporary XDG folders that hold
// the machine's shared data but none of its applications, and whose
// mimeapps.list makes a recording program the default handler of the schemes
// named (x-scheme-handler/SCHEME), and of no other. Each start of the program appends one
// line, "ARGC ARGUMENTS", to a file, then runs the shell text `thenRun` when one
// is given (with the arguments in "$@"). GIO reads these folders once per process,
// so the environment belongs to a child process or the application under test.
//
//   RecordingSchemeHandlers desktop({"inkora", "https"});
//   RunCommand({...}, 20000, desktop.env());          // or AppSession::setEnv
//   EXPECT_EQ(desktop.recorded(), std::vector<std::string>{"1 inkora:envelope/42"});
#pragma once

#include "support/child_process.h"
#include "support/test_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

class RecordingSchemeHandlers {
 public:
  explicit RecordingSchemeHandlers(const std::vector<std::string>& schemes, const std::string& thenRun = "")
      : owned_(std::make_shared<TempDir>()), root_(owned_->path()) {
    namespace fs = std::filesystem;
    fs::create_directories(dataHome() / "applications");
    // The machine's shared data (schemas, MIME types, icons) but none of its applications.
    fs::create_directories(root_ / "data-dirs");
    for (const char* shared : {"/usr/local/share", "/usr/share"}) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(shared, ignored))
        if (entry.path().filename() != "applications")
          fs::create_directory_symlink(entry.path(), root_ / "data-dirs" / entry.path().filename(), ignored);
    }
    fs::create_directories(root_ / "config");
    fs::path program = root_ / "record-open";
    // The file's path holds no character that the shell or the desktop entry would read.
    WriteFile(program,
              "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$*\" >> '" + recordFile().string() + "'\n" + thenRun + "\n");
    chmod(program.c_str(), 0755);

    std::string types, defaults;
    for (const std::string& scheme : schemes) {
      types += "x-scheme-handler/" + scheme + ";";
      defaults += "x-scheme-handler/" + scheme + "=inkora-test-recorder.desktop\n";
    }
    WriteFile(dataHome() / "applications/inkora-test-recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + program.string() +
                  " %u\nMimeType=" + types + "\n");
    WriteFile(dataHome() / "applications/mimeapps.list", "[Default Applications]\n" + defaults);
  }

  // The desktop whose env() this process was started with, not removed by it;
  // nullopt when there is none.
  static std::optional<RecordingSchemeHandlers> ofThisProcess() {
    const char* root = getenv(kRootVariable);
    if (!root || !*root) return std::nullopt;
    return RecordingSchemeHandlers(Adopted{}, root);
  }

  // Only these folders: no application or association of the machine or the user counts.
  Env env() const {
    return {{kRootVariable, root_.string()},
            {"XDG_DATA_HOME", dataHome().string()},
            {"XDG_DATA_DIRS", (root_ / "data-dirs").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_CONFIG_DIRS", (root_ / "config").string()},
            {"XDG_CURRENT_DESKTOP", std::nullopt}};
  }

  // One line per start of the program, in the order the starts wrote them.
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadTextFile(recordFile()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  static constexpr const char* kRootVariable = "INKORA_TEST_SCHEME_HANDLERS";

  struct Adopted {};
  RecordingSchemeHandlers(Adopted, std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path recordFile() const { return root_ / "opened.txt"; }

  std::shared_ptr<TempDir> owned_;  // none for the desktop of this process
  std::filesystem::path root_;
};
