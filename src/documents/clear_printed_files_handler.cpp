/*
 * Removes each PDF-named entry from every output queue folder and logs each result. Each folder is
 * opened and listed once, and the removals go through that open descriptor. A folder that cannot
 * be opened or fully listed is logged and skipped, and the other folders still proceed.
 */
#include "documents/clear_printed_files_handler.h"

#include "core/output_folders.h"
#include "diagnostics/app_log.h"
#include "documents/queue_folder_entry.h"

#include <optional>
#include <string>
#include <vector>

void ClearPrintedFilesHandler::didReceiveScriptMessage(const platform::ScriptValue&) {
  const std::string base = runOutputBaseDirectory();
  for (const core::OutputQueue& queue : core::kOutputQueues) {
    const std::string folder = core::queueFolderPath(base, queue);
    // Listed and cleared through one open folder: every name removed is one
    // that this folder's listing held.
    std::string error;
    std::optional<FolderListing> listing = listQueueFolder(folder, &error);
    if (!listing) {
      AppLog("[clearPrintedFiles] Cannot scan directory %s: %s", folder.c_str(), error.c_str());
      continue;
    }
    for (const std::string& name : listing->names) {
      if (!hasPdfExtension(name)) continue;
      // A folder whose name ends in ".pdf" is removed with everything in it. A name that fails is
      // logged, and the loop goes on to the next one.
      if (QueueFolderEntry::removeFolderEntry(listing->folder.get(), name, &error))
        AppLog("[clearPrintedFiles] Deleted %s/%s", queue.folderName, name.c_str());
      else
        AppLog("[clearPrintedFiles] Failed to delete %s/%s: %s", queue.folderName, name.c_str(), error.c_str());
    }
  }
}
