// Printed file names, the file device in this process, and the state file path rules.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <vector>

#include "printer/file_device.h"
#include "printer/printed_file_name.h"
#include "printer/server_run.h"
#include "printer/service_harness.h"

namespace {

using namespace printer_test;

// Tests the printed-name helpers, the state-file path rule and the file device that writes printed
// documents into queue folders. The FileDevice fixture registers the device, creates and allows
// each queue folder, builds a file URI for it and prints through the framework's open, write,
// flush and close calls. Device error messages are gathered in errors_ by the CollectError
// callback, so each check reads the newest one with errors_.back(). The name is fixed by
// format_printed_file_name; the device then swaps unsafe bytes, writes under a ".tmp" name and
// renames to a free final name only on close.
TEST(PrintedFileName, Formats) {
  struct tm t {};
  t.tm_year = 2025 - 1900;
  // tm_mon counts from zero, so 2 is March and tm_year 125 is 2025; with day 7 and 14:05:09 this
  // gives the "_20250307_140509" suffix.
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  // 99 ASCII bytes plus the two-byte "\xc3\xa9" make 101 bytes, one past the 100-byte cap, so the
  // whole character is dropped rather than split; 98 bytes plus it make exactly 100 and it stays.
  const std::string a99(99, 'a');
  struct Case {
    const char* what;
    std::optional<std::string> name;
    int id;
    bool with_time;
    std::string want;
  };
  // A missing or empty name becomes lowercase "untitled", a null time leaves only "NAME_ID", and
  // slashes and line feeds pass through here because the device replaces them later.
  const Case cases[] = {
      {"named", std::string("Invoice 42"), 3, true, "Invoice 42_3_20250307_140509"},
      {"missing", std::nullopt, 1, true, "untitled_1_20250307_140509"},
      {"empty", std::string(""), 12, true, "untitled_12_20250307_140509"},
      {"no local time", std::string("Report"), 4, false, "Report_4"},
      {"150 bytes", std::string(150, 'x'), 2, true, std::string(100, 'x') + "_2_20250307_140509"},
      {"UTF-8 straddling the limit", a99 + "\xc3\xa9" + "zzz", 5, true, a99 + "_5_20250307_140509"},
      {"UTF-8 ending at the limit", std::string(98, 'b') + "\xc3\xa9" + "q", 6, false,
       std::string(98, 'b') + "\xc3\xa9" + "_6"},
      {"kept unchanged for the device", std::string("a/b\nc"), 7, false, "a/b\nc_7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 100 bytes of name plus "_ID_YYYYMMDD_HHMMSS" fits easily in 256.
    char buffer[256];
    format_printed_file_name(buffer, sizeof(buffer), c.name ? c.name->c_str() : nullptr, c.id,
                             c.with_time ? &t : nullptr);
    EXPECT_EQ(std::string(buffer), c.want);
  }
}

TEST(ServerStatePath, FollowsTheEnvironment) {
  TempDir dir;
  fs::path closed = dir.path() / "closed";
  fs::create_directories(closed);
  // The /tmp fallback carries the real user id, so the expected paths are built from getuid().
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char* what;
    const char *home, *snap, *xdg;
    std::string want;
  };
  const std::string d = dir.path().string();
  // A searchable XDG_CONFIG_HOME or SNAP_COMMON wins over HOME; an XDG_CONFIG_HOME that does not
  // exist falls to /tmp rather than to HOME.
  std::vector<Case> cases = {
      {"HOME only", "/h", nullptr, nullptr, "/h/Library/Application Support/Inkora Tavrin.state"},
      {"XDG_CONFIG_HOME searchable", "/h", nullptr, d.c_str(), d + "/Inkora Tavrin.state"},
      {"XDG_CONFIG_HOME missing", "/h", nullptr, "/nonexistent-inkora", "/tmp/Inkora Tavrin" + uid + ".state"},
      {"nothing", nullptr, nullptr, nullptr, "/tmp/Inkora Tavrin" + uid + ".state"},
      {"SNAP_COMMON searchable", "/h", d.c_str(), nullptr, d + "/Inkora Tavrin.state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[1024];
    server_state_path(buffer, sizeof(buffer), "Inkora Tavrin", c.home, c.snap, c.xdg);
    EXPECT_EQ(std::string(buffer), c.want);
  }
}

// DATA is the address of the fixture's errors_ vector, passed with the callback at each open.
void CollectError(const char* message, void* data) { static_cast<std::vector<std::string>*>(data)->push_back(message); }

// The device opened through the framework, as the job start opens it (no job on this thread:
// the name handed to the open is the file's name).
class FileDevice : public ::testing::Test {
 protected:
  // Registered before every test so that papplDeviceOpen hands "file" URIs to this device.
  void SetUp() override { register_file_device(); }
  // A queue folder the device may write into.
  fs::path Folder(const std::string& name) {
    fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    // The device refuses any folder not allowed here, as OtherTargetsAreRefused checks.
    file_device_allow_folder(folder.c_str());
    return folder;
  }
  std::string Uri(const fs::path& target, const std::string& query = "") {
    char uri[1024];
    // The path is percent-encoded as the service encodes it; the query is appended after it
    // unchanged.
    httpAssembleURIf(HTTP_URI_CODING_MOST, uri, sizeof(uri), "file", nullptr, nullptr, 0, "%s%s",
                     target.c_str(), query.c_str());
    return uri;
  }
  // Opens, writes and closes; `during` runs while the device is open.
  bool Print(const std::string& uri, const char* name, const std::string& data,
             const std::function<void()>& during = {}) {
    // A null device means the open was refused, and the reason is then the last entry of errors_.
    pappl_device_t* device = papplDeviceOpen(uri.c_str(), name, CollectError, &errors_);
    if (!device) return false;
    papplDeviceWrite(device, data.data(), data.size());
    papplDeviceFlush(device);
    // Runs after the flush but before the close, so it sees the folder while only the ".tmp" file
    // exists.
    if (during) during();
    // The rename to the final name happens here, on close.
    papplDeviceClose(device);
    return true;
  }
  TempDir dir_;
  std::vector<std::string> errors_;
};

TEST_F(FileDevice, FolderTargetsGetATemporaryThenTheFinalName) {
  struct Case {
    const char* what;
    std::string query;
    std::string name;
    std::string tmp_name;
  };
  const Case cases[] = {
      {"pdf", "?ext=pdf", "Report_4_20250307_140509", "Report_4_20250307_140509.pdf.tmp"},
      {"slash and line feed", "?ext=pdf", "a/b\nc\x7f", "a_b_c_.pdf.tmp"},
      {"UTF-8 kept", "?ext=pdf", "R\xc3\xa9sum\xc3\xa9", "R\xc3\xa9sum\xc3\xa9.pdf.tmp"},
      {"invalid UTF-8", "?ext=pdf", "bad\xff\xfe\xc0\xafname", "bad____name.pdf.tmp"},
      {"no query", "", "doc", "doc.prn.tmp"},
      {"other query", "?x=1", "doc", "doc.prn.tmp"},
      {"slash in extension", "?ext=a/b", "doc", "doc.prn.tmp"},
      {"everything after ext=", "?ext=pdf&x=1", "doc", "doc.pdf&x=1.tmp"},
      {"extension dropped, case ignored", "?ext=PDF", "doc.pdf", "doc.PDF.tmp"},
      {"only the extension", "?ext=pdf", ".pdf", ".pdf.pdf.tmp"},
  };
  // n is incremented before MakePdf reads it, so the seeds run from 1 and each case has its own
  // folder.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder = Folder("q" + std::to_string(n++));
    const std::string data = MakePdf(20000, static_cast<unsigned>(n));
    std::vector<std::string> seen_during;
    ASSERT_TRUE(Print(Uri(folder, c.query), c.name.c_str(), data, [&] { seen_during = FilesIn(folder); }))
        << (errors_.empty() ? "" : errors_.back());
    EXPECT_EQ(seen_during, std::vector<std::string>{c.tmp_name});
    // Strips the four-byte ".tmp", e.g. "Report_4_20250307_140509.pdf.tmp" becomes
    // "Report_4_20250307_140509.pdf".
    const std::string final_name = c.tmp_name.substr(0, c.tmp_name.size() - 4);
    ASSERT_EQ(FilesIn(folder), std::vector<std::string>{final_name});
    EXPECT_EQ(ReadTextFile(folder / final_name), data);
  }
  EXPECT_TRUE(errors_.empty());
}

// A taken final name is never replaced: the file takes the smallest free "-N" variant before
// its extension, and whatever holds a taken name (a file, a folder, a link) stays as it was.
TEST_F(FileDevice, FinalNameIsNeverReplaced) {
  struct Case {
    const char* what;
    std::vector<std::string> taken;  // files "old" under these names
    std::string name;
    std::string ext;
    std::string lands_as;
  };
  // The first free name wins: with only "same-2.pdf" taken, "same.pdf" itself is free and used.
  const Case cases[] = {
      {"the name", {"same.pdf"}, "same", "?ext=pdf", "same-2.pdf"},
      {"the name and its first variants", {"same.pdf", "same-2.pdf", "same-3.pdf"}, "same", "?ext=pdf", "same-4.pdf"},
      {"a variant only", {"same-2.pdf"}, "same", "?ext=pdf", "same.pdf"},
      {"a printed name", {"Contract_1_20250301_091500.pdf"}, "Contract_1_20250301_091500", "?ext=pdf",
       "Contract_1_20250301_091500-2.pdf"},
      {"without an extension query", {"doc.prn"}, "doc", "", "doc-2.prn"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = Folder("q" + std::to_string(n++));
    for (const std::string& t : c.taken) WriteFile(folder / t, "old " + t);
    ASSERT_TRUE(Print(Uri(folder, c.ext), c.name.c_str(), "new bytes"));
    for (const std::string& t : c.taken) EXPECT_EQ(ReadTextFile(folder / t), "old " + t);
    EXPECT_EQ(ReadTextFile(folder / c.lands_as), "new bytes");
    // One new file beside the old ones shows nothing else was created or renamed.
    EXPECT_EQ(FilesIn(folder).size(), c.taken.size() + 1);
  }

  // A folder, and a link that points nowhere, under the final name.
  const fs::path folder = Folder("others");
  fs::create_directories(folder / "dir.pdf");
  // A dangling link counts as taken; the device must not follow it and create "nowhere".
  fs::create_symlink(dir_.path() / "nowhere", folder / "link.pdf");
  ASSERT_TRUE(Print(Uri(folder, "?ext=pdf"), "dir", "in place of a folder"));
  ASSERT_TRUE(Print(Uri(folder, "?ext=pdf"), "link", "in place of a link"));
  EXPECT_TRUE(fs::is_empty(folder / "dir.pdf"));
  EXPECT_EQ(ReadTextFile(folder / "dir-2.pdf"), "in place of a folder");
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(folder / "link.pdf"));
  EXPECT_EQ(ReadTextFile(folder / "link-2.pdf"), "in place of a link");
  EXPECT_TRUE(errors_.empty());
}

// Only the queue folders it was given, and only directly inside them.
TEST_F(FileDevice, OtherTargetsAreRefused) {
  const fs::path queue = Folder("queue");
  fs::path file = dir_.path() / "file";
  WriteFile(file, "kept");
  fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  // A plain file, an unallowed folder, a ".." path reaching that folder, the queue's parent, a
  // device node and a trailing slash are each refused with EPERM.
  for (const fs::path& target : {file, other, queue / ".." / "other", queue.parent_path(), fs::path("/dev/null"),
                                 fs::path(queue.string() + "/")}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(Print(Uri(target, "?ext=pdf"), "x", "data"));
    ASSERT_FALSE(errors_.empty());
    EXPECT_EQ(errors_.back(), "Unable to open '" + target.string() + "': " + strerror(EPERM));
  }
  EXPECT_EQ(ReadTextFile(file), "kept");
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_TRUE(fs::is_empty(queue));
}

// A vanished queue folder is made again (one level, owner only); anything else in its place is
// not written to.
TEST_F(FileDevice, VanishedFolderIsMadeAgainAndNothingElseTakesItsPlace) {
  const fs::path queue = Folder("queue");
  // The folder vanishes; the next print makes it again with owner-only mode 0700.
  fs::remove(queue);
  ASSERT_TRUE(Print(Uri(queue, "?ext=pdf"), "one", "first")) << (errors_.empty() ? "" : errors_.back());
  EXPECT_EQ(ReadTextFile(queue / "one.pdf"), "first");
  EXPECT_EQ(fs::status(queue).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove_all(queue);
  fs::create_directories(dir_.path() / "linked");
  struct Case {
    const char* what;
    std::function<void()> put;
  };
  const Case cases[] = {
      {"regular file", [&] { WriteFile(queue, "a stranger's text"); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(queue.c_str(), 0600), 0); }},
      {"link to a folder", [&] { fs::create_symlink(dir_.path() / "linked", queue); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.put();
    EXPECT_FALSE(Print(Uri(queue, "?ext=pdf"), "two", "second"));
    ASSERT_FALSE(errors_.empty());
    EXPECT_EQ(errors_.back(), "Unable to open '" + queue.string() + "': " + strerror(ENOTDIR));
    // Cleared after each case so the next one starts from an empty name.
    fs::remove(queue);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path() / "linked"));

  // Its parent gone too: only one level is made.
  const fs::path deeper = Folder("parent/queue");
  fs::remove_all(dir_.path() / "parent");
  // With the parent gone too, the single mkdir fails with ENOENT and nothing is printed.
  EXPECT_FALSE(Print(Uri(deeper, "?ext=pdf"), "three", "third"));
  EXPECT_EQ(errors_.back(), "Unable to create '" + deeper.string() + "': " + strerror(ENOENT));
}

// A write that fails leaves no file behind: never a partial document under the final name.
TEST_F(FileDevice, FailedWriteRemovesTheFile) {
  const fs::path queue = Folder("queue");
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  small.rlim_cur = 10000;
  // SIGXFSZ is ignored so that passing the 10000-byte limit makes the write fail with EFBIG
  // instead of ending the test process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool opened = Print(Uri(queue, "?ext=pdf"), "big", MakePdf(50000, 1));
  // Limit and handler are restored before any assertion, so a failed check cannot leave them in
  // place for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  // The open itself succeeds; the failure comes at the write, and the ".tmp" file must then be
  // gone.
  ASSERT_TRUE(opened);
  EXPECT_TRUE(FilesIn(queue).empty()) << testing::PrintToString(FilesIn(queue));
  ASSERT_FALSE(errors_.empty());
  EXPECT_EQ(errors_.back(), "Unable to write '" + (queue / "big.pdf.tmp").string() + "': " + strerror(EFBIG));
  // And the next document lands.
  ASSERT_TRUE(Print(Uri(queue, "?ext=pdf"), "next", "whole"));
  EXPECT_EQ(ReadTextFile(queue / "next.pdf"), "whole");
}

// Each printed file, written 0600 whatever the file-creation mask.
TEST_F(FileDevice, PrintedFilesAreTheOwnersAlone) {
  const fs::path queue = Folder("queue");
  // With a zero mask the file mode depends only on what the device requests, so 0600 here comes
  // from the device.
  const mode_t old_mask = umask(0);
  const bool printed = Print(Uri(queue, "?ext=pdf"), "private", "data");
  umask(old_mask);
  ASSERT_TRUE(printed);
  EXPECT_EQ(fs::status(queue / "private.pdf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PrintedFileName, UnsafeBytesBecomeUnderscores) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  // Each stray or overlong byte becomes one "_", while a sequence cut short becomes a single "_":
  // "ok\xe2\x9c" gives "ok_".
  const Case cases[] = {
      {"ASCII kept", "Invoice 42", "Invoice 42"},
      {"controls, DEL and slash", "a/b\n\x01\x7f", "a_b___"},
      {"two-, three- and four-byte characters", "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80"},
      {"stray bytes", "bad\xff\xfe\xc0\xafname", "bad____name"},
      {"overlong", "\xe0\x80\xaf|\xc1\xbf", "___|__"},
      {"surrogate", "\xed\xa0\x80", "___"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "____"},
      {"cut short: one \"_\"", "ok\xe2\x9c", "ok_"},
      {"cut short before a slash", "\xe2\x9c/z", "__z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s = c.in;
    // The function works in place and may end the string early, so the result is read up to its
    // terminator via c_str().
    replace_unsafe_name_bytes(s.data());
    EXPECT_EQ(std::string(s.c_str()), c.want);
  }
}

TEST_F(FileDevice, FailuresAreReported) {
  // A folder in which the file cannot be created: its name is taken by a folder.
  fs::path folder = Folder("q");
  // A folder holding the temporary name makes the file's creation fail with EISDIR.
  fs::create_directories(folder / "taken.pdf.tmp");
  EXPECT_FALSE(Print(Uri(folder, "?ext=pdf"), "taken", "data"));
  ASSERT_FALSE(errors_.empty());
  EXPECT_EQ(errors_.back(),
            "Unable to create '" + (folder / "taken.pdf.tmp").string() + "': " + strerror(EISDIR));
  // A resource too long for the device is refused, and nothing is written anywhere.
  fs::path deep = dir_.path();
  while (deep.string().size() < 260) deep /= "ddddddddddddddddddddddddddddddddddddddddddd";
  fs::create_directories(deep);
  file_device_allow_folder(deep.c_str());
  std::string uri = Uri(deep, "?ext=pdf");
  EXPECT_FALSE(Print(uri, "job", "data"));
  EXPECT_EQ(errors_.back(), "Unable to open '" + uri + "': " + strerror(ENAMETOOLONG));
  EXPECT_TRUE(FilesIn(deep).empty());
  // The error code keeps the walk from throwing; no regular file may exist anywhere under the test
  // folder.
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir_.path(), ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST(DeviceSchemes, FrameworkSchemesStayRegistered) {
  // Registering again must leave the framework's default schemes supported beside "file".
  register_file_device();
  // Every default scheme is still supported next to ours.
  for (const char* uri : {"file:///dev/null", "socket://127.0.0.1:9", "usb://Acme/Printer", "dnssd://x._pdl-datastream._tcp.local./",
                          "snmp://127.0.0.1"})
    EXPECT_TRUE(papplDeviceIsSupported(uri)) << uri;
}

}  // namespace
