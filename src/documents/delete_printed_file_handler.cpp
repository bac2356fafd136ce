#include "documents/delete_printed_file_handler.h"

#include "core/paths.h"
#include "diagnostics/app_log.h"
#include "documents/queue_folder_entry.h"

#include <optional>
#include <string>

void DeletePrintedFileHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  if (!body.isString() || body.text.empty()) return;
  const std::string& path = body.text;
  const std::string name = core::lastPathComponent(path);

  // The entry is removed through the queue folder that the check opened, so a
  // name or folder swapped for a link after the check leads nowhere else.
  std::string error;
  std::optional<QueueFolderEntry> entry = QueueFolderEntry::find(path, &error);
  if (!entry || !entry->remove(&error)) {
    AppLog("[deletePrintedFile] Failed to delete %s: %s", name.c_str(), error.c_str());
    return;
  }
  AppLog("[deletePrintedFile] Deleted %s", name.c_str());
}
