/*
 * Picks the output base folder from an environment variable or the home folder, and maps between
 * queues and their folders by joining and splitting path text.
 */
#include "core/output_folders.h"

#include "core/paths.h"

#include <cstdlib>

namespace core {

std::string OutputBaseDirectory() {
  const char* value = std::getenv("INKORA_OUTPUT_DIR");
  if (value && value[0] != '\0') return value;
  return defaultOutputBaseDirectory();
}

std::string defaultOutputBaseDirectory() {
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return joinPath(home, "Library/Application Support/InkoraPrint");
  return "InkoraPrint";
}

std::string queueFolderPath(const std::string& base, const OutputQueue& queue) {
  return joinPath(base, queue.folderName);
}

const char* folderLabelForFile(const std::string& filePath) {
  // For "/base/request-signature/job.pdf" the parent's last component is "request-signature",
  // giving "request_signature"; an unknown or empty parent, as for "job.pdf", falls back to the
  // first queue's label.
  const std::string parentName = lastPathComponent(deletingLastPathComponent(filePath));
  for (const OutputQueue& queue : kOutputQueues)
    if (parentName == queue.folderName) return queue.pageLabel;
  return kSignMyselfQueue.pageLabel;
}

}  // namespace core
