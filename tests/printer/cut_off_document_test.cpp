// A document counts only when its HTTP body ended as declared: an upload whose client goes away
// half-way (a Print-Job or Send-Document body, with Content-Length or chunked) aborts its job with
// a message, and nothing is stored. The uploads are hand-made HTTP on plain sockets, since libcups
// always finishes what it sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "printer/ipp_request.h"
#include "printer/raw_http.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

constexpr const char* kCutOffMessage = "Document cut off: its data ended before the declared end.";
constexpr const char* kUser = "inkora-test";
constexpr size_t kChunk = 16384;

// The request as libcups writes it.
std::string Encoded(ipp_t* request) {
  std::string bytes = IppBytes(request);
  ippDelete(request);
  return bytes;
}

ipp_t* QueueRequest(ipp_op_t op) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               ("ipp://localhost:8632" + kSignResource).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, kUser);
  return request;
}

std::string PrintJobRequest() {
  ipp_t* request = QueueRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Upload");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  return Encoded(request);
}

// Create-Job over libcups; the Send-Document request for its job.
std::string SendDocumentRequest() {
  IppReply created = SendIpp(Via::Tcp, IPP_OP_CREATE_JOB, kSignResource, [](ipp_t* r) {
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Upload");
  }, kUser);
  ipp_attribute_t* id =
      created.response ? ippFindAttribute(created.response.get(), "job-id", IPP_TAG_INTEGER) : nullptr;
  if (!id) return "";
  ipp_t* request = QueueRequest(IPP_OP_SEND_DOCUMENT);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", ippGetInteger(id, 0));
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  return Encoded(request);
}

enum class Body { ContentLength, Chunked };

