// Entries of the two queue folders as the page names them: a path is taken
// only when it names an entry directly inside one of the folders, and the entry
// is then reached through the opened folder, so that a name changed after the
// check can lead nowhere else.
//
// A queue folder counts by the printer's rule: the base folder may be reached
// through a symbolic link, but the queue folder itself must be a folder, not a
// link, so that both sides always agree on where a queue's files are. A link in
// its place is listed, read and removed through by nothing.
#pragma once

#include "core/unique_fd.h"

#include <optional>
#include <string>
#include <vector>

// The base folder as this run takes it, as the printer does at its start: the
// first time OutputBaseDirectory() names a folder, its real path when a link
// lies on its way (else the name as it is), kept for the rest of the run under
// that name. So a link re-pointed while the application runs does not lead
// this side away from where the printer goes on writing. Until the folder
// exists, the name unchanged. Any thread.
std::string runOutputBaseDirectory();

// Where OutputBaseDirectory() leads now (its real path), when that is no longer
// the folder runOutputBaseDirectory() stands for; nullopt otherwise.
std::optional<std::string> outputBaseDirectoryLeadsElsewhere();

// Whether the extension of the path's last component (the part after its last
// ".") is "pdf" in any letter case; a name without "." has none.
bool hasPdfExtension(const std::string& path);

class QueueFolderEntry {
 public:
  // Accepted when the path's real path (links, "." and ".." resolved, a
  // relative path taken from the working folder) names an entry directly
  // inside one of the two queue folders, each opened by openQueueFolder and
  // known by the real path of what was opened. nullopt otherwise, with the
  // reason in *whyNot when given (for a path that leads into a link in a queue
  // folder's place, that folder's path and why).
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

// The queue folder at FOLDER (the base folder's path joined with the queue's
// folder name), opened without following a link in its place; an invalid
// descriptor otherwise, with the error's text in *error ("A symbolic link, not
// a folder" for a link).
core::UniqueFd openQueueFolder(const std::string& folder, std::string* error);

// A queue folder opened by openQueueFolder, and its names as listOpenFolder gives them.
struct FolderListing {
  core::UniqueFd folder;
  std::vector<std::string> names;
};

// Opens the queue folder and lists it through that descriptor; nullopt (the
// error's text in *error) when it cannot be opened or its whole listing cannot
// be read.
std::optional<FolderListing> listQueueFolder(const std::string& folder, std::string* error);
