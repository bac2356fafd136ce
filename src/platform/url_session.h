// The process-wide URL-loading session: HTTP and HTTPS requests over libcurl.
//
// One session runs one curl multi handle on a thread of its own, and its
// completions on a second thread, one at a time in the order their requests
// end, never on the caller's: a completion that takes long (a large answer for
// the page) holds up no transfer, and one that touches the page or the window
// hops to the main queue itself. The requests of a session share one cookie
// store, follow up to 20 redirects of 301, 302, 303, 307 and 308 to http and
// https URLs (a POST becomes a GET without body on 301 and 302, any method but
// HEAD on 303, as browsers do; the status that counts is the final one), never
// wait for "100 Continue", and fail when the connection cannot be made within
// the idle timeout, or once made moves no byte either way for that long (slow
// is not idle). The session keeps no cache: every request goes to the server.
//
// Once a redirect leads to another origin (scheme, host or port), that hop and
// every later one go without the fields "Authorization", "Cookie" and
// "x-client-secret" and without the cookie store (nothing sent from it, nothing
// kept), so no credential meant for the first origin reaches another.
#pragma once

#include "platform/url.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// A body that the session reads piece by piece as it sends it, so that a large
// one never sits in memory whole. Read runs on the session's transfer thread;
// it copies up to SIZE bytes from OFFSET into DEST and returns how many it
// copied, or -1 when the body cannot be read (the request then fails). A
// redirect that sends the body again reads it again from offset 0.
struct UrlBodyStream {
  std::uint64_t length = 0;
  std::function<long long(char* dest, std::size_t size, std::uint64_t offset)> read;
};

// Bytes that the replies of several requests may hold together: a reply takes
// its share as its bytes come (all at once when its length is announced) and
// keeps it until the UrlReplyHold of its result is gone. A reply that finds
// too little left ends its request with an error, as one above its limit does.
// Safe from any thread.
class UrlReplyBudget : public std::enable_shared_from_this<UrlReplyBudget> {
 public:
  explicit UrlReplyBudget(std::size_t bytes) : total_(bytes), left_(bytes) {}
  std::size_t total() const { return total_; }
  std::size_t left() const;
  // Takes BYTES; takes nothing and returns false when fewer are left.
  bool take(std::size_t bytes);
  void give(std::size_t bytes);

 private:
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t left_;
};

// A reply's share of its budget, given back when the last copy of this is gone.
class UrlReplyHold {
 public:
  UrlReplyHold(std::shared_ptr<UrlReplyBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  ~UrlReplyHold() {
    if (budget_) budget_->give(bytes_);
  }
  UrlReplyHold(const UrlReplyHold&) = delete;
  UrlReplyHold& operator=(const UrlReplyHold&) = delete;

 private:
  std::shared_ptr<UrlReplyBudget> budget_;
  std::size_t bytes_;
};

struct UrlRequest {
  explicit UrlRequest(Url requestUrl) : url(std::move(requestUrl)) {}

  Url url;
  std::string method = "GET";
  // Sent in this order after the session's own fields (host, length, agent,
  // accepted encodings). A field with an empty value is sent empty.
  std::vector<HttpHeader> headers;
  // Sent with every method but GET and HEAD. The session keeps it, without
  // copying, until the request completes.
  std::string body;
  // When set, sent in place of body.
  std::shared_ptr<UrlBodyStream> bodyStream;
  // When set, in place of the session's idle timeout for this request.
  std::optional<std::chrono::seconds> idleTimeout;
  // When set, the most bytes that a reply's body may hold, decoded. A longer
  // body, or one announced longer, ends the request with an error as soon as
  // it shows, and what came of it is freed.
  std::optional<std::size_t> replyLimit;
  // When set, the reply's body takes its bytes from this budget.
  std::shared_ptr<UrlReplyBudget> replyBudget;
};

struct UrlResponse {
  // False for a URL that the session answers without HTTP: a file URL is
  // answered at once, with no status and no data, and the file is not read.
  bool isHttp = false;
  long statusCode = 0;
  std::string url;                  // after redirects
  std::vector<HttpHeader> headers;  // of the final response, in arrival order

  // The first field of that name, compared without regard to case.
  std::optional<std::string> headerValue(const std::string& name) const;
};

struct UrlError {
  int code = 0;             // the CURLcode
  std::string description;  // readable, for logs and the page
};

// Exactly one of response and error is set; data is the final reply's body,
// decoded when the server compressed it.
struct UrlTaskResult {
  std::string data;
  std::optional<UrlResponse> response;
  std::optional<UrlError> error;
  // The data's share of the request's budget; keep it while what is made of the data lives.
  std::shared_ptr<UrlReplyHold> replyHold;
};

using UrlCompletion = std::function<void(UrlTaskResult result)>;

struct UrlSessionConfiguration {
  // Connect limit, and the longest time a connected transfer may go without
  // sending or receiving a byte.
  std::chrono::seconds idleTimeout{60};
};

class UrlSession {
 public:
  // The process-wide session; it lives until the process ends, and requests
  // still in flight then are never answered.
  static UrlSession& shared();

  explicit UrlSession(UrlSessionConfiguration configuration = {});
  // Drops the requests in flight without calling their completions; those of
  // requests already ended still run, before it returns (a request that one of
  // them starts is dropped too).
  ~UrlSession();
  UrlSession(const UrlSession&) = delete;
  UrlSession& operator=(const UrlSession&) = delete;

  // Starts the request and returns at once; the completion runs once, on the
  // session's completion thread. Safe to call from any thread.
  void dataTask(UrlRequest request, UrlCompletion completion);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
