// The real page in the real application under Xvfb, driven as a user would:
// signing in with the stand-in e-signature service through a "browser" that
// plays the user, printing with ipptool, uploading, opening to sign; what goes
// wrong at each step; the keyboard; bringing the window forward; and the
// page's Content-Security-Policy.
#include "support/page_session.h"
#include "support/pdf_fixtures.h"
#include "support/print_client.h"
#include "support/test_http_server.h"
#include "support/url_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The decoded query of a URL, each name once.
std::map<std::string, std::string> queryOf(const std::string& url) {
  size_t query = url.find('?');
  return query == std::string::npos ? std::map<std::string, std::string>() : FormFields(url.substr(query + 1));
}

// Prints the PDF to the queue under the job name; the path of the file the page lists.
fs::path printAndWaitForTheList(PageSession& s, const char* uri, const std::string& jobName, const char* folder,
                                const char* label) {
  fs::path document = s.app.root() / "document.pdf";
  WriteFile(document, SmallPdf("printed as " + jobName));
  std::string problem;
  fs::path path = PrintAndWaitForPdf(uri, jobName, document, s.app.outputDir() / folder, &problem, 30s);
  if (path.empty()) {
    ADD_FAILURE() << problem << s.diagnostics();
    return {};
  }
  if (!s.app.waitForLog("[JS] Printed document (" + std::string(label) + "): " + path.string(), 30s))
    ADD_FAILURE() << "not listed: " << path << "\n" << s.diagnostics();
  return path;
}

const json* documentOf(const json& state, const fs::path& path) {
  for (const json& doc : state["documents"])
    if (doc["path"] == path.string()) return &doc;
  return nullptr;
}

