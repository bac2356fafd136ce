#include "platform/url_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <strings.h>
#include <thread>
#include <utility>

namespace platform {

std::optional<std::string> UrlResponse::headerValue(const std::string& name) const {
  for (const HttpHeader& header : headers)
    if (strcasecmp(header.name.c_str(), name.c_str()) == 0) return header.value;
  return std::nullopt;
}

namespace {

struct Transfer {
  Transfer(UrlRequest r, UrlCompletion c) : request(std::move(r)), completion(std::move(c)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }

  UrlRequest request;
  UrlCompletion completion;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string data;
  std::vector<HttpHeader> responseHeaders;
  std::uint64_t streamOffset = 0;
  bool streamFailed = false;
  char errorBuffer[CURL_ERROR_SIZE] = "";
};

size_t readStream(char* dest, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const UrlBodyStream& stream = *transfer->request.bodyStream;
  std::uint64_t left = stream.length - std::min(stream.length, transfer->streamOffset);
  size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
  if (wanted == 0) return 0;
  long long got = stream.read ? stream.read(dest, wanted, transfer->streamOffset) : -1;
  // A body that ends before its announced length cannot be sent either.
  if (got <= 0 || static_cast<size_t>(got) > wanted) {
    transfer->streamFailed = true;
    return CURL_READFUNC_ABORT;
  }
  transfer->streamOffset += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

int seekStream(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  transfer->streamOffset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t writeData(char* bytes, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->data.append(bytes, size * count);
  return size * count;
}

std::string trimmed(std::string text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

size_t headerLine(char* bytes, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string line(bytes, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim 1xx): only the last counts.
    transfer->responseHeaders.clear();
    transfer->data.clear();
  } else if (size_t colon = line.find(':'); colon != std::string::npos && colon > 0) {
    transfer->responseHeaders.push_back({line.substr(0, colon), trimmed(line.substr(colon + 1))});
  }
  return size * count;
}

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

bool validHeader(const HttpHeader& header) {
  if (header.name.empty()) return false;
  for (unsigned char c : header.name)
    if (!isTokenChar(c)) return false;
  for (unsigned char c : header.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

UrlTaskResult failure(int code, std::string description) {
  UrlTaskResult result;
  result.error = UrlError{code, std::move(description)};
  return result;
}

void complete(Transfer& transfer, UrlTaskResult result) {
  if (!transfer.completion) return;
  try {
    transfer.completion(std::move(result));
  } catch (...) {
    // A completion's failure must not end the session's thread.
  }
}

}  // namespace

struct UrlSession::Impl {
  explicit Impl(UrlSessionConfiguration c) : configuration(c) {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    share = curl_share_init();
    // Only the session's thread uses the share, so it needs no lock functions.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    worker = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    worker.join();
    // Every easy handle leaves the multi handle before either is cleaned up.
    for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    pending.clear();
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
  }

  void add(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> arrived;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        arrived.swap(pending);
      }
      for (auto& transfer : arrived) start(std::move(transfer));
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Hands the request to curl, or answers at once what never reaches the network
  // and what curl cannot take.
  void start(std::unique_ptr<Transfer> transfer) {
    std::optional<UrlTaskResult> answer = answerWithoutNetwork(transfer->request);
    if (!answer && !configure(*transfer)) answer = failure(CURLE_OUT_OF_MEMORY, "out of memory");
    if (!answer && curl_multi_add_handle(multi, transfer->easy) != CURLM_OK)
      answer = failure(CURLE_FAILED_INIT, "the request could not be started");
    if (answer) {
      complete(*transfer, std::move(*answer));
      return;
    }
    CURL* easy = transfer->easy;
    active.emplace_back(easy, std::move(transfer));
  }

  static std::optional<UrlTaskResult> answerWithoutNetwork(const UrlRequest& request) {
    // Schemes are case-insensitive for loading.
    std::string scheme = request.url.scheme();
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "file") {
      UrlTaskResult result;
      result.response = UrlResponse{false, 0, request.url.text(), {}};
      return result;
    }
    if (scheme != "http" && scheme != "https") return failure(CURLE_UNSUPPORTED_PROTOCOL, "unsupported URL");
    for (const HttpHeader& header : request.headers)
      if (!validHeader(header)) return failure(CURLE_BAD_FUNCTION_ARGUMENT, "invalid header field");
    return std::nullopt;
  }

  // A configured easy handle for the transfer; false when none can be made.
  bool configure(Transfer& transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) return false;
    transfer.easy = easy;
    const UrlRequest& request = transfer.request;
    for (const HttpHeader& header : request.headers) {
      // "Name;" is curl's way to send a field with an empty value.
      std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
    }
    transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");

    long idle = static_cast<long>(configuration.idleTimeout.count());
    curl_easy_setopt(easy, CURLOPT_URL, request.url.text().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, idle);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idle);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);

    const std::string& method = request.method;
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // A plain POST (no custom method) is what lets curl turn it into a GET on
      // 301, 302 and 303. The body is never copied: curl reads it in place.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      if (request.bodyStream) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyStream->length));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, readStream);
        curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekStream);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
      } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      }
    }
    return true;
  }

  void finish(CURL* easy, CURLcode code) {
    curl_multi_remove_handle(multi, easy);
    std::unique_ptr<Transfer> transfer;
    for (auto it = active.begin(); it != active.end(); ++it) {
      if (it->first == easy) {
        transfer = std::move(it->second);
        active.erase(it);
        break;
      }
    }
    if (!transfer) return;
    UrlTaskResult result;
    if (code != CURLE_OK) {
      std::string description = transfer->streamFailed ? "the request body could not be read"
                                : transfer->errorBuffer[0]  ? transfer->errorBuffer
                                                            : curl_easy_strerror(code);
      result = failure(code, std::move(description));
    } else {
      UrlResponse response;
      response.isHttp = true;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
      char* effective = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.url = effective;
      response.headers = std::move(transfer->responseHeaders);
      result.data = std::move(transfer->data);
      result.response = std::move(response);
    }
    complete(*transfer, std::move(result));
  }

  static const std::string& userAgent() {
    static const std::string agent = std::string("InkoraPrint ") + curl_version();
    return agent;
  }

  UrlSessionConfiguration configuration;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> pending;
  bool stopping = false;
  std::vector<std::pair<CURL*, std::unique_ptr<Transfer>>> active;  // touched only by the worker
  std::thread worker;
};

UrlSession& UrlSession::shared() {
  static auto* session = new UrlSession;  // never destroyed: its thread runs to the end
  return *session;
}

UrlSession::UrlSession(UrlSessionConfiguration configuration)
    : impl_(std::make_unique<Impl>(configuration)) {}

UrlSession::~UrlSession() = default;

void UrlSession::dataTask(UrlRequest request, UrlCompletion completion) {
  impl_->add(std::make_unique<Transfer>(std::move(request), std::move(completion)));
}

}  // namespace platform
