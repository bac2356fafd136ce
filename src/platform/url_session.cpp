#include "platform/url_session.h"

#include "platform/dispatch.h"

#include <curl/curl.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <strings.h>
#include <thread>
#include <utility>

namespace platform {

std::size_t UrlReplyBudget::left() const {
  std::lock_guard lock(mutex_);
  return left_;
}

bool UrlReplyBudget::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > left_) return false;
  left_ -= bytes;
  return true;
}

void UrlReplyBudget::give(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  left_ = std::min(total_, left_ + bytes);
}

std::optional<std::string> UrlResponse::headerValue(const std::string& name) const {
  for (const HttpHeader& header : headers)
    if (strcasecmp(header.name.c_str(), name.c_str()) == 0) return header.value;
  return std::nullopt;
}

namespace {

constexpr long kMaxRedirects = 20;

using Clock = std::chrono::steady_clock;

struct Transfer {
  Transfer(UrlRequest r, UrlCompletion c)
      : request(std::move(r)), completion(std::move(c)), url(request.url.text()), method(request.method) {}
  ~Transfer() { endHop(); }

  // Frees what one hop used, so that the next can begin.
  void endHop() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(headerList);
    headerList = nullptr;
    dropData();
    responseHeaders.clear();
    streamOffset = 0;
    streamFailed = false;
    connected = false;
    bytesDown = bytesUp = 0;
    errorBuffer[0] = '\0';
  }

  void movedBytes() { lastByte = Clock::now(); }

  // Makes the request's budget cover HELD bytes of reply; false when it cannot.
  bool budgetCovers(std::size_t held) {
    if (!request.replyBudget || held <= budgetTaken) return true;
    if (!request.replyBudget->take(held - budgetTaken)) return false;
    budgetTaken = held;
    return true;
  }

  // Frees the reply's bytes and gives back their share of the budget.
  void dropData() {
    std::string().swap(data);
    if (request.replyBudget && budgetTaken > 0) request.replyBudget->give(budgetTaken);
    budgetTaken = 0;
  }

  // The share of the budget that the reply's data now holds, handed to its result.
  std::shared_ptr<UrlReplyHold> takeHold() {
    if (!request.replyBudget) return nullptr;
    auto hold = std::make_shared<UrlReplyHold>(request.replyBudget, budgetTaken);
    budgetTaken = 0;
    return hold;
  }