// The stand-in checks the page's verifiers: its S256 is RFC 7636's (appendix B).
TEST(SigningServiceStandIn, S256GivesTheChallengeOfTheRfcExample) {
  EXPECT_EQ(SigningServiceStandIn::s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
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
  json field = s.page->rect("#settings-address");
  ASSERT_TRUE(field.is_object()) << s.diagnostics();
  // Painted: the field's focus ring shows.
  EXPECT_TRUE(s.waitForPagePixel(field["x"].get<int>() - 2, field["y"].get<int>() + field["height"].get<int>() / 2,
                                 "#3B5BDB"));
  s.screenshot("page-settings.png");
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
  auto form = FormFields(tokenRequests[0].body);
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
  EXPECT_TRUE(s.waitForPagePixel(30, 52, "#FFF5E6")) << "the banner painted";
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

// "OK" is the alert's one button and has the focus.
void pressOk(PageSession& s, const std::string& alert, const std::string& window) {
  s.app.runInDisplay("xdotool windowactivate --sync " + alert + " key Return");
  EXPECT_TRUE(WaitUntil([&] { return OtherClients(s.app, window).empty(); }));
}

// Starts the application under a window manager with one document printed on 1 March 2025
// already in the sign-myself folder; its window once the page lists the document, or "".
std::string startWithLease(PageSession& s, fs::path* leasePath = nullptr) {
  s.app.useWindowManager();
  const fs::path lease = s.app.outputDir() / "sign-myself" / "Lease_1_20250301_091500.pdf";
  fs::create_directories(lease.parent_path());
  WriteFile(lease, SmallPdf("lease"));
  if (leasePath) *leasePath = lease;
  s.app.start();
  if (!s.page->waitReady() || !s.app.waitForLog("[JS] Printed document (sign_myself): " + lease.string())) return "";
  return WaitForViewableAppWindow(s.app);
}

TEST(PageE2E, EachStepsErrorIsShownAndThePageStaysUsable) {
  PageSession s;
  fs::path lease;
  const std::string window = startWithLease(s, &lease);
  ASSERT_FALSE(window.empty()) << s.diagnostics();
  const std::string host = "127.0.0.1:" + std::to_string(s.service.port());

  // No sign-in details at the address: said in the banner; the browser is not bothered.
  ASSERT_TRUE(s.page->configure(s.service.url("/elsewhere"), SigningServiceStandIn::kClientId)) << s.diagnostics();
  ASSERT_TRUE(s.page->click("#sign-in")) << s.diagnostics();
  const std::string notThere = "Cannot reach the e-signature service at " + host + ": HTTP 404.";
  ASSERT_TRUE(s.app.waitForLog("[JS] Sign-in failed: " + notThere)) << s.diagnostics();
  json seen = s.page->state();
  EXPECT_EQ(seen["banner"], json({{"text", notThere}, {"buttons", {"Sign in", "Dismiss"}}})) << seen;
  EXPECT_EQ(seen["account"], "Not signed in");
  EXPECT_TRUE(s.desktop->recorded().empty());

  // A reply whose state is not the one sent: ignored, no code exchanged; the
  // sign-in under way can be cancelled.
  ASSERT_TRUE(s.page->configure(s.service.address(), SigningServiceStandIn::kClientId)) << s.diagnostics();
  s.service.answerNextAuthorizationWithAnotherState();
  size_t from = s.app.logText().size();
  ASSERT_TRUE(s.page->click("#sign-in")) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Sign-in: reply ignored, its state does not match", 30s, from)) << s.diagnostics();
  seen = s.page->state();
  EXPECT_EQ(seen["banner"], json({{"text", "A sign-in reply came that this window did not ask for; it was ignored."},
                                  {"buttons", {"Dismiss"}}}))
      << seen;
  EXPECT_EQ(seen["account"], "Continue in your browser\u2026");
  EXPECT_EQ(seen["accountButtons"], json({"Cancel", "Settings"}));
  EXPECT_TRUE(s.service.requestsTo("/token").empty());
  ASSERT_TRUE(s.page->click("#cancel-sign-in")) << s.diagnostics();
  EXPECT_EQ(s.page->state()["account"], "Not signed in");

  // The token endpoint answers 400: the banner, and an alert for the user coming from the browser.
  s.service.refuseNextTokenRequest();
  ASSERT_TRUE(s.page->click("#sign-in")) << s.diagnostics();
  const std::string refused =
      "The service refused the sign-in: The authorization code has expired. (HTTP 400, invalid_grant).";
  ASSERT_TRUE(s.app.waitForLog("[JS] Sign-in failed: " + refused, 30s)) << s.diagnostics();
  EXPECT_TRUE(s.app.waitForLog("[showAlert] Sign-in failed: " + refused + "\n")) << s.diagnostics();
  // The alert that shows (under the window manager).
  const std::string alert = WaitForDialog(s.app, [&] { return OtherClients(s.app, window); });
  EXPECT_FALSE(alert.empty()) << RootWindowProperty(s.app, "_NET_CLIENT_LIST");
  seen = s.page->state();
  EXPECT_EQ(seen["banner"], json({{"text", refused}, {"buttons", {"Sign in", "Dismiss"}}})) << seen;
  EXPECT_EQ(seen["account"], "Not signed in");
  s.screenshot("page-sign-in-refused.png", 514, 498);
  if (!alert.empty()) pressOk(s, alert, window);

  // The banner's "Sign in" tries again, and signs in.
  from = s.app.logText().size();
  ASSERT_TRUE(s.page->click("#banner-action")) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Signed in to " + host, 30s, from)) << s.diagnostics();
  EXPECT_TRUE(s.page->state()["banner"].is_null());
  ASSERT_EQ(s.service.requestsTo("/token").size(), 2u);

  // The reply that signed in, given once more: ignored; still signed in.
  ASSERT_EQ(s.redirects().size(), 3u);
  from = s.app.logText().size();
  s.app.runInDisplay(ShellQuoted(s.app.executable().string()) + " " + ShellQuoted(s.redirects().back()));
  ASSERT_TRUE(s.app.waitForLog("[JS] Sign-in: reply ignored, its state does not match", 20s, from));
  EXPECT_EQ(s.page->state()["account"], "Signed in to " + host);
  EXPECT_EQ(s.service.requestsTo("/token").size(), 2u);
  ASSERT_TRUE(s.page->click("#banner-dismiss")) << s.diagnostics();

  // The upload answered 401: signed out, the banner asks for a new sign-in,
  // after which the upload goes through.
  s.service.revokeTokens();
  ASSERT_TRUE(s.page->click(".document-upload", lease.string())) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Upload status " + lease.string() + ": HTTP 401", 30s)) << s.diagnostics();
  seen = s.page->state();
  EXPECT_EQ(seen["account"], "Not signed in") << seen;
  EXPECT_EQ(seen["banner"],
            json({{"text", "The e-signature service no longer accepts your sign-in. Sign in again, then upload."},
                  {"buttons", {"Sign in", "Dismiss"}}}))
      << seen;
  const json* row = documentOf(seen, lease);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ((*row)["status"], "Sign in again");
  EXPECT_EQ((*row)["statusKind"], "error");
  EXPECT_EQ((*row)["buttons"], json({"Upload for signing", "Delete"}));
  from = s.app.logText().size();
  ASSERT_TRUE(s.page->click("#banner-action")) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Signed in to " + host, 30s, from)) << s.diagnostics();

  // The service fails the upload: the row and the banner say so; "Try again" goes through.
  s.service.failNextUpload(500, "{\"errors\":\"no\"}");
  ASSERT_TRUE(s.page->click(".document-upload", lease.string())) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Upload status " + lease.string() + ": HTTP 500", 30s)) << s.diagnostics();
  seen = s.page->state();
  EXPECT_EQ(seen["banner"], json({{"text", "Upload of \u201cLease\u201d failed: HTTP 500."},
                                  {"buttons", {"Try again", "Dismiss"}}}))
      << seen;
  EXPECT_EQ((*documentOf(seen, lease))["status"], "Failed: HTTP 500");
  ASSERT_TRUE(s.page->click("#banner-action")) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Upload status " + lease.string() + ": Envelope ENV-1", 30s)) << s.diagnostics();
  seen = s.page->state();
  EXPECT_TRUE(seen["banner"].is_null()) << seen;
  EXPECT_EQ((*documentOf(seen, lease))["status"], "Envelope ENV-1");
  EXPECT_EQ(s.service.uploads().size(), 3u);

  for (const std::string& secret : s.service.tokensGiven()) {
    EXPECT_EQ(s.app.logText().find(secret), std::string::npos) << secret;
    EXPECT_EQ(s.app.stderrText().find(secret), std::string::npos) << secret;
  }
}

// RFC 9207: the reply's "iss" must name the service, and a service whose
// metadata says every reply names it must not send a reply without one.
TEST(PageE2E, ASignInReplyWithoutTheIssTheServiceAlwaysSendsIsRefused) {
  PageSession s;
  s.app.start();
  ASSERT_TRUE(s.page->waitReady()) << s.diagnostics();
  ASSERT_TRUE(s.page->configure(s.service.address(), SigningServiceStandIn::kClientId)) << s.diagnostics();
  using Iss = SigningServiceStandIn::ReplyIss;
  struct Case {
    const char* name;
    std::optional<bool> supported;  // the metadata's authorization_response_iss_parameter_supported
    Iss iss;
    bool signsIn;
  };
  const Case cases[] = {
      {"always sent, missing", true, Iss::None, false},
      {"always sent, another server's", true, Iss::Another, false},
      {"not said, another server's", std::nullopt, Iss::Another, false},
      {"always sent, the service's", true, Iss::Issuer, true},
      {"not always sent, missing", false, Iss::None, true},
      {"not said, missing", std::nullopt, Iss::None, true},
  };
  const std::string refused = "The sign-in reply came from another service.";
  size_t exchanged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("iss ") + c.name);
    s.service.setIssParameterSupported(c.supported);
    s.service.answerAuthorizationsWithIss(c.iss);
    const size_t from = s.app.logText().size();
    ASSERT_TRUE(s.page->click("#sign-in")) << s.diagnostics();
    if (c.signsIn) {
      ASSERT_TRUE(s.app.waitForLog("[JS] Signed in to ", 30s, from)) << s.diagnostics();
      ++exchanged;
      ASSERT_TRUE(s.page->click("#sign-out")) << s.diagnostics();
    } else {
      ASSERT_TRUE(s.app.waitForLog("[JS] Sign-in failed: " + refused, 30s, from)) << s.diagnostics();
      EXPECT_TRUE(s.app.waitForLog("[showAlert] Sign-in failed: " + refused + "\n", 20s, from)) << s.diagnostics();
      json seen = s.page->state();
      EXPECT_EQ(seen["banner"], json({{"text", refused}, {"buttons", {"Sign in", "Dismiss"}}})) << seen;
      EXPECT_EQ(seen["account"], "Not signed in");
    }
    EXPECT_EQ(s.service.requestsTo("/token").size(), exchanged) << "a refused reply's code is not exchanged";
  }
  EXPECT_EQ(s.redirects().size(), std::size(cases));
}

