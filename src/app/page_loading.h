// Loading the page: ui/index.html of the bundle with the application version
// put in as a script, or a fixed fallback page.
#pragma once

#include "platform/bundle.h"
#include "platform/gtk_web_view.h"

#include <cstddef>
#include <string>
#include <string_view>

// Shown when the page is missing or cannot be read; loaded with no base URL.
extern const char* const kFallbackHTML;

// "<script>window.__INKORA_APP_VERSION__='VERSION';</script>" with each ' of the
// version written as \' and nothing else escaped.
std::string versionScript(const std::string& version);

// The script right after the first exact "<head>", or in front of everything.
std::string injectVersionScript(const std::string& html, const std::string& version);

// The length of valid UTF-8 text in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

// Reads the page, logs the launch lines of page loading and loads the page (or
// the fallback) into the web view.
void loadPage(const platform::Bundle& bundle, platform::GtkWebView& webView, const std::string& version);
