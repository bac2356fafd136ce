// One IPP request to the running printer service, over TCP (localhost:8632) or over its local
// socket, as libcups sends it: the status tells an HTTP refusal (403 Forbidden) apart.
#pragma once

#include <cups/cups.h>
#include <pappl/base.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "support/url_text.h"

namespace printer_test {

enum class Via { Tcp, LocalSocket };

// The service's local socket for the user: "/tmp/Inkora Tavrin<uid>.sock".
inline std::string LocalSocketPath(uid_t uid = geteuid()) {
  return "/tmp/Inkora Tavrin" + std::to_string(uid) + ".sock";
}

// The same as an ipp URI that ipptool takes (the socket path percent-encoded as its host).
inline std::string LocalSocketUri(const std::string& resource, uid_t uid = geteuid()) {
  return "ipp://" + PercentEncoded(LocalSocketPath(uid)) + resource;
}

using IppMessage = std::unique_ptr<ipp_t, decltype(&ippDelete)>;

struct IppReply {
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  IppMessage response{nullptr, &ippDelete};
};

inline std::string QueueResource(const std::string& uri_name) { return "/ipp/print/" + uri_name; }
inline const std::string kSystemResource = "/ipp/system";
inline const std::string kSignResource = QueueResource("Sign_Myself_(Inkora)");

// Sends OP to the resource ("/ipp/system" gets a system-uri, a queue's a printer-uri), with the
// user as requesting-user-name; `fill` adds the rest. IPP_STATUS_ERROR_SERVICE_UNAVAILABLE when
// nothing could be reached.
inline IppReply SendIpp(Via via, ipp_op_t op, const std::string& resource,
                        const std::function<void(ipp_t*)>& fill = {}, const std::string& user = "inkora-test") {
  IppReply reply;
  http_t* http = via == Via::Tcp ? httpConnect2("localhost", 8632, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                                                10000, nullptr)
                                 : httpConnect2(LocalSocketPath().c_str(), 0, nullptr, AF_LOCAL,
                                                HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) {
    reply.status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
    return reply;
  }
  ipp_t* request = ippNewRequest(op);
  const std::string uri = "ipp://localhost:8632" + resource;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, resource == kSystemResource ? "system-uri" : "printer-uri",
               nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
  if (fill) fill(request);
  reply.response.reset(cupsDoRequest(http, request, resource.c_str()));
  reply.status = cupsLastError();
  httpClose(http);
  return reply;
}

// The job's state (IPP_JSTATE_*), or 0 when the job is not found.
inline int JobState(const std::string& queue_resource, int job_id) {
  IppReply r = SendIpp(Via::Tcp, IPP_OP_GET_JOB_ATTRIBUTES, queue_resource,
                       [&](ipp_t* q) { ippAddInteger(q, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id); });
  ipp_attribute_t* state = r.response ? ippFindAttribute(r.response.get(), "job-state", IPP_TAG_ENUM) : nullptr;
  return state ? ippGetInteger(state, 0) : 0;
}

}  // namespace printer_test
