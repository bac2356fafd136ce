// Real CUPS queues in front of the printing system, in a cupsd of the test's own: a queue made with
// "lpadmin -m everywhere" and one made by cups-filters' driverless model (what cups-browsed makes)
// turn every document into PDF themselves, so each job lands as a PDF and ends completed in CUPS.
#include <gtest/gtest.h>

#include <cups/cups.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "printer/ipp_request.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

// A TCP port on 127.0.0.1 that nothing listens on now (picked by the system).
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

struct CupsJob {
  int state = 0;        // IPP_JSTATE_*, 0 when not found
  std::string message;  // job-printer-state-message: why the backend gave up
};

// A cupsd with its configuration, spool, cache, state and logs in a temporary folder, listening
// on 127.0.0.1 only, every operation open to every client. Run as root it starts its filters as
// the user lp, so its folders can be reached by others.
class PrivateCupsd {
 public:
  PrivateCupsd() : port_(FreePort()) {
    const fs::path root = dir_.path();
    chmod(root.c_str(), 0755);
    for (const char* d : {"etc", "spool/tmp", "cache", "state", "log"}) fs::create_directories(root / d);
    WriteFile(root / "etc/cupsd.conf",
              "Listen 127.0.0.1:" + std::to_string(port_) +
                  "\nLogLevel debug\nBrowsing No\nBrowseLocalProtocols none\nWebInterface No\n"
                  "DefaultAuthType None\nDefaultPolicy open\n"
                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy open>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    const std::string user = geteuid() == 0 ? "User lp\nGroup lp\n" : "";
    WriteFile(root / "etc/cups-files.conf",
              "ServerRoot " + (root / "etc").string() + "\nRequestRoot " + (root / "spool").string() +
                  "\nTempDir " + (root / "spool/tmp").string() + "\nCacheDir " + (root / "cache").string() +
                  "\nStateDir " + (root / "state").string() + "\nErrorLog " + ErrorLogPath().string() +
                  "\nAccessLog " + (root / "log/access_log").string() +
                  "\nPageLog " + (root / "log/page_log").string() + "\n" + user + "SystemGroup root\n");
    process_ = std::make_unique<ChildProcess>(
        "/usr/sbin/cupsd", Env{}, root, std::nullopt,
        std::vector<std::string>{"-f", "-c", (root / "etc/cupsd.conf").string(), "-s",
                                 (root / "etc/cups-files.conf").string()});
  }

  bool WaitReady() {
    return WaitFor([&] { return process_->Exited() || PortAccepts(port_); }, 15000) && !process_->Exited();
  }

  // A CUPS client program (lpadmin, lp...) run against this cupsd.
  CommandResult Client(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program, "-h", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, 60000);
  }

