// Files and waits for tests: whole files read and written, a temporary folder
// removed with everything in it, bounded polling.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// A whole file; empty when it cannot be read.
inline std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Polls until pred holds or the time is up.
inline bool WaitFor(const std::function<bool()>& pred, int timeout_ms, int step_ms = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

// A folder below /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/inkora-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Restore write access that a test took away, so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Regular files directly in a folder, by name.
inline std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below a folder, one line each, sorted: its relative path, and a
// file's content or a link's target, so that two looks can be compared.
inline std::string TreeText(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string line = fs::relative(it->path(), folder).string();
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) line += ": " + ReadTextFile(it->path());
    else line += "/";
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A queue folder that the user made a symbolic link to a folder of their own,
// which holds two PDFs, a text file and a folder named "Taxes.pdf" with a PDF
// in it and in a folder below. The queue folder must be absent or empty.
inline void MakeQueueFolderALink(const std::filesystem::path& queueFolder, const std::filesystem::path& userFolder) {
  namespace fs = std::filesystem;
  fs::create_directories(userFolder / "Taxes.pdf" / "receipts");
  WriteFile(userFolder / "Contract.pdf", "%PDF-1.4 contract");
  WriteFile(userFolder / "Scan.PDF", "%PDF-1.4 scan");
  WriteFile(userFolder / "notes.txt", "notes");
  WriteFile(userFolder / "Taxes.pdf" / "2025.pdf", "%PDF-1.4 taxes");
  WriteFile(userFolder / "Taxes.pdf" / "receipts" / "r.pdf", "%PDF-1.4 receipt");
  fs::remove(queueFolder);
  fs::create_directories(queueFolder.parent_path());
  fs::create_directory_symlink(userFolder, queueFolder);
}
