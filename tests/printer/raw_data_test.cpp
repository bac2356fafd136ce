// A raw socket port takes PDF only: data that begins with "%PDF-", or with a PJL preamble before
// "%PDF-" (stored from there on), lands byte for byte; anything else, above all the HTTP request
// that any web page can send to a loopback port, makes no job, leaves one log line and no file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

constexpr const char* kRefused = "[Printer Sign Myself (Inkora)] Socket print data refused: it does not begin "
                                 "with a PDF document (first bytes \"";
const std::string kUel = "\x1b%-12345X";

// Sends the first `slow_bytes` of DATA three bytes at a time, then the rest, ends the connection
// and waits (bounded) for the service to close its side.
void SendSlowly(const std::string& data, size_t slow_bytes) {
  const int s = ConnectTo(9100);
  ASSERT_GE(s, 0);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  for (size_t at = 0, n; at < data.size(); at += n) {
    n = at < slow_bytes ? std::min<size_t>(3, data.size() - at) : data.size() - at;
    ASSERT_EQ(send(s, data.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    if (at < slow_bytes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  shutdown(s, SHUT_WR);
  pollfd p{s, POLLIN, 0};
  char byte;
  if (poll(&p, 1, 10000) > 0) (void)recv(s, &byte, 1, 0);
  close(s);
}

TEST_F(Service, RawSocketTakesPdfOnly) {
  Start();
  const std::string pdf = MakePdf(60000, 3);
  const std::string tiny = "%PDF-1.7\n%%EOF\n";
  const std::string pjl = kUel + "@PJL JOB NAME=\"Contract\"\r\n@PJL SET RESOLUTION=600\r\n@PJL ENTER LANGUAGE=PDF\r\n";
  const std::string web_page_post = "POST / HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nOrigin: http://attacker.example\r\n"
                                    "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
                                    std::to_string(pdf.size()) + "\r\n\r\n" + pdf;
  std::string long_preamble = kUel;
  while (long_preamble.size() < 9000) long_preamble += "@PJL COMMENT a preamble that never ends\r\n";
  std::string garbage = "\xde\xad\xbe\xef";
  for (unsigned i = 0; garbage.size() < 3000; i++) garbage += static_cast<char>(i * 7919 % 251);

  struct Row {
    const char* what;
    std::string data;
    std::optional<std::string> stored;  // none: refused
    std::string shown;                  // the data's first bytes as the log line shows them, escaped by the framework
    size_t slow_bytes = 0;
  };
  const Row rows[] = {
      {"PDF", pdf, pdf, ""},
      {"PDF shorter than any look-ahead", tiny, tiny, ""},
      {"PDF whose first bytes come slowly", pdf, pdf, "", 40},
      {"PJL preamble, then a PDF", pjl + pdf, pdf, ""},
      {"PJL preamble with repeated exit codes and blank lines, slowly", kUel + kUel + "\r\n@PJL\n\n" + pjl + pdf, pdf,
       "", 200},
      {"PJL preamble, then a short PDF", pjl + tiny, tiny, ""},
      {"a web page's POST carrying a PDF", web_page_post, std::nullopt, "POST / HTTP/1.1\\r\\nHost: 1\"), "},
      {"plain text", "Plain text, not a PDF.\n", std::nullopt, "Plain text, not a PDF.\\n\"), "},
      {"PostScript", "%!PS-Adobe-3.0\n%%Pages: 1\nshowpage\n", std::nullopt, "%!PS-Adobe-3.0\\n%%Pages: \"), "},
      {"PJL preamble, then PostScript", pjl + "%!PS-Adobe-3.0\nshowpage\n", std::nullopt,
       "\\033%-12345X@PJL JOB NAME=\\\"\"), "},
      {"empty", "", std::nullopt, "\"), "},
      {"garbage", garbage, std::nullopt, "......\\031"},
      {"the PDF mark cut short", "%PDF", std::nullopt, "%PDF\"), "},
      {"a PDF after the longest PJL preamble taken", long_preamble + pdf, std::nullopt,
       "\\033%-12345X@PJL COMMENT a \"), "},
  };
  const fs::path folder = out() / "sign-myself";
  size_t jobs = 0, refused = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.slow_bytes)
      SendSlowly(r.data, r.slow_bytes);
    else if (r.stored)
      ASSERT_TRUE(RawPrint(9100, r.data));
    else
      RawPrint(9100, r.data);  // the service may close before all is sent
    if (r.stored) {
      jobs++;
      EXPECT_TRUE(WaitPrinted(folder, "Untitled_" + std::to_string(jobs) + "_", *r.stored)) << Log();
      for (auto& f : FilesIn(folder)) fs::remove(folder / f);
    } else {
      refused++;
      EXPECT_TRUE(WaitFor([&] { return Occurrences(Log(), kRefused) == refused; }, 5000)) << Log();
      EXPECT_NE(Log().find(kRefused + r.shown), std::string::npos) << Log();
    }
    EXPECT_EQ(Left(), std::vector<std::string>());
  }
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, kRefused), refused) << log;
  EXPECT_EQ(Occurrences(log, "Starting print job."), jobs) << log;
}

}  // namespace
