// The real application under Xvfb uploads a printed file: ipptool prints to
// "Request Signature (Inkora)", the page hears of the PDF, its "Upload for
// signing" action sends it to the local HTTP test service, and the page shows
// the envelope id that the service answered.
#include "support/app_session.h"
#include "support/port_lock.h"
#include "support/print_client.h"
#include "support/test_http_server.h"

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

// Added to the page copy after its own script: fills in and submits the real
// settings form, then presses "Upload for signing" on each document listed.
std::string driverScript(const std::string& endpoint) {
  return "<script>(function () {"
         "var form = document.getElementById('settings-form');"
         "document.getElementById('settings-endpoint').value = '" + endpoint + "';"
         "document.getElementById('settings-token').value = 'e2e-token-7f3a';"
         "form.requestSubmit();"
         "new MutationObserver(function (changes) {"
         "  changes.forEach(function (change) {"
         "    change.addedNodes.forEach(function (node) {"
         "      var button = node.querySelector && node.querySelector('.document-upload');"
         "      if (button) button.click();"
         "    });"
         "  });"
         "}).observe(document.getElementById('document-list'), { childList: true });"
         "})();</script>";
}

std::string filesBelow(const fs::path& folder) {
  std::string out = "files below " + folder.string() + ":\n";
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) out += "  " + entry.path().string() + "\n";
  return out;
}

// Starts the application with the driven page, lets PRODUCE put a PDF into
// "request-signature", and follows it to the envelope id shown by the page.
void uploadFromThePage(const std::function<void(AppSession&)>& produce) {
  PortLock ports;
  TestHttpServer service;
  service.setDefaultReply({200, "OK", {{"Content-Type", "application/json"}},
                           R"({"data":{"alphaCreateEnvelope":{"id":"ENV-E2E-1"}}})", 0ms, false});

  AppSession app;
  app.useOwnBundle();
  std::string page = ReadTextFile(app.bundleDir() / "ui/index.html");
  size_t end = page.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  page.insert(end, driverScript(service.url("/graphql")));
  app.writeBundleFile("ui/index.html", page);
  app.start();
  ASSERT_TRUE(app.waitForLog("[JS] Page ready")) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] Settings saved")) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.diagnostics();

  produce(app);
  ASSERT_TRUE(app.waitForLog("[JS] Printed document (request_signature): ", 30s))
      << filesBelow(app.outputDir()) << app.diagnostics();
  std::smatch match;
  std::string log = app.logText();
  ASSERT_TRUE(std::regex_search(log, match, std::regex(R"(\[JS\] Printed document \(request_signature\): ([^\n]+))")));
  const std::string path = match[1];
  ASSERT_TRUE(app.waitForLog("[JS] Upload status " + path + ": Envelope ENV-E2E-1", 30s)) << app.diagnostics();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u) << app.diagnostics();
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Authorization"), "Bearer e2e-token-7f3a");
  std::string stem = fs::path(path).stem().string();
  EXPECT_NE(request.body.find("\"envelopeFlowType\":\"request_signature\""), std::string::npos) << request.body;
  EXPECT_NE(request.body.find("\"name\":" + nlohmann::json(stem).dump()), std::string::npos) << request.body;
  std::string escapedName = std::regex_replace(fs::path(path).filename().string(), std::regex("\""), "%22");
  EXPECT_NE(request.body.find("; filename=\"" + escapedName + "\"\r\n"), std::string::npos) << request.body;
  EXPECT_NE(request.body.find("Content-Type: application/pdf\r\n\r\n" + ReadTextFile(path) + "\r\n--Boundary-"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(path)) << "the file stays after a successful upload";
  log = app.logText();
  EXPECT_NE(log.find("[uploadPrintedFile] OK -> envelope ENV-E2E-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("e2e-token-7f3a"), std::string::npos) << "the token is never logged";
  EXPECT_EQ(app.stderrText().find("e2e-token-7f3a"), std::string::npos);
}

const char* kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

TEST(UploadE2E, FinishedJobFileIsUploadedFromThePageAndItsEnvelopeShown) {
  // As the printer's output device ends a job: written under ".tmp", renamed to ".pdf".
  uploadFromThePage([](AppSession& app) {
    fs::path folder = app.outputDir() / "request-signature";
    fs::path temporary = folder / "Offer \"2026\"_1_20260101_101500.pdf.tmp";
    std::ofstream(temporary, std::ios::binary) << kPdf;
    fs::rename(temporary, folder / "Offer \"2026\"_1_20260101_101500.pdf");
  });
}

TEST(UploadE2E, FilePrintedWithIpptoolIsUploadedFromThePageAndItsEnvelopeShown) {
  uploadFromThePage([](AppSession& app) {
    fs::path pdf = app.root() / "offer.pdf";
    std::ofstream(pdf, std::ios::binary) << kPdf;
    // The printer service may still be starting.
    ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();
    std::string output;
    ASSERT_TRUE(IppPrint(kRequestUri, "offer.pdf", pdf, &output)) << output << app.diagnostics();
  });
}

}  // namespace
