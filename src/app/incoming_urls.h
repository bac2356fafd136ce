// Handing the inkoraprinter URLs that the application is opened with to the page.
#pragma once

#include "platform/web_view.h"

#include <string>
#include <vector>

// For each URL, in order, whose scheme as the URL parser reports it is exactly
// "inkoraprinter": evaluates the page's handleCallback with the URL's text, at
// once and with no reply. Every other URL, and every URL while there is no web
// view, is dropped in silence; nothing is kept for later.
void handOverIncomingURLs(platform::WebView* webView, const std::vector<std::string>& urls);
