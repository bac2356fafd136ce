#include "core/output_folders.h"

#include <glib.h>

#include <cstdlib>

std::string OutputBaseDirectory() {
  const char* value = std::getenv("INKORA_OUTPUT_DIR");
  if (value && value[0] != '\0') return value;
  return JoinPath(g_get_home_dir(), "Library/Application Support/InkoraPrint");
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string joined = folder;
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  if (joined != "/") joined += '/';
  size_t start = name.find_first_not_of('/');
  joined += start == std::string::npos ? std::string() : name.substr(start);
  return joined;
}

std::string FolderLabelForFile(const std::string& filePath) {
  std::string path = filePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  size_t parentSlash = parent.rfind('/');
  std::string parentName = parentSlash == std::string::npos ? parent : parent.substr(parentSlash + 1);
  return parentName == kRequestSignatureFolder ? "request_signature" : "sign_myself";
}
