// Printed file names, the file device in this process, and the state file path rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include "printer/file_device.h"
#include "printer/printed_file_name.h"
#include "printer/server_run.h"
#include "printer/service_harness.h"

namespace {

using namespace printer_test;

TEST(PrintedFileName, Formats) {
  struct tm t {};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  const std::string a99(99, 'a');
  struct Case {
    const char* what;
    std::optional<std::string> name;
    int id;
    bool with_time;
    std::string want;
  };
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
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char* what;
    const char *home, *snap, *xdg;
    std::string want;
  };
  const std::string d = dir.path().string();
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

void CollectError(const char* message, void* data) { static_cast<std::vector<std::string>*>(data)->push_back(message); }

// The device opened through the framework, as the job start opens it (no job on this thread:
// the name handed to the open is the file's name).
class FileDevice : public ::testing::Test {
 protected:
  void SetUp() override { register_file_device(); }
  std::string Uri(const fs::path& target, const std::string& query = "") {
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_MOST, uri, sizeof(uri), "file", nullptr, nullptr, 0, "%s%s",
                     target.c_str(), query.c_str());
    return uri;
  }
  // Opens, writes and closes; `during` runs while the device is open.
  bool Print(const std::string& uri, const char* name, const std::string& data,
             const std::function<void()>& during = {}) {
    pappl_device_t* device = papplDeviceOpen(uri.c_str(), name, CollectError, &errors_);
    if (!device) return false;
    papplDeviceWrite(device, data.data(), data.size());
    papplDeviceFlush(device);
    if (during) during();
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
      {"no query", "", "doc", "doc.prn.tmp"},
      {"other query", "?x=1", "doc", "doc.prn.tmp"},
      {"slash in extension", "?ext=a/b", "doc", "doc.prn.tmp"},
      {"everything after ext=", "?ext=pdf&x=1", "doc", "doc.pdf&x=1.tmp"},
      {"extension dropped, case ignored", "?ext=PDF", "doc.pdf", "doc.PDF.tmp"},
      {"only the extension", "?ext=pdf", ".pdf", ".pdf.pdf.tmp"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder = dir_.path() / ("q" + std::to_string(n++));
    fs::create_directories(folder);
    const std::string data = MakePdf(20000, static_cast<unsigned>(n));
    std::vector<std::string> seen_during;
    ASSERT_TRUE(Print(Uri(folder, c.query), c.name.c_str(), data, [&] { seen_during = FilesIn(folder); }))
        << (errors_.empty() ? "" : errors_.back());
    EXPECT_EQ(seen_during, std::vector<std::string>{c.tmp_name});
    const std::string final_name = c.tmp_name.substr(0, c.tmp_name.size() - 4);
    ASSERT_EQ(FilesIn(folder), std::vector<std::string>{final_name});
    EXPECT_EQ(ReadTextFile(folder / final_name), data);
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FileDevice, FinalNameIsReplaced) {
  fs::path folder = dir_.path() / "q";
  fs::create_directories(folder);
  WriteFile(folder / "same.pdf", "old");
  ASSERT_TRUE(Print(Uri(folder, "?ext=pdf"), "same", "new bytes"));
  EXPECT_EQ(ReadTextFile(folder / "same.pdf"), "new bytes");
  EXPECT_EQ(FilesIn(folder).size(), 1u);
}

TEST_F(FileDevice, OtherTargets) {
  // A path that does not exist (a removed queue folder) becomes a plain file, appended to.
  fs::path gone = dir_.path() / "removed-folder";
  ASSERT_TRUE(Print(Uri(gone, "?ext=pdf"), "one", "first,"));
  ASSERT_TRUE(Print(Uri(gone, "?ext=pdf"), "two", "second"));
  EXPECT_EQ(ReadTextFile(gone), "first,second");
  EXPECT_EQ(FilesIn(dir_.path()), std::vector<std::string>{"removed-folder"});
  // A character device is written to.
  EXPECT_TRUE(Print(Uri("/dev/null"), "x", "discarded"));
  // A FIFO is refused with EINVAL.
  fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(Print(Uri(fifo, "?ext=pdf"), "x", "data"));
  ASSERT_FALSE(errors_.empty());
  EXPECT_EQ(errors_.back(), "Unable to open '" + fifo.string() + "': " + strerror(EINVAL));
}

TEST_F(FileDevice, FailuresAreReported) {
  // A folder in which the file cannot be created: its name is taken by a folder.
  fs::path folder = dir_.path() / "q";
  fs::create_directories(folder / "taken.pdf.tmp");
  EXPECT_FALSE(Print(Uri(folder, "?ext=pdf"), "taken", "data"));
  ASSERT_FALSE(errors_.empty());
  EXPECT_EQ(errors_.back(),
            "Unable to create '" + (folder / "taken.pdf.tmp").string() + "': " + strerror(EISDIR));
  // A resource too long for the device is refused, and nothing is written anywhere.
  fs::path deep = dir_.path();
  while (deep.string().size() < 260) deep /= "ddddddddddddddddddddddddddddddddddddddddddd";
  fs::create_directories(deep);
  std::string uri = Uri(deep, "?ext=pdf");
  EXPECT_FALSE(Print(uri, "job", "data"));
  EXPECT_EQ(errors_.back(), "Unable to open '" + uri + "': " + strerror(ENAMETOOLONG));
  EXPECT_TRUE(FilesIn(deep).empty());
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir_.path(), ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST(DeviceSchemes, FrameworkSchemesStayRegistered) {
  register_file_device();
  // Every default scheme is still supported next to ours.
  for (const char* uri : {"file:///dev/null", "socket://127.0.0.1:9", "usb://Acme/Printer", "dnssd://x._pdl-datastream._tcp.local./",
                          "snmp://127.0.0.1"})
    EXPECT_TRUE(papplDeviceIsSupported(uri)) << uri;
}

}  // namespace
