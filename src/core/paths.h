// Path strings, taken apart and put together as text: nothing is resolved.
// Apart from that, the making of a folder that is the user's alone.
#pragma once

#include <string>

namespace core {

// Joins with exactly one separator between the parts.
std::string joinPath(const std::string& folder, const std::string& name);

// The last component, trailing separators ignored: "/a/b.pdf" -> "b.pdf",
// "/a/b/" -> "b", "/" -> "/", "b.pdf" -> "b.pdf", "" -> "".
std::string lastPathComponent(const std::string& path);

// Everything before the last component, without a trailing separator:
// "/a/b.pdf" -> "/a", "/b.pdf" -> "/", "b.pdf" -> "".
std::string deletingLastPathComponent(const std::string& path);

// Makes FOLDER (trailing separators ignored) and every missing level above it with
// mode 0700, whatever the umask. Failures are not reported: the caller's next use
// of the folder meets them.
void makeOwnerOnlyFolder(const std::string& folder);

// Makes PATH (relative to DIR_FD, or AT_FDCWD) one level, mode 0700 whatever the
// umask: 0 when made, else the error (EEXIST when something is there already).
int makeOwnerOnlyFolderAt(int dirFd, const char* path);

}  // namespace core
