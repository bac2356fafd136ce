// The real application under Xvfb uploads a printed file: ipptool prints to
// "Request Signature (Inkora)", the page hears of the PDF, and once the user
// has signed in with the stand-in e-signature service, its "Upload for
// signing" action sends it there, and the page shows the envelope id that the
// service answered.
#include "support/page_session.h"
#include "support/pdf_fixtures.h"
#include "support/print_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string filesBelow(const fs::path& folder) {
  std::string out = "files below " + folder.string() + ":\n";
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) out += "  " + entry.path().string() + "\n";
  return out;
}

// Starts the application, signs in on the page, lets PRODUCE put a PDF into
// "request-signature", and follows it to the envelope id shown by the page.
void uploadFromThePage(const std::function<void(AppSession&)>& produce) {
  PageSession session;
  AppSession& app = session.app;
  app.start();
  ASSERT_TRUE(session.page->waitReady()) << session.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] Page ready")) << app.diagnostics();
  ASSERT_TRUE(session.configureAndSignIn()) << session.diagnostics();
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();
  ASSERT_EQ(session.service.tokensGiven().size(), 1u);
  const std::string token = session.service.tokensGiven()[0];

  produce(app);
  ASSERT_TRUE(app.waitForLog("[JS] Printed document (request_signature): ", 30s))
      << filesBelow(app.outputDir()) << app.diagnostics();
  std::smatch match;
  std::string log = app.logText();
  ASSERT_TRUE(std::regex_search(log, match, std::regex(R"(\[JS\] Printed document \(request_signature\): ([^\n]+))")));
  const std::string path = match[1];
  ASSERT_TRUE(session.page->click(".document-upload", path)) << session.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] Upload status " + path + ": Envelope ENV-1", 30s)) << session.diagnostics();
  nlohmann::json seen = session.page->state();
  ASSERT_EQ(seen["documents"].size(), 1u) << seen;
  EXPECT_EQ(seen["documents"][0]["status"], "Envelope ENV-1") << seen;

  auto requests = session.service.uploads();
  ASSERT_EQ(requests.size(), 1u) << app.diagnostics();
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
  // The envelope is named after the job: the file name without the printer's number and time.
  std::string stem = fs::path(path).stem().string();
  std::string job = std::regex_replace(stem, std::regex("_[0-9]+_[0-9]{8}_[0-9]{6}$"), "");
  EXPECT_NE(request.body.find("\"envelopeFlowType\":\"request_signature\""), std::string::npos) << request.body;
  EXPECT_NE(request.body.find("\"name\":" + nlohmann::json(job).dump()), std::string::npos) << request.body;
  std::string escapedName = std::regex_replace(fs::path(path).filename().string(), std::regex("\""), "%22");
  EXPECT_NE(request.body.find("; filename=\"" + escapedName + "\"\r\n"), std::string::npos) << request.body;
  EXPECT_NE(request.body.find("Content-Type: application/pdf\r\n\r\n" + ReadTextFile(path) + "\r\n--Boundary-"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(path)) << "the file stays after a successful upload";
  log = app.logText();
  EXPECT_NE(log.find("[uploadPrintedFile] OK -> envelope ENV-1"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token is never logged";
  EXPECT_EQ(app.stderrText().find(token), std::string::npos);
}

TEST(UploadE2E, FinishedJobFileIsUploadedFromThePageAndItsEnvelopeShown) {
  // As the printer's output device ends a job: written under ".tmp", renamed to ".pdf".
  uploadFromThePage([](AppSession& app) {
    fs::path folder = app.outputDir() / "request-signature";
    fs::path temporary = folder / "Offer \"2026\"_1_20260101_101500.pdf.tmp";
    std::ofstream(temporary, std::ios::binary) << SmallPdf("offer, written as a job ends");
    fs::rename(temporary, folder / "Offer \"2026\"_1_20260101_101500.pdf");
  });
}

TEST(UploadE2E, FilePrintedWithIpptoolIsUploadedFromThePageAndItsEnvelopeShown) {
  uploadFromThePage([](AppSession& app) {
    fs::path pdf = app.root() / "offer.pdf";
    std::ofstream(pdf, std::ios::binary) << SmallPdf("offer, printed with ipptool");
    // The printer service may still be starting.
    ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();
    std::string output;
    ASSERT_TRUE(IppPrint(kRequestUri, "offer.pdf", pdf, &output)) << output << app.diagnostics();
  });
}

}  // namespace
