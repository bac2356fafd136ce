// Entries of the two queue folders as the page names them: a path is taken
// only when it names an entry directly inside one of the folders, and the entry
// is then reached through the opened folder, so that a name changed after the
// check can lead nowhere else.
#pragma once

#include "core/unique_fd.h"

#include <optional>
#include <string>
#include <vector>

// Whether the extension of the path's last component (the part after its last
// ".") is "pdf" in any letter case; a name without "." has none.
bool hasPdfExtension(const std::string& path);

class QueueFolderEntry {
 public:
  // Accepted when the path's real path (links, "." and ".." resolved, a
  // relative path taken from the working folder) names an entry directly
  // inside one of the two queue folders, resolved the same way. The folder is
  // then opened and confirmed to be that folder still. nullopt otherwise, with
  // the reason in *whyNot when given.
  static std::optional<QueueFolderEntry> find(const std::string& path, std::string* whyNot = nullptr);

  // The opened queue folder, and the entry's name in it.
  int folderFd() const { return folder_.get(); }
  const std::string& name() const { return name_; }

  // Removes whatever the name stands for in the opened folder now (see removeFolderEntry).
  bool remove(std::string* error) const { return removeFolderEntry(folderFd(), name(), error); }

  // Removes the entry NAME of the open folder: a file or a symbolic link (the
  // link itself) by its name, a folder with everything in it by a walk that
  // goes through opened folders only and never follows a symbolic link. The
  // first failure stops the removal; its text goes to *error.
  static bool removeFolderEntry(int folderFd, const std::string& name, std::string* error);

 private:
  QueueFolderEntry(core::UniqueFd folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

  core::UniqueFd folder_;
  std::string name_;
};

// The names in the open folder, "." and ".." left out, hidden names kept;
// nullopt (the error's text in *error) when the whole listing cannot be read.
std::optional<std::vector<std::string>> listOpenFolder(int folderFd, std::string* error);

// A folder opened by its path, and its names as listOpenFolder gives them.
struct FolderListing {
  core::UniqueFd folder;
  std::vector<std::string> names;
};

// Opens the folder at PATH and lists it through that descriptor; nullopt (the
// error's text in *error) when it cannot be opened or its whole listing cannot
// be read.
std::optional<FolderListing> listFolder(const std::string& path, std::string* error);
