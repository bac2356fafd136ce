/*
 * Loads the bundle's ui/index.html into the web view with the application version injected as a
 * script, and falls back to the built-in page when the file is missing, unreadable or not UTF-8.
 * loadPage resolves file URIs for the page and its folder, reads and checks the text through
 * readUTF8, inserts the version with injectVersionScript and logs the length that utf16Length
 * counts.
 */
#include "app/page_loading.h"

#include "diagnostics/app_log.h"
#include "platform/file_contents.h"

#include <glib.h>

#include <optional>

const char* const kFallbackHTML =
    "<!DOCTYPE html><html><head><meta charset="
    "\""
    "utf-8"
    "\""
    "><style>body { margin: 0; background: #FAFBFC; font-family: -apple-system, sans-serif; display: flex; "
    "align-items: center; justify-content: center; min-height: 100vh; }h1 { font-size: 1.25rem; font-weight: 600; "
    "color: #24292f; }</style></head><body><h1>Welcome on Inkora Tavrin</h1></body></html>";

// For version 1.2'b the script holds window.__INKORA_APP_VERSION__='1.2\'b'.
std::string versionScript(const std::string& version) {
  std::string escaped;
  for (char c : version) {
    if (c == '\'') escaped += '\\';
    escaped += c;
  }
  return "<script>window.__INKORA_APP_VERSION__='" + escaped + "';</script>";
}

std::string injectVersionScript(const std::string& html, const std::string& version) {
  std::string script = versionScript(version);
  size_t head = html.find("<head>");
  if (head == std::string::npos) return script + html;
  std::string result = html;
  // 6 is the length of "<head>", so the script lands right after the tag: for html starting
  // "<head>" it is inserted at index 6.
  result.insert(head + 6, script);
  return result;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    // Each lead byte counts once, and bytes from 0xF0 start four-byte sequences that need a
    // surrogate pair, so "a€😀" counts 1 + 1 + 2 = 4 units.
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
  }
  return units;
}

namespace {

// The file's text when it can be read and is valid UTF-8; else the reason.
std::optional<std::string> readUTF8(const std::filesystem::path& file, std::string& error) {
  std::string reason;
  std::optional<std::string> contents = platform::readFileContents(file, &reason);
  if (!contents) {
    error = "The file " + file.string() + " could not be read: " + reason;
    return std::nullopt;
  }
  std::string& text = *contents;
  // A NUL byte counts as invalid too: the engine takes the page as C text.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    error = "The file " + file.string() + " could not be read as UTF-8 text.";
    return std::nullopt;
  }
  return text;
}

}  // namespace

void loadPage(const platform::Bundle& bundle, platform::GtkWebView& webView, const std::string& version) {
  std::optional<std::filesystem::path> page = bundle.resource("index", "html", "ui");
  std::optional<std::string> pageURL, baseURL;
  if (page) {
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(*page, ignored);
    // g_filename_to_uri needs an absolute path; when it fails, pageURL stays unset and the
    // fallback is loaded.
    if (char* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr)) {
      pageURL = uri;
      g_free(uri);
    }
    if (char* uri = g_filename_to_uri(absolute.parent_path().c_str(), nullptr, nullptr)) {
      // The trailing slash makes the folder itself the base, so the page's relative links resolve
      // inside ui/.
      baseURL = std::string(uri) + "/";
      g_free(uri);
    }
  }
  AppLog("Bundle path: %s", bundle.path().c_str());
  AppLog("HTML URL: %s", pageURL ? pageURL->c_str() : "(null)");
  // A missing resource and a failed conversion of either URI lead to the same fallback, loaded
  // with no base URL.
  if (!pageURL || !baseURL) {
    AppLog("ui/index.html not found in bundle; loading fallback HTML.");
    webView.loadHTMLString(kFallbackHTML, std::nullopt);
    return;
  }
  std::string error;
  std::optional<std::string> text = readUTF8(*page, error);
  if (!text) {
    AppLog("Failed to read index.html: %s", error.c_str());
    webView.loadHTMLString(kFallbackHTML, std::nullopt);
    return;
  }
  std::string finalText = injectVersionScript(*text, version);
  // The logged count is in UTF-16 units of the text with the script, not in bytes.
  AppLog("Loaded HTML (%lu bytes)", static_cast<unsigned long>(utf16Length(finalText)));
  webView.loadHTMLString(finalText, baseURL);
}
