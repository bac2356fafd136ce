// Calls into the page's window.inkora object.
#pragma once

#include "platform/web_view.h"

#include <memory>
#include <string>

// Queues the script on the main queue, also when already on the main thread, and
// evaluates it there when the web view still exists; otherwise nothing happens.
void EvaluateInPage(std::weak_ptr<platform::WebView> webView, std::string script);
