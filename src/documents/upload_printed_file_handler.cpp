#include "documents/upload_printed_file_handler.h"

#include "bridge/message_body.h"
#include "bridge/page_call.h"
#include "bridge/page_text.h"
#include "bridge/reply_limits.h"
#include "core/build_settings.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "diagnostics/app_log.h"
#include "diagnostics/app_version.h"
#include "documents/queue_folder_entry.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/uuid.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kGraphQLDocument =
    "mutation($in: AlphaCreateEnvelopeRequest!){ alphaCreateEnvelope(in: $in){ id } }";
constexpr const char* kMapPart = "{\"0\":[\"variables.in.documents.0\"]}";
constexpr const char* kCRLF = "\r\n";

// A printed file opened for upload, reached through its queue folder.
struct PrintedFile {
  QueueFolderEntry entry;
  core::UniqueFd fd;
  struct stat status {};
};

// The entry is opened without following a symbolic link and must be a regular
// file, so an entry swapped after the check can neither be read nor lead elsewhere.
std::optional<PrintedFile> openPrintedFile(const std::string& path) {
  std::optional<QueueFolderEntry> entry = QueueFolderEntry::find(path);
  if (!entry) return std::nullopt;
  // O_NONBLOCK: opening a FIFO planted in the folder must not hang the main thread.
  core::UniqueFd fd(openat(entry->folderFd(), entry->name().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return PrintedFile{std::move(*entry), std::move(fd), status};
}

// Removes the opened file's entry, only while the name still stands for it.
void removePrintedFile(const PrintedFile& file) {
  struct stat now {};
  const QueueFolderEntry& entry = file.entry;
  if (fstatat(entry.folderFd(), entry.name().c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev != file.status.st_dev || now.st_ino != file.status.st_ino) return;
  unlinkat(entry.folderFd(), entry.name().c_str(), 0);
}

// Whether the opened file's bytes are still those it had when opened: the same
// size and modification time. Any thread.
bool bytesUnchangedSinceOpened(const PrintedFile& file) {
  struct stat now {};
  return fstat(file.fd.get(), &now) == 0 && now.st_size == file.status.st_size &&
         now.st_mtim.tv_sec == file.status.st_mtim.tv_sec && now.st_mtim.tv_nsec == file.status.st_mtim.tv_nsec;
}

// Whether the file is still the one the page named: its bytes unchanged, and no
// other entry under its name. A file rewritten while it is sent would reach the
// service as a mix of two documents, or as another one than the page asked
// for; one replaced is no longer what the page's path leads to. Any thread.
bool unchangedSinceOpened(const PrintedFile& file) {
  if (!bytesUnchangedSinceOpened(file)) return false;
  struct stat named {};
  const QueueFolderEntry& entry = file.entry;
  if (fstatat(entry.folderFd(), entry.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return named.st_dev == file.status.st_dev && named.st_ino == file.status.st_ino;
}

// The body: the framing before the file, the file's bytes read through its
// descriptor as the session sends them (none once the file changed), and the
// closing boundary.
std::shared_ptr<platform::UrlBodyStream> multipartBody(std::string prefix, std::shared_ptr<const PrintedFile> file,
                                                        unsigned long long fileLength, std::string suffix) {
  auto stream = std::make_shared<platform::UrlBodyStream>();
  stream->length = prefix.size() + fileLength + suffix.size();
  stream->read = [prefix = std::move(prefix), suffix = std::move(suffix), file, fileLength](
                     char* dest, size_t size, std::uint64_t offset) -> long long {
    const std::uint64_t fileEnd = prefix.size() + fileLength;
    size_t done = 0;
    while (done < size) {
      const std::uint64_t at = offset + done;
      const size_t want = size - done;
      if (at < prefix.size()) {
        size_t n = std::min<size_t>(want, static_cast<size_t>(prefix.size() - at));
        std::memcpy(dest + done, prefix.data() + at, n);
        done += n;
      } else if (at < fileEnd) {
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(want, fileEnd - at));
        if (!bytesUnchangedSinceOpened(*file)) return -1;
        ssize_t got = pread(file->fd.get(), dest + done, n, static_cast<off_t>(at - prefix.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return done > 0 ? static_cast<long long>(done) : -1;  // shrunk or unreadable
        done += static_cast<size_t>(got);
      } else {
        const std::uint64_t suffixAt = at - fileEnd;
        if (suffixAt >= suffix.size()) break;
        size_t n = std::min<size_t>(want, static_cast<size_t>(suffix.size() - suffixAt));
        std::memcpy(dest + done, suffix.data() + suffixAt, n);
        done += n;
      }
    }
    return static_cast<long long>(done);
  };
  return stream;
}

// The file name as the multipart encoding of HTML forms escapes it.
std::string escapedFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      case '"': out += "%22"; break;
      default: out += c;
    }
  }
  return out;
}

std::string textOfValue(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return platform::jsonWrite(value).value_or("(null)");
}

std::string utf8OrNull(const std::string& data) {
  return g_utf8_validate_len(data.data(), data.size(), nullptr) ? data : "(null)";
}

std::string alertText(const std::string& name, unsigned long long length) {
  const double megabytes = static_cast<double>(length) / 1048576.0;  // shown rounded, a half to even
  gchar* text = g_strdup_printf("The file \"%s\" is too large to sign (%.0f MB). The limit is %d MB.", name.c_str(),
                                megabytes, UploadPrintedFileHandler::kUploadLimitMegabytes);
  std::string out = text;
  g_free(text);
  return out;
}

}  // namespace

UploadPrintedFileHandler::UploadPrintedFileHandler(platform::AlertFunction alert, platform::UrlSession& session)
    : alert_(std::move(alert)), session_(session) {}

void UploadPrintedFileHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  std::optional<nlohmann::json> parsed = bridge::readJsonTextBody(body);
  if (!parsed) return;
  const nlohmann::json& message = *parsed;
  const std::optional<std::string> path = bridge::stringMember(message, "path");
  const std::optional<std::string> endpoint = bridge::stringMember(message, "endpoint");
  const bool hasToken = message.contains("token");
  const bool hasName = message.contains("envelopeName");
  const bool hasFlowType = message.contains("envelopeFlowType");
  const std::string token = hasToken ? textOfValue(message.at("token")) : std::string();
  const bool tokenUsable = token.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
  if (!path || !endpoint || !hasToken || !hasName || !hasFlowType || !tokenUsable) {
    AppLog("[uploadPrintedFile] Invalid message -- missing required field");
    callbackPathError(path, "Missing required field");
    return;
  }

  const std::string& P = *path;
  const std::string N = core::lastPathComponent(P);
  std::optional<PrintedFile> opened = openPrintedFile(P);
  if (!opened) {
    AppLog("[uploadPrintedFile] Cannot read file: %s", P.c_str());
    callbackPathError(P, "Cannot read file");
    return;
  }

  PrintedFile& file = *opened;
  // The size is the opened file's; a file above the limit is never read.
  const auto size = static_cast<unsigned long long>(file.status.st_size);
  if (size > kUploadLimitBytes) {
    AppLog("[uploadPrintedFile] File too large: %llu bytes - deleting and alerting user.", size);
    removePrintedFile(file);
    callbackPathError(P, "native_handled");
    auto self = shared_from_this();
    std::string informative = alertText(N, size);
    platform::mainQueueAsync([self, informative] { self->alert_("File cannot be signed", informative); });
    return;
  }

  nlohmann::json operations = {
      {"query", kGraphQLDocument},
      {"variables",
       {{"in",
         {{"name", message.at("envelopeName")},
          {"envelopeFlowType", message.at("envelopeFlowType")},
          {"documents", nlohmann::json::array({nullptr})}}}}}};
  const std::optional<std::string> operationsText = platform::jsonWrite(operations);

  if (!operationsText) {
    callbackPathError(P, "Cannot serialise GraphQL operations");
    return;
  }

  const std::string boundary = "Boundary-" + platform::newUuidString();
  std::string prefix;
  prefix += "--" + boundary + kCRLF;
  prefix += std::string("Content-Disposition: form-data; name=\"operations\"") + kCRLF;
  prefix += std::string("Content-Type: application/json") + kCRLF + kCRLF;
  prefix += *operationsText;
  prefix += kCRLF;
  prefix += "--" + boundary + kCRLF;
  prefix += std::string("Content-Disposition: form-data; name=\"map\"") + kCRLF;
  prefix += std::string("Content-Type: application/json") + kCRLF + kCRLF;
  prefix += kMapPart;
  prefix += kCRLF;
  prefix += "--" + boundary + kCRLF;
  prefix += "Content-Disposition: form-data; name=\"0\"; filename=\"" + escapedFileName(N) + "\"" + kCRLF;
  prefix += std::string("Content-Type: application/pdf") + kCRLF + kCRLF;
  std::string suffix = std::string(kCRLF) + "--" + boundary + "--" + kCRLF;

  std::optional<platform::Url> url = platform::Url::parse(*endpoint);
  if (!url) {
    callbackPathError(P, "Invalid URL");
    return;
  }

  platform::UrlRequest request(*url);
  request.method = "POST";
  request.headers = {
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Authorization", "Bearer " + token},
      {"x-client-id", build_settings::kClientId},
      {"x-client-secret", build_settings::kClientSecret},
      {"x-client-version", AppVersionString()},
  };
  // The file's bytes never sit in memory whole: they are read through the
  // descriptor opened above while the request is sent.
  auto sent = std::make_shared<const PrintedFile>(std::move(file));
  request.bodyStream = multipartBody(std::move(prefix), sent, size, std::move(suffix));
  bridge::limitReplyForPage(request);

  AppLog("[uploadPrintedFile] Uploading %s (%llu KB) flow=%s", N.c_str(), size / 1024,
         textOfValue(message.at("envelopeFlowType")).c_str());
  auto self = shared_from_this();
  session_.dataTask(std::move(request), [self, P, sent](platform::UrlTaskResult result) {
    // Off the session's completion thread, as the relays' answers: reading and
    // logging the reply holds up no other request's answer.
    platform::globalQueueAsync([self, P, sent, result = std::move(result)]() mutable {
      // Whatever the service answered, it did not get the file as it was opened.
      if (!unchangedSinceOpened(*sent)) {
        AppLog("[uploadPrintedFile] File changed while it was sent: %s", P.c_str());
        self->callbackPathError(P, "File changed during upload");
        return;
      }
      self->requestDidComplete(P, std::move(result));
    });
  });
}

void UploadPrintedFileHandler::requestDidComplete(const std::string& path, platform::UrlTaskResult result) {
  if (result.error) {
    AppLog("[uploadPrintedFile] Network error: %s", result.error->description.c_str());
    callbackPathError(path, result.error->description);
    return;
  }
  if (!result.response || !result.response->isHttp) {
    callbackPathError(path, "Invalid URL");
    return;
  }
  const long status = result.response->statusCode;
  if (status < 200 || status > 299) {
    AppLog("[uploadPrintedFile] HTTP %ld: %s", status, utf8OrNull(result.data).c_str());
    callbackPathError(path, "HTTP " + std::to_string(status));
    return;
  }

  std::optional<nlohmann::json> reply = platform::jsonRead(result.data);
  if (reply && reply->is_object()) {
    auto errors = reply->find("errors");
    if (errors != reply->end() && errors->is_array() && !errors->empty()) {
      std::string text = "GraphQL error";
      const nlohmann::json& first = errors->front();
      if (first.is_object()) {
        auto messageText = first.find("message");
        if (messageText != first.end() && messageText->is_string()) text = messageText->get<std::string>();
      }
      AppLog("[uploadPrintedFile] GraphQL error: %s", text.c_str());
      callbackPathError(path, text, std::move(result.replyHold));
      return;
    }
    const nlohmann::json* level = &*reply;
    for (const char* key : {"data", "alphaCreateEnvelope", "id"}) {
      auto next = level->is_object() ? level->find(key) : level->end();
      if (!level->is_object() || next == level->end()) {
        level = nullptr;
        break;
      }
      level = &*next;
    }
    if (level && level->is_string() && !level->get<std::string>().empty()) {
      const std::string id = level->get<std::string>();
      AppLog("[uploadPrintedFile] OK -> envelope %s", id.c_str());
      callbackPathEnvelopeId(path, id, std::move(result.replyHold));
      return;
    }
  }
  AppLog("[uploadPrintedFile] Missing envelope id in response: %s", utf8OrNull(result.data).c_str());
  callbackPathError(path, "Missing envelope id in response");
}

void UploadPrintedFileHandler::callbackPathEnvelopeId(const std::optional<std::string>& path,
                                                      const std::optional<std::string>& envelopeId,
                                                      std::shared_ptr<platform::UrlReplyHold> hold) {
  fireCallback({{"path", path.value_or("")}, {"envelopeId", envelopeId.value_or("")}}, std::move(hold));
}

void UploadPrintedFileHandler::callbackPathError(const std::optional<std::string>& path,
                                                 const std::optional<std::string>& error,
                                                 std::shared_ptr<platform::UrlReplyHold> hold) {
  fireCallback({{"path", path.value_or("")}, {"error", error.value_or("unknown")}}, std::move(hold));
}

void UploadPrintedFileHandler::fireCallback(const nlohmann::json& record,
                                            std::shared_ptr<platform::UrlReplyHold> hold) {
  std::optional<std::string> text = platform::jsonWrite(record);
  if (!text) {
    // Text that is not valid UTF-8 reaches the page with U+FFFD in its place.
    std::string repaired = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text = platform::jsonWrite(nlohmann::json::parse(repaired, nullptr, false));
  }
  if (!text) return;
  bridge::callPage(_webView, bridge::pageExpression(
                                 "window.inkora && typeof window.inkora._onUploadResult === 'function' && "
                                 "window.inkora._onUploadResult('%s')",
                                 {bridge::EscapeForJSSingleQuotes(*text)}),
                   [hold = std::move(hold)](const platform::JavaScriptResult&) {});
}