// The focused element as the driver names it.
std::string focused(PageSession& s) {
  json seen = s.page->state();
  return seen["focus"].is_string() ? seen["focus"].get<std::string>() : "(none)";
}

TEST(PageE2E, TheKeyboardAloneSignsInUploadsAndClosesWhatIsInFront) {
  PageSession s;
  fs::path lease;
  const std::string window = startWithLease(s, &lease);
  ASSERT_FALSE(window.empty()) << s.diagnostics();
  ASSERT_TRUE(WaitUntil([&] { return IsActiveWindow(s.app, window); }));
  auto keys = [&](const std::string& names) { s.app.runInDisplay("xdotool key --delay 40 " + names); };
  auto type = [&](const std::string& text) { s.app.runInDisplay("xdotool type --delay 20 " + ShellQuoted(text)); };

  // Tab goes through the header, the list's heading and each row, in that order.
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    keys("Tab");
    order.push_back(focused(s));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"#sign-in", "#open-settings", "#clear-all",
                                             "Lease button \"Upload for signing\"", "Lease button \"Delete\""}));

  // Settings: Enter opens them at the first field, Escape closes them, Enter in a field saves.
  keys("shift+Tab shift+Tab shift+Tab");
  ASSERT_EQ(focused(s), "#open-settings");
  keys("Return");
  EXPECT_EQ(focused(s), "#settings-address");
  keys("Escape");
  EXPECT_TRUE(s.page->state()["settings"].is_null());
  EXPECT_EQ(focused(s), "#open-settings");
  keys("Return");
  type(s.service.address());
  keys("Tab");
  EXPECT_EQ(focused(s), "#settings-client-id");
  type(SigningServiceStandIn::kClientId);
  keys("Return");
  ASSERT_TRUE(s.app.waitForLog("[JS] Settings saved")) << s.diagnostics();
  EXPECT_TRUE(s.page->state()["settings"].is_null());
  EXPECT_EQ(focused(s), "#open-settings");

  // Sign in with Enter; the focus stays on the account's button.
  size_t from = s.app.logText().size();
  keys("shift+Tab Return");
  ASSERT_TRUE(s.app.waitForLog("[JS] Signed in to ", 30s, from)) << s.diagnostics();
  EXPECT_EQ(focused(s), "#sign-out");

  // Upload with Enter; the focus goes on to "Open to sign".
  keys("Tab Tab Tab");
  ASSERT_EQ(focused(s), "Lease button \"Upload for signing\"");
  keys("Return");
  ASSERT_TRUE(s.app.waitForLog("[JS] Upload status " + lease.string() + ": Envelope ENV-1", 30s)) << s.diagnostics();
  EXPECT_EQ(focused(s), "Lease button \"Open to sign\"");

  // "Clear all" asks first, with the focus on "Cancel"; Escape takes the question back.
  keys("shift+Tab Return");
  json seen = s.page->state();
  EXPECT_EQ(seen["clearQuestion"], "Delete the printed document?") << seen;
  EXPECT_EQ(seen["focus"], "#clear-cancel");
  keys("Escape");
  seen = s.page->state();
  EXPECT_TRUE(seen["clearQuestion"].is_null()) << seen;
  EXPECT_EQ(seen["focus"], "#clear-all");

  // Escape dismisses a banner.
  from = s.app.logText().size();
  s.app.runInDisplay(ShellQuoted(s.app.executable().string()) + " " + ShellQuoted(s.redirects().back()));
  ASSERT_TRUE(s.app.waitForLog("[JS] Banner: ", 20s, from)) << s.diagnostics();
  keys("Escape");
  EXPECT_TRUE(s.page->state()["banner"].is_null());
  EXPECT_TRUE(fs::exists(lease)) << "nothing was deleted";

  // The narrow layout: everything still at hand.
  ASSERT_TRUE(s.page->resize("compact")) << s.diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return s.page->state()["page"] == json({{"width", 424}, {"height", 386}}); }));
  seen = s.page->state();
  EXPECT_EQ(seen["accountButtons"], json({"Sign out", "Settings"})) << seen;
  EXPECT_EQ((*documentOf(seen, lease))["buttons"], json({"Open to sign", "Delete"})) << seen;
  s.screenshot("page-compact-layout.png", 424, 414);
}