  UrlRequest request;
  UrlCompletion completion;
  // The hop under way: the request itself, then each redirect's target.
  std::string url;
  std::string method;
  // A redirect that turned the method to GET dropped the body with it.
  bool withBody() const { return method == request.method; }
  long redirects = 0;
  // Set once a redirect went to another origin; from then on no credential goes.
  bool leftOrigin = false;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string data;
  std::vector<HttpHeader> responseHeaders;
  std::uint64_t streamOffset = 0;
  bool streamFailed = false;
  // Set once the reply's body went over the request's limit, or found its
  // budget spent; its bytes are gone.
  bool tooLarge = false;
  bool overBudget = false;
  std::size_t budgetTaken = 0;
  // Set once the transfer went its idle timeout without a byte.
  bool timedOut = false;
  // The idle clock runs once the hop is connected (until then the connect
  // limit stands), from the last byte sent or received; the counts are curl's
  // as last seen.
  bool connected = false;
  Clock::time_point lastByte;
  curl_off_t bytesDown = 0;
  curl_off_t bytesUp = 0;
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

// Any return but the count given ends the transfer.
size_t refuseReply(Transfer& transfer) {
  transfer.tooLarge = true;
  transfer.dropData();
  return 0;
}

size_t refuseOverBudget(Transfer& transfer) {
  transfer.overBudget = true;
  transfer.dropData();
  return 0;
}

size_t writeData(char* bytes, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->movedBytes();
  const std::optional<std::size_t>& limit = transfer->request.replyLimit;
  if (limit && size * count > *limit - transfer->data.size()) return refuseReply(*transfer);
  if (!transfer->budgetCovers(transfer->data.size() + size * count)) return refuseOverBudget(*transfer);
  transfer->data.append(bytes, size * count);
  return size * count;
}

int connectionReady(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connected = true;
  transfer->movedBytes();
  return CURL_PREREQFUNC_OK;
}

std::string trimmed(std::string text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// At the end of a reply's head: a body announced longer than the request's
// limit is refused before its first byte, one within it gets its room at once.
size_t headEnded(Transfer& transfer, size_t taken) {
  const std::optional<std::size_t>& limit = transfer.request.replyLimit;
  if (!limit) return taken;
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  // These carry no body, whatever length they announce.
  if (transfer.method == "HEAD" || status < 200 || status == 204 || status == 304) return taken;
  for (const HttpHeader& header : transfer.responseHeaders) {
    if (!sameName(header.name, "Content-Length")) continue;
    errno = 0;
    const unsigned long long length = std::strtoull(header.value.c_str(), nullptr, 10);
    if (errno == ERANGE || length > *limit) return refuseReply(transfer);
    // Compressed, the body may come out longer; the rest is taken as it comes.
    if (!transfer.budgetCovers(static_cast<size_t>(length))) return refuseOverBudget(transfer);
    transfer.data.reserve(static_cast<size_t>(length));
  }
  return taken;
}

size_t headerLine(char* bytes, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->movedBytes();
  std::string line(bytes, size * count);
  if (line == "\r\n" || line == "\n") return headEnded(*transfer, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim 1xx): only the last counts.
    transfer->responseHeaders.clear();
    transfer->dropData();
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

// What a request carries for its own origin only: the user's credentials and
// the client secret that our requests send.
bool isCredentialField(const HttpHeader& header) {
  return sameName(header.name, "Authorization") || sameName(header.name, "Cookie") ||
         sameName(header.name, "x-client-secret");
}

// Fields that describe a body, dropped with the body.
bool isBodyField(const HttpHeader& header) {
  return sameName(header.name, "Content-Type") || sameName(header.name, "Content-Encoding") ||
         sameName(header.name, "Content-Language") || sameName(header.name, "Content-Location");
}

// Scheme, host and port (the scheme's own when none is written); nullopt when
// curl cannot parse the URL.
std::optional<std::string> originOf(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<std::string> origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string text = std::string(scheme) + "://" + host + ":" + port;
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      origin = text;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

UrlTaskResult failure(int code, std::string description) {
  UrlTaskResult result;
  result.error = UrlError{code, std::move(description)};
  return result;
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
    // Named, so that its wake-ups can be told apart.
    pthread_setname_np(worker.native_handle(), "url session");
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    worker.join();
    // The completions of requests already ended run now, while the multi
    // handle still stands: one may start another request, which is dropped.
    completions.reset();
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
      curl_multi_poll(multi, nullptr, 0, endIdleTransfers(), nullptr);
    }
  }

  std::chrono::seconds idleTimeout(const Transfer& transfer) const {
    return transfer.request.idleTimeout.value_or(configuration.idleTimeout);
  }

  // Ends each connected transfer that has moved no byte for its idle timeout;
  // returns how long (in milliseconds) until the next one could end. With none
  // connected, the thread sleeps until curl's own timers or a new request wake it
  // (curl_multi_poll waits no longer than curl's next timeout).
  int endIdleTransfers() {
    const Clock::time_point now = Clock::now();
    auto wait = std::chrono::milliseconds(INT_MAX);
    std::vector<CURL*> idle;
    for (auto& [easy, transfer] : active) {
      if (!transfer->connected) continue;
      curl_off_t down = 0, up = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
      if (down != transfer->bytesDown || up != transfer->bytesUp) {
        transfer->bytesDown = down;
        transfer->bytesUp = up;
        transfer->lastByte = now;
      }
      const Clock::time_point deadline = transfer->lastByte + idleTimeout(*transfer);
      if (deadline <= now) {
        transfer->timedOut = true;
        idle.push_back(easy);
      } else {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
    }
    for (CURL* easy : idle) finish(easy, CURLE_OPERATION_TIMEDOUT);
    return static_cast<int>(wait.count());
  }

  // Queues the completion on the completion thread: however long it takes, no
  // transfer waits for it.
  void complete(Transfer& transfer, UrlTaskResult result) {
    if (!transfer.completion) return;
    completions->async([completion = std::move(transfer.completion), result = std::move(result)]() mutable {
      try {
        completion(std::move(result));
      } catch (...) {
        // A completion's failure must not end the completion thread.
      }
    });
  }

  // Hands the request to curl, or answers at once what never reaches the network
  // and what curl cannot take.
  void start(std::unique_ptr<Transfer> transfer) {
    if (std::optional<UrlTaskResult> answer = answerWithoutNetwork(transfer->request)) {
      complete(*transfer, std::move(*answer));
      return;
    }
    startHop(std::move(transfer));
  }

  void startHop(std::unique_ptr<Transfer> transfer) {
    std::optional<UrlTaskResult> answer;
    if (!configure(*transfer)) answer = failure(CURLE_OUT_OF_MEMORY, "out of memory");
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

  // A configured easy handle for the transfer's hop; false when none can be made.
  // Redirects are followed here, not by curl, so that each hop decides what it sends.
  bool configure(Transfer& transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) return false;
    transfer.easy = easy;
    const UrlRequest& request = transfer.request;
    for (const HttpHeader& header : request.headers) {
      if (transfer.leftOrigin && isCredentialField(header)) continue;
      if (!transfer.withBody() && isBodyField(header)) continue;
      // "Name;" is curl's way to send a field with an empty value.
      std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
    }
    transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");

    const long idle = static_cast<long>(idleTimeout(transfer).count());
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (!transfer.leftOrigin) {
      // The shared cookie store (and connections' DNS and TLS sessions).
      curl_easy_setopt(easy, CURLOPT_SHARE, share);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
    }
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
    // Once connected, the idle limit is kept by endIdleTransfers: curl's low
    // speed check would end a reply that is slow but never quiet.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, idle);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, connectionReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);

    const std::string& method = transfer.method;
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // The body is never copied: curl reads it in place, or from the stream.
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

  struct Redirect {
    std::string target;
    std::string origin;  // the target's
  };

  // Where the hop that just ended redirects to; nullopt when its reply is final.
  // Sets the error when the redirect cannot be followed.
  static std::optional<Redirect> redirectTarget(Transfer& transfer, long status,
                                                std::optional<UrlTaskResult>& error) {
    if (!isRedirectStatus(status)) return std::nullopt;
    char* location = nullptr;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
      return std::nullopt;
    std::string target = location;
    if (transfer.redirects >= kMaxRedirects) {
      error = failure(CURLE_TOO_MANY_REDIRECTS, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      return std::nullopt;
    }
    std::optional<std::string> origin = originOf(target);
    if (!origin || !(origin->rfind("http://", 0) == 0 || origin->rfind("https://", 0) == 0)) {
      error = failure(CURLE_UNSUPPORTED_PROTOCOL, "redirect to an unsupported URL");
      return std::nullopt;
    }
    return Redirect{std::move(target), std::move(*origin)};
  }

  // Turns the transfer to the redirect's target, as browsers do: a POST becomes
  // a GET without body on 301 and 302, every method but GET and HEAD on 303; a
  // hop to another origin goes without credentials and without the cookie
  // store, and so does every hop after it.
  static void followRedirect(Transfer& transfer, long status, const Redirect& redirect) {
    std::optional<std::string> from = originOf(transfer.url);
    if (!from || *from != redirect.origin) transfer.leftOrigin = true;
    const std::string& method = transfer.method;
    if (((status == 301 || status == 302) && method == "POST") ||
        (status == 303 && method != "GET" && method != "HEAD")) {
      transfer.method = "GET";
    }
    transfer.url = redirect.target;
    ++transfer.redirects;
    transfer.endHop();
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
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      std::optional<UrlTaskResult> error;
      if (std::optional<Redirect> redirect = redirectTarget(*transfer, status, error)) {
        followRedirect(*transfer, status, *redirect);
        startHop(std::move(transfer));
        return;
      }
      if (error) {
        complete(*transfer, std::move(*error));
        return;
      }
    }
    UrlTaskResult result;
    if (transfer->tooLarge) {
      result = failure(CURLE_FILESIZE_EXCEEDED,
                       "Reply body larger than " + std::to_string(*transfer->request.replyLimit) + " bytes");
    } else if (transfer->overBudget) {
      result = failure(CURLE_FILESIZE_EXCEEDED, "Reply bodies in flight larger than " +
                                                    std::to_string(transfer->request.replyBudget->total()) + " bytes");
    } else if (transfer->timedOut) {
      result = failure(CURLE_OPERATION_TIMEDOUT, "Operation timed out: no byte sent or received in the last " +
                                                     std::to_string(idleTimeout(*transfer).count()) + " seconds");
    } else if (code != CURLE_OK) {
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
      result.replyHold = transfer->takeHold();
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
  // Made before the worker, so that it outlives it and runs what the worker queued.
  std::optional<SerialQueue> completions{std::in_place, "URL session completions"};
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
