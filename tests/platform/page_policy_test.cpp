/*
 * Checks which URIs count as the page's own. isOwnPageURI is tried against a base folder that
 * ResourceFolder builds on disk. The first test covers percent-encoding, dot segments, other
 * schemes and hosts, and files that do not exist. The second test places symbolic links in and out
 * of the folder to show that the files they lead to are compared, not the text of the URI. The
 * last test emits WebKit's message signal by hand and shows that a script message reaches its
 * handler only while the controller's sender check returns true.
 */
#include "platform/gtk_web_view.h"
#include "platform/user_content_controller.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The installed resource folder, in a temporary folder: the page's folder ui/
// with its own files, and files beside it.
struct ResourceFolder {
  // Each file is written with its own path as content. The parent folders are created first so
  // that nested paths such as ui/help/ exist.
  ResourceFolder() {
    for (const char* file : {"ui/index.html", "ui/help/about.html", "ui/b\xC3\xBCro plan.html", "ui/js/app.js",
                             "uix/index.html", "Info.json", "x.html"}) {
      fs::create_directories((resources / file).parent_path());
      WriteFile(resources / file, "<p>" + std::string(file) + "</p>");
    }
  }
  // The URI is joined from strings with no percent-encoding, so it carries the path's bytes
  // exactly as they are.
  std::string uri(const fs::path& path) const { return "file://" + path.string(); }

  // Members are initialized in declaration order. temp comes before resources and base, so both
  // can use temp.path().
  TempDir temp;
  const fs::path resources = temp.path() / "share/inkora-print";
  // base ends in a slash, as the folder URI the page is loaded from.
  const std::string base = uri(resources / "ui") + "/";
};