// True once the page's local storage on disk holds the text (WebKit writes it a moment later).
bool storedOnDisk(const fs::path& dataHome, const std::string& text) {
  std::string utf16;
  for (char c : text) utf16 += std::string(1, c) + '\0';
  return WaitFor([&] {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dataHome, ignored)) {
      if (!entry.is_regular_file(ignored) || entry.path().string().find("localstorage") == std::string::npos) continue;
      std::string bytes = ReadTextFile(entry.path());
      if (bytes.find(utf16) != std::string::npos || bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }, 20000, 100);
}

TEST(PageE2E, ANewDocumentBringsTheWindowForwardWhenAskedButNoneFromBefore) {
  PageSession s;
  s.app.useWindowManager();
  s.app.start();
  ASSERT_TRUE(s.page->waitReady()) << s.diagnostics();
  ASSERT_TRUE(s.page->configure(s.service.address(), SigningServiceStandIn::kClientId, true)) << s.diagnostics();
  ASSERT_TRUE(storedOnDisk(s.desktop->root() / "data", SigningServiceStandIn::kClientId));
  s.app.stop();

  // The next start lists documents printed before it: the window stays where it is. The second
  // took the variant of a name that was taken, and reads as the same name and time.
  const fs::path earlier = s.app.outputDir() / "sign-myself" / "Report_1_20250301_091500.pdf";
  const fs::path variant = s.app.outputDir() / "sign-myself" / "Report_1_20250301_091500-2.pdf";
  WriteFile(earlier, SmallPdf("report"));
  WriteFile(variant, SmallPdf("report again"));
  const size_t from = s.app.logText().size();
  s.app.start();
  ASSERT_TRUE(s.page->waitReady(from)) << s.diagnostics();
  ASSERT_TRUE(s.app.waitForLog("[JS] Printed document (sign_myself): " + earlier.string(), 20s, from));
  ASSERT_TRUE(s.app.waitForLog("[JS] Printed document (sign_myself): " + variant.string(), 20s, from));
  const json listed = s.page->state()["documents"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "Report") << listed;
  EXPECT_EQ(listed[1]["name"], "Report") << listed;
  ASSERT_TRUE(s.page->click("#open-settings")) << s.diagnostics();
  json seen = s.page->state();
  EXPECT_EQ(seen["settings"]["address"], s.service.address()) << seen;
  EXPECT_EQ(seen["settings"]["bringForward"], true) << seen;
  EXPECT_EQ(seen["account"], "Not signed in") << "the token is not kept";
  ASSERT_TRUE(s.page->click("#settings-cancel")) << s.diagnostics();
  const std::string window = WaitForViewableAppWindow(s.app);
  ASSERT_FALSE(window.empty());

  // Closed, the window comes forward for a job printed now.
  s.app.runInDisplay("xdotool mousemove 399 319 click 1");  // the strip's close button
  ASSERT_TRUE(WaitUntil([&] { return WindowUnmapped(s.app, window); }));
  ASSERT_TRUE(WaitForPrinter()) << s.diagnostics();
  const fs::path printed = printAndWaitForTheList(s, kRequestUri, "Quote", "request-signature", "request_signature");
  ASSERT_FALSE(printed.empty());
  EXPECT_TRUE(s.app.waitForLog("[bringToFront] Bringing app to front", 20s, from)) << s.diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return WindowViewable(s.app, window); }));
  std::string log = s.app.logText().substr(from);
  EXPECT_EQ(log.find("[JS] Window brought forward for " + earlier.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("[JS] Window brought forward for " + variant.string()), std::string::npos) << log;
  EXPECT_NE(log.find("[JS] Window brought forward for " + printed.string()), std::string::npos) << log;
  size_t once = log.find("[bringToFront] ");
  EXPECT_EQ(log.find("[bringToFront] ", once + 1), std::string::npos) << "only for the new one";
}