std::string Chunk(std::string_view data) {
  char size[32];
  snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// The HTTP request for the IPP message and the document, of which only `sent` bytes go out; with
// chunks, a cut that is not on a chunk's end leaves the chunk short, and `whole` adds the last chunk.
std::string Upload(Body body, const std::string& ipp, const std::string& document, size_t sent, bool whole) {
  std::string http = "POST " + kSignResource + " HTTP/1.1\r\nHost: localhost:8632\r\nContent-Type: application/ipp\r\n";
  if (body == Body::ContentLength)
    return http + "Content-Length: " + std::to_string(ipp.size() + document.size()) + "\r\n\r\n" + ipp +
           document.substr(0, sent);
  http += "Transfer-Encoding: chunked\r\n\r\n" + Chunk(ipp);
  for (size_t at = 0; at < sent; at += kChunk) {
    const std::string_view data = std::string_view(document).substr(at, kChunk);
    std::string chunk = Chunk(data);
    if (at + data.size() > sent) chunk.resize(chunk.size() - 2 - (at + data.size() - sent));
    http += chunk;
  }
  return whole ? http + "0\r\n\r\n" : http;
}

bool SendAll(int s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends the request, ends the connection's sending side (FIN) and returns the service's answer,
// read until it closes.
std::string SendAndHalfClose(const std::string& request) {
  const int s = ConnectTo(8632);
  if (s < 0) return "";
  std::string reply;
  if (SendAll(s, request) && shutdown(s, SHUT_WR) == 0) {
    char buffer[4096];
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(s);
  return reply;
}

struct JobSeen {
  int state = 0;
  std::string message;
};

JobSeen SignJob(int id) {
  IppReply r = SendIpp(Via::Tcp, IPP_OP_GET_JOB_ATTRIBUTES, kSignResource, [&](ipp_t* q) {
    ippAddInteger(q, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  });
  JobSeen seen;
  if (!r.response) return seen;
  if (ipp_attribute_t* a = ippFindAttribute(r.response.get(), "job-state", IPP_TAG_ENUM))
    seen.state = ippGetInteger(a, 0);
  if (ipp_attribute_t* a = ippFindAttribute(r.response.get(), "job-state-message", IPP_TAG_TEXT))
    seen.message = ippGetString(a, 0, nullptr);
  return seen;
}

TEST_F(Service, CutOffUploadAbortsItsJobAndStoresNothing) {
  Start();
  const std::string document = MakePdf(200000, 5);
  const size_t half = document.size() / 2;
  // Where the chunked cuts fall: on a chunk's end, or inside a chunk.
  const size_t on_chunk_end = 6 * kChunk;
  ASSERT_NE(half % kChunk, 0u);
  struct Row {
    const char* what;
    bool send_document;
    Body body;
    size_t sent;
  };
  const Row rows[] = {
      {"Print-Job, Content-Length, half the document", false, Body::ContentLength, half},
      {"Print-Job, chunked, cut inside a chunk", false, Body::Chunked, half},
      {"Print-Job, chunked, cut on a chunk's end", false, Body::Chunked, on_chunk_end},
      {"Print-Job, Content-Length, all but the last byte", false, Body::ContentLength, document.size() - 1},
      {"Print-Job, chunked, all but the last chunk", false, Body::Chunked, document.size()},
      {"Send-Document, Content-Length, half the document", true, Body::ContentLength, half},
      {"Send-Document, chunked, cut inside a chunk", true, Body::Chunked, half},
      {"Send-Document, chunked, cut on a chunk's end", true, Body::Chunked, on_chunk_end},
  };
  int job = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string ipp = r.send_document ? SendDocumentRequest() : PrintJobRequest();
    ASSERT_FALSE(ipp.empty());
    job++;
    SendAndHalfClose(Upload(r.body, ipp, document, r.sent, false));
    EXPECT_TRUE(WaitFor([&] { return SignJob(job).state == IPP_JSTATE_ABORTED; }, 10000)) << Log();
    EXPECT_EQ(SignJob(job).message, kCutOffMessage);
    EXPECT_EQ(Left(), std::vector<std::string>());
  }
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, kCutOffMessage), std::size(rows)) << log;
  EXPECT_EQ(Occurrences(log, "Starting print job."), 0u) << log;

  // A whole upload of each kind still lands, byte-identical.
  const fs::path folder = out() / "sign-myself";
  for (bool send_document : {false, true})
    for (Body body : {Body::ContentLength, Body::Chunked}) {
      SCOPED_TRACE(std::string(send_document ? "Send-Document" : "Print-Job") +
                   (body == Body::Chunked ? ", chunked" : ", Content-Length"));
      const std::string ipp = send_document ? SendDocumentRequest() : PrintJobRequest();
      job++;
      const std::string reply = SendAndHalfClose(Upload(body, ipp, document, document.size(), true));
      EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
      ASSERT_TRUE(WaitPrinted(folder, "Upload_" + std::to_string(job) + "_", document)) << Log();
      EXPECT_EQ(SignJob(job).state, IPP_JSTATE_COMPLETED);
      for (auto& f : FilesIn(folder)) fs::remove(folder / f);
    }
}

// The reproduction: chunked uploads that never end, whose clients leave after some chunks, at a
// chunk's end or inside one, several at once. None may land.
TEST_F(Service, NeverEndingChunkedUploadsThatLeaveStoreNothing) {
  Start();
  constexpr int kUploads = 200, kClients = 8;
  const std::string ipp = PrintJobRequest();
  const std::string endless = MakePdf(40 * kChunk, 9);
  std::atomic<int> next{0}, unsent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++)
    clients.emplace_back([&] {
      for (int i; (i = next++) < kUploads;) {
        // From 1 to 30 chunks, every other upload leaving inside a chunk.
        const size_t sent = (1 + i % 30) * kChunk - (i % 2 ? kChunk / 3 : 0);
        const int s = ConnectTo(8632);
        if (s < 0 || !SendAll(s, Upload(Body::Chunked, ipp, endless, sent, false))) unsent++;
        if (s >= 0) close(s);
      }
    });
  for (auto& t : clients) t.join();
  ASSERT_EQ(unsent, 0);
  EXPECT_TRUE(WaitFor([&] { return Occurrences(Log(), kCutOffMessage) == kUploads; }, 20000))
      << Occurrences(Log(), kCutOffMessage) << " of " << kUploads << " cut off\n"
      << Log().substr(0, 4000);
  EXPECT_EQ(Left(), std::vector<std::string>());
  EXPECT_EQ(Occurrences(Log(), "Starting print job."), 0u);
}

}  // namespace
