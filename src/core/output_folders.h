// The output folders: one base folder, and below it one folder per queue. The
// printer service writes each job into its queue's folder; the desktop side
// lists, watches, uploads and deletes the printed files there. Both take the
// folders from here, so they always agree on where a queue's files are.
#pragma once

#include <string>

namespace core {

// One of the two PDF queues.
struct OutputQueue {
  const char* name;        // the queue's name
  const char* folderName;  // its folder below the base folder
  const char* pageLabel;   // how the page knows the folder
};

// The printer creates the queues in this order, and the watcher scans their folders so.
inline constexpr OutputQueue kOutputQueues[] = {
    {"Sign Myself (Inkora)", "sign-myself", "sign_myself"},
    {"Request Signature (Inkora)", "request-signature", "request_signature"},
};
inline constexpr const OutputQueue& kSignMyselfQueue = kOutputQueues[0];
inline constexpr const OutputQueue& kRequestSignatureQueue = kOutputQueues[1];

// INKORA_OUTPUT_DIR when set and not empty, taken unchanged (it may be
// relative); otherwise defaultOutputBaseDirectory(). Nothing is resolved or created.
std::string OutputBaseDirectory();

// HOME/Library/Application Support/InkoraPrint when HOME is set and not empty;
// otherwise "InkoraPrint", relative to the working folder.
std::string defaultOutputBaseDirectory();

// The queue's folder below the base folder.
std::string queueFolderPath(const std::string& base, const OutputQueue& queue);

// The page label of the queue whose folder name is exactly the last component
// of the file's parent folder; "sign_myself" for every other file.
const char* folderLabelForFile(const std::string& filePath);

}  // namespace core