TEST(PageE2E, ThePagesPolicyRefusesInlineScriptsAndConnectionsAndNamesStayText) {
  PortLock ports;
  TestHttpServer elsewhere;
  AppSession app;
  app.useOwnBundle();
  // Planted: an inline script right after the policy and one in the body, and
  // a script file of the page's own that tries every way to load or send.
  std::string page = ReadTextFile(app.bundleDir() / "ui/index.html");
  const std::string planted = "<script>window.webkit.messageHandlers.log.postMessage('planted inline ran')</script>";
  size_t policy = page.find("<meta http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(policy, std::string::npos);
  page.insert(page.find('>', policy) + 1, planted);
  page.insert(page.rfind("</body>"), planted);
  app.writeBundleFile("ui/index.html", page);
  const std::string target = elsewhere.url("/leak");
  PageDriver driver(app);  // reports every violation
  AddPageScript(app, "planted.js", R"JS(
(function () {
  var log = function (t) { window.webkit.messageHandlers.log.postMessage(String(t)); };
  var target = )JS" + json(target).dump() + R"JS(;
  fetch(target + '/fetch').then(function () { log('planted fetch answered'); }, function () { log('planted fetch refused'); });
  var xhr = new XMLHttpRequest();
  try { xhr.open('GET', target + '/xhr'); xhr.send(); } catch (e) { log('planted xhr refused'); }
  new Image().src = target + '/image';
  document.body.insertAdjacentHTML('beforeend', '<img src="' + target + '/html" onerror="window.webkit.messageHandlers.log.postMessage(&quot;planted handler ran&quot;)">');
  try { eval('log("planted eval ran")'); } catch (e) { log('planted eval refused'); }
  var script = document.createElement('script');
  script.textContent = 'log("planted element ran")';
  document.body.appendChild(script);
  var frame = document.createElement('iframe');
  frame.src = target + '/frame';
  document.body.appendChild(frame);
  setTimeout(function () {
    frame.remove();
    Array.prototype.forEach.call(document.querySelectorAll('body > img'), function (img) { img.remove(); });
    log('planted done');
  }, 1500);
})();
)JS");
  app.setEnv("GTK_THEME", "Adwaita:dark");  // and the page follows the desktop's dark theme
  app.start();
  ASSERT_TRUE(driver.waitReady()) << app.diagnostics();
  ASSERT_TRUE(app.waitForLog("[JS] planted done")) << app.diagnostics();
  // The window takes the dark page's colour, also in the strip above the page.
  EXPECT_TRUE(WaitUntil([&] { return PixelAt(app, PageSession::kWindowLeft + 300, PageSession::kWindowTop + 14) == "#17191D"; }))
      << PixelAt(app, PageSession::kWindowLeft + 300, PageSession::kWindowTop + 14);

  // A job whose name is markup: the page shows it as it is (the printer turns
  // "/" into "_"), and it loads nothing.
  ASSERT_TRUE(WaitForPrinter()) << app.diagnostics();
  const std::string markup = "<img src=x onerror=alert(1)><b>bold</b>";
  const size_t beforeListing = app.logText().size();
  fs::path document = app.root() / "markup.pdf";
  WriteFile(document, SmallPdf("markup"));
  std::string output;
  ASSERT_TRUE(IppPrint(kSignUri, markup, document, &output)) << output;
  ASSERT_TRUE(app.waitForLog("[JS] Printed document (sign_myself): ", 30s)) << app.diagnostics();
  json seen = driver.state();
  ASSERT_EQ(seen["documents"].size(), 1u) << seen;
  EXPECT_EQ(seen["documents"][0]["name"], "<img src=x onerror=alert(1)><b>bold<_b>");
  EXPECT_EQ(app.logText().find("e2e csp violation", beforeListing), std::string::npos) << app.logText();
  Screenshot(app, "page-dark-theme.png", PageSession::kWindowLeft, PageSession::kWindowTop, 514, 414);

  std::string log = app.logText();
  for (const char* ran : {"planted inline ran", "planted handler ran", "planted eval ran", "planted element ran",
                          "planted fetch answered"})
    EXPECT_EQ(log.find(ran), std::string::npos) << ran << "\n" << log;
  EXPECT_NE(log.find("[JS] planted fetch refused"), std::string::npos) << log;
  EXPECT_NE(log.find("[JS] planted eval refused"), std::string::npos) << log;
  for (const std::string& violation : std::vector<std::string>{"connect-src " + target + "/fetch", "connect-src " + target + "/xhr",
                                      "img-src " + target + "/image", "img-src " + target + "/html",
                                      "script-src-elem inline", "script-src eval", "script-src-attr inline",
                                      "frame-src " + elsewhere.url("")})
    EXPECT_NE(log.find("[JS] e2e csp violation " + violation + "\n"), std::string::npos) << violation << "\n" << log;
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  for (const RecordedRequest& request : elsewhere.requests()) ADD_FAILURE() << request.method << " " << request.target;
}

}  // namespace
