// The real page in the real application under Xvfb, driven as a user would:
// signing in with the stand-in e-signature service through a "browser" that
// plays the user, printing with ipptool, uploading, opening to sign; what goes
// wrong at each step; the keyboard; bringing the window forward; and the
// page's Content-Security-Policy.
#include "support/page_session.h"
#include "support/pdf_fixtures.h"
#include "support/print_client.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The decoded query of a URL, each name once.
std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> fields;
  size_t query = url.find('?');
  if (query == std::string::npos) return fields;
  std::string rest = url.substr(query + 1);
  auto decode = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  };
  for (size_t at = 0, end; at < rest.size(); at = end + 1) {
    end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    size_t equals = pair.find('=');
    fields[decode(pair.substr(0, equals))] = equals == std::string::npos ? "" : decode(pair.substr(equals + 1));
  }
  return fields;
}

// Prints the PDF to the queue under the job name; the path of the file the page lists.
fs::path printAndWaitForTheList(PageSession& s, const char* uri, const std::string& jobName, const char* folder,
                                const char* label) {
  fs::path document = s.app.root() / "document.pdf";
  WriteFile(document, SmallPdf("printed as " + jobName));
  fs::path queueFolder = s.app.outputDir() / folder;
  std::set<std::string> before = PdfNamesIn(queueFolder);
  std::string output;
  if (!IppPrint(uri, jobName, document, &output)) {
    ADD_FAILURE() << output << s.diagnostics();
    return {};
  }
  std::string name = WaitForNewPdf(queueFolder, before, 30s);
  if (name.empty()) {
    ADD_FAILURE() << "no PDF in " << queueFolder << "\n" << s.diagnostics();
    return {};
  }
  fs::path path = queueFolder / name;
  if (!s.app.waitForLog("[JS] Printed document (" + std::string(label) + "): " + path.string(), 30s))
    ADD_FAILURE() << "not listed: " << path << "\n" << s.diagnostics();
  return path;
}

const json* documentOf(const json& state, const fs::path& path) {
  for (const json& doc : state["documents"])
    if (doc["path"] == path.string()) return &doc;
  return nullptr;
}

