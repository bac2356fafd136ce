#include "support/page_driver.h"

#include "support/test_files.h"
#include "support/url_text.h"
#include "support/x_window.h"

#include <chrono>
#include <stdexcept>

// The tag goes before the last </body>, so the driver loads after the page's own scripts; a page
// without one throws.
void AddPageScript(AppSession& app, const std::string& fileName, const std::string& script) {
  app.writeBundleFile("ui/js/" + fileName, script);
  std::string page = ReadTextFile(app.bundleDir() / "ui/index.html");
  size_t end = page.rfind("</body>");
  if (end == std::string::npos) throw std::runtime_error("the page has no </body>");
  page.insert(end, "<script src=\"js/" + fileName + "\"></script>\n");
  app.writeBundleFile("ui/index.html", page);
}

PageDriver::PageDriver(AppSession& app) : app_(app) {
  AddPageScript(app, "e2e-page-driver.js", ReadTextFile(INKORA_TEST_PAGE_DRIVER_JS));
}

// `from` is a log offset, so after a restart the test can wait for a fresh ready line.
bool PageDriver::waitReady(size_t from) {
  return app_.waitForLog("[JS] e2e driver ready", std::chrono::seconds(20), from);
}

// For the third request, send("fill", {{"target", T}, {"value", V}}) starts the executable with
// ".../fill?n=3&target=T&value=V", each value percent-encoded and in the map's key order. It then
// waits for "[JS] e2e answer 3 ".
std::optional<std::string> PageDriver::send(const std::string& verb, const std::map<std::string, std::string>& params) {
  const int n = ++next_;
  std::string url = "inkoraprinter://e2e/" + verb + "?n=" + std::to_string(n);
  for (const auto& [name, value] : params) url += "&" + name + "=" + PercentEncoded(value);
  const size_t from = app_.logText().size();
  app_.runInDisplay(ShellQuoted(app_.executable().string()) + " " + ShellQuoted(url));
  const std::string marker = "[JS] e2e answer " + std::to_string(n) + " ";
  if (!app_.waitForLog(marker, std::chrono::seconds(20), from)) {
    lastError_ = "no answer to " + verb;
    return std::nullopt;
  }
  const std::string log = app_.logText();
  const size_t at = log.find(marker, from) + marker.size();
  const std::string answer = log.substr(at, log.find('\n', at) - at);
  // An answer like "ok {...}" yields the text after "ok "; any other answer is stored with the
  // verb and target as the error.
  if (answer.rfind("ok ", 0) == 0) return answer.substr(3);
  lastError_ = verb + " " + (params.count("target") ? params.at("target") : "") + ": " + answer;
  return std::nullopt;
}

bool PageDriver::click(const std::string& selector, const std::string& rowPath) {
  std::map<std::string, std::string> params{{"target", selector}};
  if (!rowPath.empty()) params["row"] = rowPath;
  return send("click", params).has_value();
}

bool PageDriver::fill(const std::string& selector, const std::string& value) {
  return send("fill", {{"target", selector}, {"value", value}}).has_value();
}

bool PageDriver::resize(const std::string& layout) { return send("resize", {{"value", layout}}).has_value(); }

// Parsing with exceptions off turns malformed text into a discarded value; no answer gives null.
nlohmann::json PageDriver::state() {
  std::optional<std::string> answer = send("state", {});
  return answer ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
}

nlohmann::json PageDriver::rect(const std::string& selector, const std::string& rowPath) {
  std::map<std::string, std::string> params{{"target", selector}};
  if (!rowPath.empty()) params["row"] = rowPath;
  std::optional<std::string> answer = send("rect", params);
  return answer ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
}

// Stops at the first step that fails, so lastError_ names that step.
bool PageDriver::configure(const std::string& address, const std::string& clientId, bool bringForward) {
  return click("#open-settings") && fill("#settings-address", address) && fill("#settings-client-id", clientId) &&
         fill("#settings-bring-forward", bringForward ? "true" : "false") && click("#settings-save");
}

// The offset is taken before the click, so only a sign-in line logged after it counts.
bool PageDriver::signIn() {
  const size_t from = app_.logText().size();
  if (!click("#sign-in")) return false;
  if (app_.waitForLog("[JS] Signed in to ", std::chrono::seconds(30), from)) return true;
  lastError_ = "the page did not sign in";
  return false;
}