TEST(IsOwnPageURI, OnlyTheFilesOfThePageFolderAndTheFallbackPage) {
  ResourceFolder folder;
  const std::string& base = folder.base;
  const std::string beside = folder.uri(folder.resources);
  struct Case {
    std::string uri;
    bool own;
  };
  // Every way out of ui/ is refused: dot segments, including percent-encoded ones, an encoded NUL,
  // a missing file, another host or scheme, and any about: form other than plain about:blank. The
  // percent-encoded file name must match the file that was created with raw bytes.
  const Case cases[] = {
      {base, true},  // what the page is loaded as
      {base + "index.html", true},
      {base + "index.html#documents", true},
      {base + "index.html?tab=2", true},
      {base + "help/about.html", true},
      {base + "b%C3%BCro%20plan.html", true},
      {"about:blank", true},
      {beside + "/ui", false},
      {beside + "/uix/index.html", false},
      {beside + "/Info.json", false},
      {base + "../Info.json", false},
      {base + "%2e%2e/Info.json", false},
      {base + "..%2fInfo.json", false},
      {base + "./index.html", false},
      {base + "index.html%00.png", false},
      {base + "missing.html", false},
      {"file:///etc/passwd", false},
      {"file://evil.example" + folder.resources.string() + "/ui/index.html", false},
      {"http://127.0.0.1:8080/", false},
      {"https://example.com" + folder.resources.string() + "/ui/index.html", false},
      {"data:text/html,<script>1</script>", false},
      {"blob:" + base + "x", false},
      {"about:srcdoc", false},
      {"about:blank#x", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::isOwnPageURI(c.uri, base), c.own) << c.uri;

  // A base that names a file stands for its folder; without a base only the fallback.
  EXPECT_TRUE(platform::isOwnPageURI(base + "js/app.js", base + "index.html"));
  // x.html lies beside ui/, outside the folder that the file base stands for.
  EXPECT_FALSE(platform::isOwnPageURI(beside + "/x.html", base + "index.html"));
  EXPECT_TRUE(platform::isOwnPageURI("about:blank", std::nullopt));
  EXPECT_FALSE(platform::isOwnPageURI(base + "index.html", std::nullopt));
  // An http base owns nothing, even for a URI that lies under it.
  EXPECT_FALSE(platform::isOwnPageURI("http://127.0.0.1/ui/index.html", std::string("http://127.0.0.1/ui/")));
}

// Links are followed before the comparison: a link in ui/ that leads out of
// it is not the page's, a link to ui/ from elsewhere is ui/.
TEST(IsOwnPageURI, ComparesTheFilesThatLinksLeadTo) {
  ResourceFolder folder;
  const fs::path ui = folder.resources / "ui";
  const fs::path outside = folder.temp.path() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "page.html", "<p>not ours</p>");
  // The links are: one to a file outside, a relative one to Info.json beside ui/, one to a folder
  // outside, one inside to index.html, one to ui/help, one to a file that does not exist, and one
  // from outside back to ui/.
  fs::create_symlink(outside / "page.html", ui / "outside.html");
  fs::create_symlink("../Info.json", ui / "beside.json");
  fs::create_symlink(outside, ui / "outside-folder");
  fs::create_symlink("index.html", ui / "inside.html");
  fs::create_symlink(ui / "help", ui / "inside-folder");
  fs::create_symlink(outside / "gone.html", ui / "dangling.html");
  fs::create_symlink(ui, outside / "ui-link");
  // viaLink names ui/ through a path outside the resource folder, so the same files must count
  // under either name.
  const std::string viaLink = folder.uri(outside / "ui-link") + "/";
  struct Case {
    std::string uri, base;
    bool own;
  };
  // dangling.html is refused because the file it leads to does not exist, so there is nothing to
  // compare.
  const Case cases[] = {
      {folder.base + "outside.html", folder.base, false},
      {folder.base + "beside.json", folder.base, false},
      {folder.base + "outside-folder/page.html", folder.base, false},
      {folder.base + "outside-folder/", folder.base, false},
      {folder.base + "inside.html", folder.base, true},
      {folder.base + "inside-folder/about.html", folder.base, true},
      {folder.base + "dangling.html", folder.base, false},
      // ui/ reached through a link as the base: its files, by either name.
      {viaLink, viaLink, true},
      {viaLink + "index.html", viaLink, true},
      {folder.base + "index.html", viaLink, true},
      {viaLink + "index.html", folder.base, true},
      {folder.uri(outside / "page.html"), viaLink, false},
      {viaLink + "outside.html", viaLink, false},
      // A base that leads nowhere owns nothing.
      {folder.base + "index.html", folder.uri(outside / "gone") + "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::isOwnPageURI(c.uri, c.base), c.own) << c.uri << " in " << c.base;
}

// Counts only how many messages reach the handler, because deliver passes no value.
struct CountingHandler : platform::ScriptMessageHandler {
  int received = 0;
  void didReceiveScriptMessage(const platform::ScriptValue&) override { ++received; }
};

// A message as WebKit delivers it (with no value: the test cannot make one).
void deliver(platform::UserContentController& controller, const char* name) {
  // WebKit emits script-message-received with the handler's name as the signal detail, so this
  // name reaches the handler registered as log.
  std::string signal = std::string("script-message-received::") + name;
  g_signal_emit_by_name(controller.manager(), signal.c_str(), nullptr);
}

TEST(UserContentController, DeliversAMessageOnlyWhileTheSenderCheckAgrees) {
  platform::UserContentController controller;
  auto handler = std::make_shared<CountingHandler>();
  ASSERT_TRUE(controller.addScriptMessageHandler(handler, "log"));
  deliver(controller, "log");
  // With no sender check set, the controller drops every message.
  EXPECT_EQ(handler->received, 0) << "no web view, no page of ours";
  bool own = true;
  // The check captures own by reference, so changing own alters the answer at the next delivery
  // without setting the check again.
  controller.setSenderCheck([&] { return own; });
  deliver(controller, "log");
  EXPECT_EQ(handler->received, 1);
  own = false;
  deliver(controller, "log");
  EXPECT_EQ(handler->received, 1);
  // Clearing the check brings back the starting state, in which messages are dropped.
  controller.setSenderCheck(nullptr);
  deliver(controller, "log");
  EXPECT_EQ(handler->received, 1);
}

}  // namespace
