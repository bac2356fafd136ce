// The local HTTP test service as a program of its own (benchmarks, end-to-end
// tests): answers every request with 200 and the BODY given (default: an
// envelope id), keeps no request body, prints its port on the first line of
// standard output and serves until standard input closes.
// Usage: inkora-test-http-server [BODY]
#include "support/test_http_server.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  TestHttpServer server;
  server.setKeepBodies(false);
  TestHttpReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = argc > 1 ? argv[1] : R"({"data":{"alphaCreateEnvelope":{"id":"ENV-BENCH"}}})";
  server.setDefaultReply(reply);
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  for (const RecordedRequest& request : server.requests())
    std::fprintf(stderr, "%s %s %zu bytes\n", request.method.c_str(), request.target.c_str(), request.bodyLength);
  return 0;
}
