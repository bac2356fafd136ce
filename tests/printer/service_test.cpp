// The real printer service, driven by ipptool: queues, printing, driver refusals, output folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include <regex>
#include <set>

#include "printer/ipp_request.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

TEST_F(Service, QueuesPublishTheirCapabilities) {
  Start();
  struct Row {
    const char* uri;
    const char* queue;
  };
  // Each queue URI is run through queue-attributes.test with the queue name it should report, so
  // kDefaultUri must answer as the Sign Myself queue.
  for (const Row& r : {Row{kSignUri, "Sign Myself (Inkora)"}, Row{kRequestUri, "Request Signature (Inkora)"},
                       Row{kDefaultUri, "Sign Myself (Inkora)"}}) {
    SCOPED_TRACE(r.uri);
    CommandResult res = Ipptool(r.uri, IppFile("queue-attributes.test"), {{"queue", r.queue}});
    EXPECT_EQ(res.exit_code, 0) << res.output;
  }
  // The log is read once, after all three ipptool runs, so every listener line below must already
  // be written by then; none of them is waited for.
  std::string log = Log();
  // Queue numbers: the raw socket port is 9099 plus the number, on the loopback addresses only.
  for (const char* line : {"[Printer Sign Myself (Inkora)] Listening for socket print jobs on '127.0.0.1:9100'.",
                           "[Printer Sign Myself (Inkora)] Listening for socket print jobs on '[::1]:9100'.",
                           "[Printer Request Signature (Inkora)] Listening for socket print jobs on '127.0.0.1:9101'.",
                           "[Printer Request Signature (Inkora)] Listening for socket print jobs on '[::1]:9101'."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // A listener on every address would show as "'*:" in its log line, so its absence backs up the
  // loopback-only listeners named above.
  EXPECT_EQ(log.find("'*:"), std::string::npos) << log;
  // The driver record passed the framework's check, and nothing else went wrong.
  EXPECT_EQ(log.find("Unsupported"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to create printer"), std::string::npos) << log;
  // The framework functions that the printer side takes over were found and taken over.
  EXPECT_EQ(log.find("not taken over"), std::string::npos) << log;
}

TEST_F(Service, PrintedDocumentsLandByteForByteInTheirQueueFolder) {
  Start();
  struct Row {
    const char* uri;
    const char* folder;
    const char* format;
    size_t size;
  };
  // The rows run in order against one service, and each row's expected job number depends on each
  // queue numbering its own jobs from 1.
  const Row rows[] = {
      {kSignUri, "sign-myself", "application/pdf", 100 * 1024},
      {kRequestUri, "request-signature", "application/pdf", 3000},
      {kDefaultUri, "sign-myself", "application/octet-stream", 70000},
      // MIME types compare case-insensitively.
      {kRequestUri, "request-signature", "APPLICATION/PDF", 5000},
      {kSignUri, "sign-myself", "Application/Octet-Stream", 6000},
  };
  // Index 0 counts jobs sent to the sign-myself folder, kDefaultUri included, and index 1 those
  // sent to request-signature; the rows give sign-myself jobs 1 to 3 and request-signature jobs 1
  // and 2.
  int job_of[2] = {0, 0};
  // A new seed for each row makes every document differ from the one before, so a leftover file
  // can never match this row's data.
  unsigned seed = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.uri) + " " + r.format + " " + std::to_string(r.size));
    const bool sign = std::string(r.folder) == "sign-myself";
    const std::string data = r.size ? MakePdf(r.size, seed++) : std::string();
    fs::path doc = WriteDoc("doc.pdf", data);
    CommandResult res = Ipptool(r.uri, IppFile("print-pdf.test"), {{"format", r.format}}, doc.string());
    ASSERT_EQ(res.exit_code, 0) << res.output;
    const int job = ++job_of[sign ? 0 : 1];
    const std::string queue = sign ? "Sign Myself (Inkora)" : "Request Signature (Inkora)";
    // This waits for both the queue's log lines and a finished job line, and also for exactly one
    // file in the folder holding exactly the bytes sent.
    ASSERT_TRUE(WaitLog("[Printer " + queue + "]") && WaitFor([&] {
      std::string log = Log();
      return std::regex_search(log, std::regex("\\[Job " + std::to_string(job) +
                                               "\\] Completed, job-impressions-completed=1\\.")) &&
             FilesIn(out() / r.folder).size() == 1 && ReadTextFile(out() / r.folder / FilesIn(out() / r.folder)[0]) == data;
    }, 10000)) << "folder holds " << FilesIn(out() / r.folder).size() << " files\n" << Log();
    // The other queue's folder must stay empty, which catches a document delivered to the wrong
    // queue.
    EXPECT_TRUE(FilesIn(out() / (sign ? "request-signature" : "sign-myself")).empty());
    // Emptying the folder keeps the one-file check true for the next row that prints to it.
    for (auto& f : FilesIn(out() / r.folder)) fs::remove(out() / r.folder / f);
  }
}

TEST_F(Service, CreatePrinterWithARefusedDriverFailsWithItsReason) {
  Start();
  struct Row {
    const char* driver;
    const char* message;
  };
  const Row rows[] = {
      {"pwg_fail-300dpi-srgb_8", "Always-fails driver specified."},
      {"pwg_common-300dpi", "Unsupported driver name 'pwg_common-300dpi'."},
      {"pwg_common-srgb_8", "No resolution information in driver name 'pwg_common-srgb_8'."},
      {"pwg_9inch-300dpi-srgb_8", "No dimension information in driver name 'pwg_9inch-300dpi-srgb_8'."},
  };
  // The counter gives each refused attempt its own queue name, from Q1 to Q4.
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.driver);
    // Creating queues is the owner's, on the local socket.
    CommandResult res = Ipptool(LocalSocketUri(kSystemResource), IppFile("create-printer-refused.test"),
                                {{"driver", r.driver}, {"device", "file://" + (out() / "sign-myself").string() + "?ext=pdf"}, {"name", "Q" + std::to_string(++n)}});
    EXPECT_EQ(res.exit_code, 0) << res.output;
    // This only waits up to 100 ms for some error line; once the first row has logged one, later
    // rows pass it at once, and the row's own message is checked on the next line.
    EXPECT_TRUE(WaitLog(std::string("E [") , 100));
    EXPECT_NE(Log().find(r.message), std::string::npos) << Log();
  }
  // A label driver is accepted and publishes the label family (a new name: saved state may hold old ones).
  const std::string name = "Labels" + std::to_string(getpid());
  // A label driver on the same file device is expected to be accepted, and the queue it creates is
  // then reached under /ipp/print/ with its name.
  CommandResult res = Ipptool(LocalSocketUri(kSystemResource), IppFile("create-printer-ok.test"),
                              {{"driver", "pwg_2inch-203dpi-black_1"}, {"device", "file://" + (out() / "sign-myself").string() + "?ext=pdf"}, {"name", name}});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  res = Ipptool("ipp://localhost:8632/ipp/print/" + name, IppFile("label-attributes.test"));
  EXPECT_EQ(res.exit_code, 0) << res.output;
  EXPECT_EQ(Log().find("Unsupported media"), std::string::npos) << Log();
}