TEST(PageE2E, TheWholeRoadSignInPrintUploadOpenToSign) {
  PageSession s;
  s.app.start();
  ASSERT_TRUE(s.page->waitReady()) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[startFileWatcher] Watching ")) << s.diagnostics();

  // Signed out, nothing printed: the page says how to print.
  json seen = s.page->state();
  EXPECT_EQ(seen["account"], "Not signed in") << seen;
  EXPECT_EQ(seen["accountButtons"], json({"Sign in", "Settings"})) << seen;
  EXPECT_TRUE(seen["banner"].is_null()) << seen;
  EXPECT_EQ(seen["empty"], true) << seen;
  EXPECT_EQ(seen["count"], "0");
  EXPECT_EQ(seen["clearAll"], json({"Clear all (disabled)"})) << seen;
  EXPECT_EQ(seen["page"], json({{"width", 514}, {"height", 386}})) << "the window below its strip";
  s.screenshot("page-signed-out.png");

  // "Sign in" before any settings: the settings open and say what is missing.
  ASSERT_TRUE(s.page->click("#sign-in")) << s.diagnostics();
  seen = s.page->state();
  ASSERT_TRUE(seen["settings"].is_object()) << seen;
  EXPECT_EQ(seen["settings"]["error"], "Enter the e-signature service\u2019s address to sign in.") << seen;
  EXPECT_EQ(seen["focus"], "#settings-address") << seen;
  ASSERT_TRUE(s.page->fill("#settings-address", s.service.address() + "/")) << s.diagnostics();
  ASSERT_TRUE(s.page->fill("#settings-client-id", SigningServiceStandIn::kClientId)) << s.diagnostics();
  ASSERT_TRUE(s.page->click("#settings-save")) << s.diagnostics();
  EXPECT_TRUE(s.page->state()["settings"].is_null());

  // Sign in: the service's metadata through the GET relay, the authorization
  // page in the browser, which comes back with the code; the code and the
  // verifier through the token relay.
  size_t from = s.app.logText().size();
  ASSERT_TRUE(s.page->signIn()) << s.diagnostics();
  std::string log = s.app.logText().substr(from);
  EXPECT_NE(log.find("[httpGet] GET " + s.service.metadataUrl() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[JS] Sign-in: browser opened at " + s.service.url("/authorize") + "\n"), std::string::npos);
  EXPECT_NE(log.find("[PostTokenHandler] POST " + s.service.url("/token") + "\n"), std::string::npos) << log;
  std::vector<std::string> opened = s.desktop->recorded();
  ASSERT_EQ(opened.size(), 1u);
  const std::string prefix = "1 " + s.service.url("/authorize") + "?";
  ASSERT_EQ(opened[0].rfind(prefix, 0), 0u) << opened[0];
  auto asked = queryOf(opened[0].substr(2));
  EXPECT_EQ(asked["response_type"], "code");
  EXPECT_EQ(asked["client_id"], SigningServiceStandIn::kClientId);
  EXPECT_EQ(asked["redirect_uri"], "inkoraprinter:/oauth/callback");
  EXPECT_EQ(asked["code_challenge_method"], "S256");
  EXPECT_TRUE(std::regex_match(asked["code_challenge"], std::regex("[A-Za-z0-9_-]{43}"))) << asked["code_challenge"];
  EXPECT_TRUE(std::regex_match(asked["state"], std::regex("[A-Za-z0-9_-]{22,}"))) << asked["state"];
  ASSERT_EQ(s.redirects().size(), 1u);
  auto redirected = queryOf(s.redirects()[0]);
  EXPECT_EQ(redirected["state"], asked["state"]);
  auto tokenRequests = s.service.requestsTo("/token");
  ASSERT_EQ(tokenRequests.size(), 1u);
  auto form = queryOf("?" + tokenRequests[0].body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], redirected["code"]);
  EXPECT_EQ(form["redirect_uri"], "inkoraprinter:/oauth/callback");
  EXPECT_EQ(form["client_id"], SigningServiceStandIn::kClientId);
  EXPECT_TRUE(std::regex_match(form["code_verifier"], std::regex("[A-Za-z0-9_-]{43}"))) << form["code_verifier"];
  EXPECT_EQ(SigningServiceStandIn::s256(form["code_verifier"]), asked["code_challenge"]);
  ASSERT_EQ(s.service.tokensGiven().size(), 1u);
  const std::string host = "127.0.0.1:" + std::to_string(s.service.port());
  seen = s.page->state();
  EXPECT_EQ(seen["account"], "Signed in to " + host) << seen;
  EXPECT_EQ(seen["accountButtons"], json({"Sign out", "Settings"})) << seen;

  // Two jobs printed with ipptool: listed newest first, each with its queue.
  ASSERT_TRUE(WaitForPrinter()) << s.diagnostics();
  const fs::path contract = printAndWaitForTheList(s, kSignUri, "Contract", "sign-myself", "sign_myself");
  ASSERT_FALSE(contract.empty());
  const int listTop = s.page->state()["listTop"];
  const fs::path offer =
      printAndWaitForTheList(s, kRequestUri, "Offer letter", "request-signature", "request_signature");
  ASSERT_FALSE(offer.empty());
  seen = s.page->state();
  ASSERT_EQ(seen["documents"].size(), 2u) << seen;
  EXPECT_EQ(seen["count"], "2");
  EXPECT_EQ(seen["empty"], false);
  EXPECT_EQ(seen["listTop"], listTop) << "the list stays where it is as it grows";
  const json& newest = seen["documents"][0];
  EXPECT_EQ(newest["path"], offer.string());
  EXPECT_EQ(newest["name"], "Offer letter");
  EXPECT_EQ(newest["tag"], "Request signature");
  EXPECT_EQ(newest["buttons"], json({"Upload for signing", "Delete"}));
  EXPECT_EQ(seen["documents"][1]["name"], "Contract");
  EXPECT_EQ(seen["documents"][1]["tag"], "Sign myself");
  EXPECT_EQ(seen["documents"][1]["top"].get<int>() - newest["top"].get<int>(), 54) << seen;
  s.screenshot("page-signed-in-documents.png");

  // Upload: the envelope's id shows on its row, and "Open to sign" with it.
  ASSERT_TRUE(s.page->click(".document-upload", offer.string())) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Upload status " + offer.string() + ": Envelope ENV-1", 30s)) << s.diagnostics();
  seen = s.page->state();
  const json* uploaded = documentOf(seen, offer);
  ASSERT_NE(uploaded, nullptr) << seen;
  EXPECT_EQ((*uploaded)["status"], "Envelope ENV-1");
  EXPECT_EQ((*uploaded)["statusKind"], "ok");
  EXPECT_EQ((*uploaded)["buttons"], json({"Open to sign", "Delete"}));
  auto uploads = s.service.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer " + s.service.tokensGiven()[0]);
  EXPECT_NE(uploads[0].body.find("\"name\":\"Offer letter\""), std::string::npos) << uploads[0].body;
  EXPECT_NE(uploads[0].body.find("\"envelopeFlowType\":\"request_signature\""), std::string::npos);
  EXPECT_NE(uploads[0].body.find("; filename=\"" + offer.filename().string() + "\"\r\n"), std::string::npos);
  EXPECT_NE(uploads[0].body.find(ReadTextFile(offer)), std::string::npos);
  s.screenshot("page-upload-result.png");

  // Open to sign: the envelope's deep link goes to the desktop's handler for "inkora".
  ASSERT_TRUE(s.page->click(".document-sign", offer.string())) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Signing " + offer.string() + ": Opened in Inkora", 30s)) << s.diagnostics();
  EXPECT_TRUE(WaitFor([&] { return s.desktop->recorded().size() == 2; }, 20000));
  EXPECT_EQ(s.desktop->recorded().back(), "1 inkora:envelope/ENV-1");
  EXPECT_EQ((*documentOf(s.page->state(), offer))["status"], "Opened in Inkora");

  // Signed out, an upload asks for a sign-in: the banner, in the banner layout.
  ASSERT_TRUE(s.page->click("#sign-out")) << s.diagnostics();
  EXPECT_EQ(s.page->state()["account"], "Not signed in");
  ASSERT_TRUE(s.page->click(".document-upload", contract.string())) << s.diagnostics();
  seen = s.page->state();
  ASSERT_TRUE(seen["banner"].is_object()) << seen;
  EXPECT_EQ(seen["banner"]["text"], "Sign in to the e-signature service to upload documents for signing.");
  EXPECT_EQ(seen["banner"]["buttons"], json({"Sign in", "Dismiss"}));
  EXPECT_EQ((*documentOf(seen, contract))["status"], "Sign in to upload");
  EXPECT_EQ(seen["listTop"].get<int>(), listTop + 84) << "the banner takes what the window grows by";
  EXPECT_FALSE(WaitForViewableWindowOfSize(s.app, "514x498").empty()) << s.app.runInDisplay("xwininfo -root -tree");
  EXPECT_TRUE(WaitUntil([&] { return s.page->state()["page"] == json({{"width", 514}, {"height", 470}}); }));
  s.screenshot("page-banner.png", 514, 498);
  EXPECT_EQ(s.service.uploads().size(), 1u) << "nothing is sent without a sign-in";
  ASSERT_TRUE(s.page->click("#banner-dismiss")) << s.diagnostics();
  EXPECT_TRUE(s.page->state()["banner"].is_null());
  EXPECT_FALSE(WaitForViewableWindowOfSize(s.app, "514x414").empty()) << s.app.runInDisplay("xwininfo -root -tree");

  // No secret in the log or on standard error, and nothing the page did broke its policy.
  log = s.app.logText();
  for (const std::string& secret : {s.service.tokensGiven()[0], redirected["code"], form["code_verifier"]}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(s.app.stderrText().find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(log.find("e2e csp violation"), std::string::npos) << log;
}

}  // namespace