  CupsJob Job(int id) const {
    CupsJob job;
    http_t* http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
    if (!http) return job;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(port_) + "/jobs/" + std::to_string(id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    if (ipp_t* response = cupsDoRequest(http, request, "/jobs/")) {
      job.state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
      const char* message = ippGetString(ippFindAttribute(response, "job-printer-state-message", IPP_TAG_TEXT), 0, nullptr);
      job.message = message ? message : "";
      ippDelete(response);
    }
    httpClose(http);
    return job;
  }

  fs::path ErrorLogPath() const { return dir_.path() / "log/error_log"; }

  bool Logged(const std::string& text) const { return ReadTextFile(ErrorLogPath()).find(text) != std::string::npos; }

  // What the error log says of job ID, to tell why it did not complete.
  std::string JobLog(int id) const {
    const std::string tag = "[Job " + std::to_string(id) + "]";
    std::string lines;
    std::istringstream log(ReadTextFile(ErrorLogPath()));
    for (std::string line; std::getline(log, line);)
      if (line.find(tag) != std::string::npos && line.rfind("D ", 0) != 0) lines += line + "\n";
    return lines;
  }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

// The number of pages Ghostscript reads in the PDF file, or what it said when it could not.
std::string GhostscriptPageCount(const fs::path& pdf) {
  CommandResult res = RunCommand({"/usr/bin/gs", "-q", "-dNODISPLAY", "-dSAFER", "-dPDFSTOPONERROR",
                                  "--permit-file-read=" + pdf.string(), "-c",
                                  "(" + pdf.string() + ") (r) file runpdfbegin pdfpagecount = quit"});
  return res.exit_code == 0 ? res.output : "gs failed: " + res.output;
}

// The PostScript page made into another format (a Ghostscript output device) at OUT.
fs::path Rendered(const fs::path& page, const fs::path& out, const std::string& device) {
  CommandResult res = RunCommand({"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-r36", "-sDEVICE=" + device,
                                  "-o", out.string(), page.string()});
  EXPECT_EQ(res.exit_code, 0) << res.output;
  return out;
}

class CupsClients : public Service {};

TEST_F(CupsClients, EverywhereAndDriverlessQueuesSendEveryDocumentAsPdf) {
  Start();
  PrivateCupsd cups;
  ASSERT_TRUE(cups.WaitReady()) << ReadTextFile(cups.ErrorLogPath());

  struct Queue {
    const char* name;
    const char* uri;
    const char* folder;
    std::string model;
  };
  const Queue queues[] = {
      {"everywhere", kSignUri, "sign-myself", "everywhere"},
      {"driverless", kRequestUri, "request-signature", std::string("driverless:") + kRequestUri},
  };
  const fs::path page = WriteDoc("page.ps",
                                 "%!PS-Adobe-3.0\n%%Pages: 1\n/Helvetica findfont 24 scalefont setfont\n"
                                 "72 600 moveto (Printed through CUPS) show\n1 0 0 setrgbcolor 72 300 200 200 rectfill\n"
                                 "showpage\n");
  struct Document {
    const char* what;
    fs::path file;
  };
  const Document documents[] = {
      {"pdf", Rendered(page, dir_.path() / "page.pdf", "pdfwrite")},
      {"text", WriteDoc("note.txt", "A plain text document.\nIts second line.\n")},
      {"jpeg", Rendered(page, dir_.path() / "photo.jpg", "jpeg")},
      {"png", Rendered(page, dir_.path() / "picture.png", "png16m")},
      {"postscript", page},
  };

  for (const Queue& q : queues) {
    CommandResult added = cups.Client("/usr/sbin/lpadmin", {"-p", q.name, "-E", "-v", q.uri, "-m", q.model});
    ASSERT_EQ(added.exit_code, 0) << q.name << ": " << added.output << ReadTextFile(cups.ErrorLogPath());
    // cupsd makes an everywhere queue's PPD on a thread of its own after lpadmin has returned; a
    // job sent before then cannot be converted and is aborted.
    if (q.model == "everywhere") {
      ASSERT_TRUE(WaitFor([&] { return cups.Logged("Printer \"" + std::string(q.name) + "\" is now available."); },
                          30000))
          << ReadTextFile(cups.ErrorLogPath());
    }
    const fs::path folder = out() / q.folder;
    for (const Document& d : documents) {
      SCOPED_TRACE(std::string(q.name) + " queue, " + d.what);
      const std::set<std::string> before = PdfNamesIn(folder);
      CommandResult sent = cups.Client("/usr/bin/lp", {"-d", q.name, "-t", d.what, d.file.string()});
      std::smatch id;
      if (sent.exit_code != 0 || !std::regex_search(sent.output, id, std::regex("request id is [a-z]+-([0-9]+)"))) {
        ADD_FAILURE() << sent.output;
        continue;
      }
      CupsJob ended;
      EXPECT_TRUE(WaitFor([&] { return (ended = cups.Job(std::stoi(id[1]))).state >= IPP_JSTATE_STOPPED; }, 60000));
      if (ended.state != IPP_JSTATE_COMPLETED) {
        ADD_FAILURE() << "CUPS job state " << ended.state << ": " << ended.message << "\n"
                      << cups.JobLog(std::stoi(id[1])) << Log();
        continue;
      }
      const std::string printed = WaitForNewPdf(folder, before, std::chrono::seconds(10));
      if (printed.empty()) {
        ADD_FAILURE() << "nothing landed\n" << Log();
        continue;
      }
      EXPECT_EQ(ReadTextFile(folder / printed).rfind("%PDF-", 0), 0u) << printed;
      EXPECT_EQ(GhostscriptPageCount(folder / printed), "1\n") << printed;
    }
  }
}

// Each page's MediaBox in the PDF file, one "[x0 y0 x1 y1]" line per page, as Ghostscript reads it.
std::string MediaBoxes(const fs::path& pdf) {
  CommandResult res = RunCommand({"/usr/bin/gs", "-q", "-dNODISPLAY", "-dSAFER", "--permit-file-read=" + pdf.string(),
                                  "-c",
                                  "(" + pdf.string() +
                                      ") (r) file runpdfbegin 1 1 pdfpagecount { pdfgetpage /MediaBox pget pop == } "
                                      "for quit"});
  return res.exit_code == 0 ? res.output : "gs failed: " + res.output;
}

// CUPS fits every page onto the job's media (the queue's default, Letter here): an A4 page lands
// as Letter, through either kind of queue, whatever print-scaling says. Sent with "-o raw", the
// PDF passes CUPS unchanged and each page keeps its size.
TEST_F(CupsClients, RawOptionKeepsEachPageAsItIs) {
  Start();
  PrivateCupsd cups;
  ASSERT_TRUE(cups.WaitReady()) << ReadTextFile(cups.ErrorLogPath());
  const fs::path ps = WriteDoc("sizes.ps",
                               "%!PS-Adobe-3.0\n%%Pages: 2\n/Helvetica findfont 24 scalefont setfont\n"
                               "<< /PageSize [595 842] >> setpagedevice 72 600 moveto (A4) show showpage\n"
                               "<< /PageSize [612 792] >> setpagedevice 72 600 moveto (Letter) show showpage\n");
  const fs::path pdf = Rendered(ps, dir_.path() / "sizes.pdf", "pdfwrite");
  const std::string as_sent = "[0 0 595 842]\n[0 0 612 792]\n";
  ASSERT_EQ(MediaBoxes(pdf), as_sent);

  struct Row {
    const char* queue;
    std::string model;
    std::vector<std::string> options;
    std::string pages;
  };
  const std::string driverless = std::string("driverless:") + kSignUri;
  const Row rows[] = {
      {"everywhere", "everywhere", {}, "[0 0 612 792]\n[0 0 612 792]\n"},
      {"everywhere", "everywhere", {"-o", "print-scaling=none"}, "[0 0 612 792]\n[0 0 612 792]\n"},
      {"everywhere", "everywhere", {"-o", "raw"}, as_sent},
      {"driverless", driverless, {"-o", "raw"}, as_sent},
  };
  const fs::path folder = out() / "sign-myself";
  std::set<std::string> added;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.queue) + (r.options.empty() ? "" : " " + r.options[1]));
    if (added.insert(r.queue).second) {
      CommandResult made = cups.Client("/usr/sbin/lpadmin", {"-p", r.queue, "-E", "-v", kSignUri, "-m", r.model});
      ASSERT_EQ(made.exit_code, 0) << made.output;
      if (r.model == "everywhere") {
        ASSERT_TRUE(WaitFor([&] { return cups.Logged("Printer \"" + std::string(r.queue) + "\" is now available."); },
                            30000));
      }
    }
    const std::set<std::string> before = PdfNamesIn(folder);
    std::vector<std::string> args = {"-d", r.queue};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.push_back(pdf.string());
    CommandResult sent = cups.Client("/usr/bin/lp", args);
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
    const std::string printed = WaitForNewPdf(folder, before, std::chrono::seconds(60));
    ASSERT_FALSE(printed.empty()) << ReadTextFile(cups.ErrorLogPath()) << Log();
    EXPECT_EQ(MediaBoxes(folder / printed), r.pages);
  }
}

}  // namespace
