#include "documents/upload_printed_file_handler.h"

#include "diagnostics/app_log.h"
#include "diagnostics/app_version.h"
#include "core/build_settings.h"
#include "bridge/js_escape.h"
#include "core/output_folders.h"
#include "bridge/page_call.h"
#include "platform/alert.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/uuid.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kGraphQLDocument =
    "mutation($in: AlphaCreateEnvelopeRequest!){ alphaCreateEnvelope(in: $in){ id } }";
constexpr const char* kMapPart = "{\"0\":[\"variables.in.documents.0\"]}";
constexpr const char* kCRLF = "\r\n";

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  free(resolved);
  return out;
}

// A printed file opened for upload, with the queue folder that holds it.
class PrintedFile {
 public:
  PrintedFile() = default;
  PrintedFile(const PrintedFile&) = delete;
  PrintedFile& operator=(const PrintedFile&) = delete;
  ~PrintedFile() {
    if (fd >= 0) close(fd);
    if (folderFd >= 0) close(folderFd);
  }

  int release() {
    int out = fd;
    fd = -1;
    return out;
  }

  int folderFd = -1;
  int fd = -1;
  std::string name;  // the entry's name inside the folder
  struct stat status {};
};

// The path is accepted when its real path names an entry directly inside one
// of the two resolved queue folders. The entry is opened relative to the opened
// folder without following a symbolic link and must be a regular file, so an
// entry swapped after the check can neither be read nor lead elsewhere.
bool openPrintedFile(const std::string& path, PrintedFile& file) {
  if (path.find('\0') != std::string::npos) return false;
  std::optional<std::string> resolved = realPath(path);
  if (!resolved) return false;
  size_t slash = resolved->rfind('/');
  if (slash == std::string::npos || slash + 1 >= resolved->size()) return false;
  std::string parent = slash == 0 ? "/" : resolved->substr(0, slash);
  file.name = resolved->substr(slash + 1);

  std::optional<std::string> folder;
  const std::string base = OutputBaseDirectory();
  for (const char* queue : {kSignMyselfFolder, kRequestSignatureFolder}) {
    std::optional<std::string> queueFolder = realPath(JoinPath(base, queue));
    if (queueFolder && *queueFolder == parent) folder = queueFolder;
  }
  if (!folder) return false;

  file.folderFd = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (file.folderFd < 0) return false;
  // The folder opened must still be the queue folder that was resolved.
  char link[PATH_MAX + 1];
  std::string self = "/proc/self/fd/" + std::to_string(file.folderFd);
  ssize_t length = readlink(self.c_str(), link, PATH_MAX);
  if (length < 0 || std::string(link, static_cast<size_t>(length)) != *folder) return false;

  // O_NONBLOCK: opening a FIFO planted in the folder must not hang the main thread.
  file.fd = openat(file.folderFd, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file.fd < 0) return false;
  if (fstat(file.fd, &file.status) != 0 || !S_ISREG(file.status.st_mode)) return false;
  return true;
}

// Removes the opened file's entry, only while the name still stands for it.
void removePrintedFile(const PrintedFile& file) {
  struct stat now {};
  if (fstatat(file.folderFd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev != file.status.st_dev || now.st_ino != file.status.st_ino) return;
  unlinkat(file.folderFd, file.name.c_str(), 0);
}

// The body: the framing before the file, the file's bytes read through its
// descriptor as the session sends them, and the closing boundary.
std::shared_ptr<platform::UrlBodyStream> multipartBody(std::string prefix, int fd, unsigned long long fileLength,
                                                        std::string suffix) {
  struct Descriptor {
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() { close(fd); }
    int fd;
  };
  auto descriptor = std::make_shared<Descriptor>(fd);
  auto stream = std::make_shared<platform::UrlBodyStream>();
  stream->length = prefix.size() + fileLength + suffix.size();
  stream->read = [prefix = std::move(prefix), suffix = std::move(suffix), descriptor, fileLength](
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
        ssize_t got = pread(descriptor->fd, dest + done, n, static_cast<off_t>(at - prefix.size()));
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

std::string lastPathComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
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

UploadPrintedFileHandler::AlertFunction UploadPrintedFileHandler::defaultAlert() {
  return [](const std::string& messageText, const std::string& informativeText) {
    platform::runModalAlert(messageText, informativeText);
  };
}

UploadPrintedFileHandler::UploadPrintedFileHandler(AlertFunction alert, platform::UrlSession& session)
    : alert_(std::move(alert)), session_(session) {}

void UploadPrintedFileHandler::didReceiveScriptMessage(const platform::ScriptValue& body) {
  if (!body.isString()) return;

  std::optional<nlohmann::json> parsed = platform::jsonRead(body.text);
  const nlohmann::json message = parsed && parsed->is_object() ? *parsed : nlohmann::json::object();
  auto stringMember = [&](const char* key) -> std::optional<std::string> {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::optional<std::string> path = stringMember("path");
  const std::optional<std::string> endpoint = stringMember("endpoint");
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
  const std::string N = lastPathComponent(P);
  PrintedFile file;
  if (!openPrintedFile(P, file)) {
    AppLog("[uploadPrintedFile] Cannot read file: %s", P.c_str());
    callbackPathError(P, "Cannot read file");
    return;
  }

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
  request.bodyStream = multipartBody(std::move(prefix), file.release(), size, std::move(suffix));

  AppLog("[uploadPrintedFile] Uploading %s (%llu KB) flow=%s", N.c_str(), size / 1024,
         textOfValue(message.at("envelopeFlowType")).c_str());
  auto self = shared_from_this();
  session_.dataTask(std::move(request),
                    [self, P](platform::UrlTaskResult result) { self->requestDidComplete(P, std::move(result)); });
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
      callbackPathError(path, text);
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
      callbackPathEnvelopeId(path, id);
      return;
    }
  }
  AppLog("[uploadPrintedFile] Missing envelope id in response: %s", utf8OrNull(result.data).c_str());
  callbackPathError(path, "Missing envelope id in response");
}

void UploadPrintedFileHandler::callbackPathEnvelopeId(const std::optional<std::string>& path,
                                                      const std::optional<std::string>& envelopeId) {
  fireCallback({{"path", path.value_or("")}, {"envelopeId", envelopeId.value_or("")}});
}

void UploadPrintedFileHandler::callbackPathError(const std::optional<std::string>& path,
                                                 const std::optional<std::string>& error) {
  fireCallback({{"path", path.value_or("")}, {"error", error.value_or("unknown")}});
}

void UploadPrintedFileHandler::fireCallback(const nlohmann::json& record) {
  std::optional<std::string> text = platform::jsonWrite(record);
  if (!text) {
    // Text that is not valid UTF-8 reaches the page with U+FFFD in its place.
    std::string repaired = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text = platform::jsonWrite(nlohmann::json::parse(repaired, nullptr, false));
  }
  if (!text) return;
  EvaluateInPage(webView_,
                 "window.inkora && typeof window.inkora._onUploadResult === 'function' && "
                 "window.inkora._onUploadResult('" +
                     EscapeForJSSingleQuotes(*text) + "')");
}
