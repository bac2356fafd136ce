// Reading the application's X windows from tests, with the X tools run on the
// session's display (AppSession::runInDisplay). Every wait is bounded.
#pragma once

#include "support/app_session.h"
#include "support/shell_text.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

// Polls until `done` (about every 100 ms, at most `timeout`).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return WaitFor(done, static_cast<int>(timeout.count()), 100);
}

inline bool WindowViewable(AppSession& app, const std::string& id) {
  return app.runInDisplay("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos;
}

inline bool WindowUnmapped(AppSession& app, const std::string& id) {
  return app.runInDisplay("xwininfo -id " + id).find("Map State: IsUnMapped") != std::string::npos;
}

// The viewable top-level window of the given size ("514x414"), or "".
inline std::string ViewableWindowOfSize(AppSession& app, const std::string& size) {
  std::string tree = app.runInDisplay("xwininfo -root -tree");
  std::smatch match;
  std::regex line("(0x[0-9a-f]+) [^\\n]*\\b" + size + "\\+");
  std::string::const_iterator from = tree.cbegin();
  while (std::regex_search(from, tree.cend(), match, line)) {
    std::string id = match[1];
    if (WindowViewable(app, id)) return id;
    from = match.suffix().first;
  }
  return "";
}

inline std::string WaitForViewableWindowOfSize(AppSession& app, const std::string& size) {
  std::string id;
  WaitUntil([&] { return !(id = ViewableWindowOfSize(app, size)).empty(); });
  return id;
}

// The application's own top-level window (under a window manager the tree's
// top level holds the manager's frames instead), as "0x..."; "" while it has none.
inline std::string AppWindow(AppSession& app) {
  std::string ids = app.runInDisplay("xdotool search --classname '^inkora-print$'");
  size_t at = 0;
  while (at < ids.size()) {
    size_t end = ids.find('\n', at);
    if (end == std::string::npos) end = ids.size();
    unsigned long id = std::strtoul(ids.substr(at, end - at).c_str(), nullptr, 10);
    at = end + 1;
    if (id == 0) continue;
    char hex[32];
    snprintf(hex, sizeof hex, "0x%lx", id);
    std::smatch width;
    std::string info = app.runInDisplay(std::string("xwininfo -id ") + hex);
    // The group leader GTK makes beside it is a tiny unmapped window.
    if (std::regex_search(info, width, std::regex("Width: ([0-9]+)")) && std::stoi(width[1]) >= 100) return hex;
  }
  return "";
}

// Waits until the application's window is viewable; its id, or "".
inline std::string WaitForViewableAppWindow(AppSession& app) {
  std::string id;
  WaitUntil([&] { return !(id = AppWindow(app)).empty() && WindowViewable(app, id); });
  return WindowViewable(app, id) ? id : "";
}

// The window ids in a root window property (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST), as "0x..." text.
inline std::string RootWindowProperty(AppSession& app, const std::string& property) {
  return app.runInDisplay("xprop -root " + property);
}

// Ids as xwininfo writes them ("0x40000e") and as xprop does ("0x40000e") agree.
inline bool IsActiveWindow(AppSession& app, const std::string& id) {
  std::string active = RootWindowProperty(app, "_NET_ACTIVE_WINDOW");
  return active.find("# " + id + "\n") != std::string::npos || active.find("# " + id + ",") != std::string::npos;
}

inline bool InClientList(AppSession& app, const std::string& id) {
  std::string list = RootWindowProperty(app, "_NET_CLIENT_LIST") + ",";
  return std::regex_search(list, std::regex("[# ,]" + id + "[,\\n]"));
}

// "x,y" of the window's upper-left corner on the screen, "" when unknown.
inline std::string UpperLeft(AppSession& app, const std::string& id) {
  std::string info = app.runInDisplay("xwininfo -id " + id);
  std::smatch x, y;
  if (!std::regex_search(info, x, std::regex("Absolute upper-left X: +(-?[0-9]+)")) ||
      !std::regex_search(info, y, std::regex("Absolute upper-left Y: +(-?[0-9]+)")))
    return "";
  return x[1].str() + "," + y[1].str();
}

// The colour of one screen pixel as "#RRGGBB" (screen coordinates), "" when unreadable.
inline std::string PixelAt(AppSession& app, int x, int y) {
  std::string text = app.runInDisplay("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                      " +repage -depth 8 txt:- 2>/dev/null");
  std::smatch m;
  return std::regex_search(text, m, std::regex("#[0-9A-Fa-f]{6}\\b")) ? m[0].str() : "";
}

// The ids of the window manager's client list other than `except`.
inline std::vector<std::string> OtherClients(AppSession& app, const std::string& except) {
  std::string list = RootWindowProperty(app, "_NET_CLIENT_LIST");
  std::vector<std::string> ids;
  std::regex id("0x[0-9a-f]+");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), id); it != std::sregex_iterator(); ++it)
    if (it->str() != except) ids.push_back(it->str());
  return ids;
}

inline bool IsDialog(AppSession& app, const std::string& id) {
  return app.runInDisplay("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
         std::string::npos;
}

// The dialog among the `windows` once one shows (bounded), or "".
inline std::string WaitForDialog(AppSession& app, const std::function<std::vector<std::string>()>& windows) {
  std::string dialog;
  WaitUntil([&] {
    for (const std::string& id : windows())
      if (IsDialog(app, id)) dialog = id;
    return !dialog.empty();
  });
  return dialog;
}

// Where the pictures for people to look at go: build/screenshots/NAME.
inline std::filesystem::path ScreenshotFile(const std::string& name) {
  return std::filesystem::path(INKORA_TEST_BUILD_DIR) / "screenshots" / name;
}

// A picture of that part of the screen (the page is drawn by the web process,
// not into the window itself) in ScreenshotFile(name); the exit status of the tool.
inline int Screenshot(AppSession& app, const std::string& name, int left, int top, int width, int height) {
  std::filesystem::path shot = ScreenshotFile(name);
  std::filesystem::create_directories(shot.parent_path());
  int status = -1;
  app.runInDisplay("import -window root -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                       std::to_string(left) + "+" + std::to_string(top) + " +repage " + ShellQuoted(shot.string()),
                   &status);
  return status;
}