// Where the base folder lies, for each kind of INKORA_OUTPUT_DIR and HOME.
TEST_F(Service, OutputBaseDirectoryCases) {
  fs::path d = dir_.path();
  fs::create_directories(d / "target");
  fs::create_directories(d / "config");
  fs::create_symlink(d / "target", d / "link");
  // The dangling link points at a path that is never created; the failing row checks that the
  // service did not create it either.
  fs::create_symlink(d / "nowhere", d / "dangling");
  WriteFile(d / "plain", "x");
  struct Row {
    const char* what;
    Env env;
    fs::path expect_base;  // empty: no queue folder can be made
    std::string log_line;
  };
  const Row rows[] = {
      {"empty value: the default under HOME", {{"INKORA_OUTPUT_DIR", ""}},
       home() / "Library/Application Support/InkoraPrint", ""},
      {"relative", {{"INKORA_OUTPUT_DIR", "relative-out"}}, d / "relative-out", ""},
      {"symbolic link", {{"INKORA_OUTPUT_DIR", (d / "link").string()}}, d / "target", ""},
      // Its own XDG_CONFIG_HOME, so that the state file stays inside the test's folder.
      {"HOME unset",
       {{"INKORA_OUTPUT_DIR", std::nullopt}, {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", (d / "config").string()}},
       d / "InkoraPrint", ""},
      {"dangling link", {{"INKORA_OUTPUT_DIR", (d / "dangling").string()}}, {},
       "Cannot create sub-directory '" + (d / "dangling").string() + "/sign-myself': "},
      {"regular file", {{"INKORA_OUTPUT_DIR", (d / "plain").string()}}, {},
       "Cannot create sub-directory '" + (d / "plain").string() + "/request-signature': Not a directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Removing the log before each start means the checks read only that run's lines.
    fs::remove(d / "service.log");
    Start(r.env);
    if (!r.expect_base.empty()) {
      EXPECT_TRUE(fs::is_directory(r.expect_base / "sign-myself"));
      EXPECT_TRUE(fs::is_directory(r.expect_base / "request-signature"));
      fs::path pdf = WriteDoc("doc.pdf", MakePdf(1500));
      CommandResult res = Ipptool(kRequestUri, IppFile("print-pdf.test"), {{"format", "application/pdf"}}, pdf);
      EXPECT_EQ(res.exit_code, 0) << res.output;
      EXPECT_TRUE(WaitFor([&] { return FilesIn(r.expect_base / "request-signature").size() == 1; }, 10000))
          << Log();
    } else {
      EXPECT_NE(Log().find(r.log_line), std::string::npos) << Log();
      // The first and last matches differ only when at least two sub-directory failures were
      // logged, so both queue folders must have failed, not just the one named in the row.
      EXPECT_NE(Log().find("Cannot create sub-directory '"), Log().rfind("Cannot create sub-directory '"));
      EXPECT_FALSE(fs::exists(d / "nowhere"));
    }
    // Each row's service is stopped before the next Start replaces it, so only one service holds
    // the port at a time.
    service_->Stop();
    ASSERT_TRUE(service_->Exited());
  }
}

TEST_F(Service, NoSystemWhenTheBaseFolderCannotBeMade) {
  // With HOME unset the base folder is "InkoraPrint" in the working folder; /proc takes no folders.
  Start({{"INKORA_OUTPUT_DIR", std::nullopt}, {"HOME", std::nullopt}}, fs::path("/proc"), false);
  // Exit status 1 is the expected outcome when the base folder cannot be made.
  EXPECT_EQ(service_->WaitExit(10000), std::optional<int>(1)) << Log();
  EXPECT_NE(Log().find("Cannot create output directory 'InkoraPrint': "), std::string::npos) << Log();
}

// The standard conformance suites. Allowed failures, each for a reason outside our code:
// the framework publishes "tls" in uri-security-supported for a printer-uri-supported of one value,
// and orientation-requested-default is "none" as the driver sets it.
TEST_F(Service, StandardIppSuites) {
  Start();
  fs::path pdf = WriteDoc("suite.pdf", MakePdf(4000));
  const std::set<std::string> allowed = {
      "RFC 8011 section 4.2.5: Get-Printer-Attributes Operation (default)",
      "PWG 5100.12 section 6.2 - Required Printer Description Attributes",
  };
  for (const char* suite : {"ipp-1.1.test", "ipp-2.0.test"}) {
    SCOPED_TRACE(suite);
    // ipptool keeps going after errors (-I), prints a test report (-t), waits at most 10 s per
    // request (-T 10) and sends the PDF as the default file (-f); the whole run is bounded at 60
    // s.
    CommandResult res = RunCommand({"/usr/bin/ipptool", "-I", "-t", "-T", "10", "-f", pdf.string(), kSignUri,
                                    std::string("/usr/share/cups/ipptool/") + suite},
                                   60000);
    ASSERT_NE(res.exit_code, -1) << res.output;
    // This matches the report's result lines, an indented test name followed by [PASS], [FAIL] or
    // [SKIP]; the lazy group and the surrounding \s+ keep the spaces out of the name.
    std::regex line_re("^\\s+(.*?)\\s+\\[(PASS|FAIL|SKIP)\\]$");
    std::istringstream lines(res.output);
    std::string line;
    int passed = 0;
    std::set<std::string> passed_names;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, line_re)) continue;
      if (m[2] == "PASS") {
        passed++;
        passed_names.insert(m[1]);
      }
      if (m[2] == "FAIL") {
        bool known = false;
        // A failure counts as known when its name begins with the first 40 characters of an
        // allowed name, so anything after that prefix may differ.
        for (auto& a : allowed) known |= m[1].str().rfind(a.substr(0, 40), 0) == 0;
        EXPECT_TRUE(known) << "unexpected failure: " << m[1] << "\n" << res.output;
      }
    }
    // At least 29 passed tests are required in each suite, and Print-Job and Validate-Job must be
    // among them.
    EXPECT_GE(passed, 29) << res.output;
    for (const char* must : {"RFC 8011 section 4.2.1: Print-Job Operation", "RFC 8011 section 4.2.3: Validate-Job Operation"})
      EXPECT_EQ(passed_names.count(must), 1u) << must << "\n" << res.output;
  }
}

}  // namespace

namespace {

using namespace printer_test;

// The printer-only host keeps the framework's own signal handling.
TEST_F(Service, TheHostEndsOnSigtermAndSigintAndReopensItsLogOnSighup) {
  // Each signal gets a fresh service, so SIGTERM and SIGINT are each tested on a host that has
  // seen no earlier signal.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Start();
    service_->Signal(sig);
    // The 40 s only bounds a hang; an empty result means the host never exited.
    std::optional<int> status = service_->WaitExit(40000);
    ASSERT_TRUE(status) << Log();
    EXPECT_EQ(*status, 0) << "not a clean return from the run loop:\n" << Log();
    EXPECT_TRUE(WaitLog("Shutting down system.")) << Log();
    // The service is reset before the log is removed, so the next Start writes a new log.
    service_.reset();
    fs::remove(log_);  // each run reads its own lines
  }
  Start();
  service_->Signal(SIGHUP);
  // An empty WaitExit after 1.5 s means the host is still running, and the port check then shows
  // it still accepts connections.
  EXPECT_FALSE(service_->WaitExit(1500)) << "SIGHUP ended the host:\n" << Log();
  EXPECT_TRUE(PortAccepts(8632));
}

}  // namespace
