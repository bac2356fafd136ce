// The driver-name parser, the driver callback and the status callbacks on real framework records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "printer/pdf_driver.h"
#include "printer/service_harness.h"

namespace {


// Zero-filled, so every count, pointer and string starts empty and the checks below see only what
// the setup call wrote.
pappl_pr_driver_data_t FreshRecord() {
  pappl_pr_driver_data_t d;
  memset(&d, 0, sizeof(d));
  return d;
}

// A non-const array so its address can be passed as the callback's void* data. The refusal cases
// show that null or "inkora2" is rejected as data.
char kInkora[] = "inkora";

// One accepted driver name with the capabilities both setup paths must produce, plus the format
// that pwg_driver_setup sets when called on its own.
struct Accepted {
  const char* name;
  pappl_raster_type_t raster_types;
  pappl_raster_type_t force;
  std::vector<int> resolutions;
  const char* make_and_model;
  int num_media;
  std::vector<std::string> bins;
  // Margins are in hundredths of a millimetre, the same unit as the media sizes checked below.
  int left_right, bottom_top;
  // This format is expected only from pwg_driver_setup; pdf_driver_cb always reports
  // application/pdf instead.
  const char* parser_format;
};

// Every accepted name gets at least these gray types. kColor adds SRGB_8 for the names that get
// color.
constexpr pappl_raster_type_t kGray =
    PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
constexpr pappl_raster_type_t kColor = kGray | PAPPL_PWG_RASTER_TYPE_SRGB_8;

// The 600dpi-300dpi row shows that resolutions are stored ascending whatever their order in the
// name. A black_1 suffix forces BLACK_1, and the -pdf suffix makes the parser itself report
// application/pdf. Common names give 12 media and 423 margins, while the label sizes give their
// own values.
const Accepted kAccepted[] = {
    {"pwg_common-300dpi-600dpi-srgb_8", kColor, 0, {300, 600}, "Sign Myself (Inkora)", 12, {"center", "rear"}, 423, 423,
     "image/pwg-raster"},
    {"pwg_common-600dpi-300dpi-srgb_8", kColor, 0, {300, 600}, "Sign Myself (Inkora)", 12, {"center", "rear"}, 423, 423,
     "image/pwg-raster"},
    {"pwg_common-300dpi-srgb_8-black_1", kGray, PAPPL_PWG_RASTER_TYPE_BLACK_1, {300}, "Sign Myself (Inkora)", 12,
     {"center"}, 423, 423, "image/pwg-raster"},
    {"pwg_common-203dpi-300dpi-600dpi-sgray_8-pdf", kGray, 0, {203, 300, 600}, "Sign Myself (Inkora)", 12,
     {"center"}, 423, 423, "application/pdf"},
    {"pwg_2inch-203dpi-black_1", kGray, PAPPL_PWG_RASTER_TYPE_BLACK_1, {203}, "PWG 2-inch Label Printer", 5, {}, 312,
     625, "image/pwg-raster"},
    {"pwg_4inch-300dpi-sgray_8", kGray, 0, {300}, "PWG 4-inch Label Printer", 7, {}, 1, 1, "image/pwg-raster"},
};

TEST(DriverSetup, AcceptedNamesGiveTheirCapabilities) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.name);
    // Each name goes once through pdf_driver_cb with null data and once through pwg_driver_setup
    // with kInkora. The two paths must agree on everything except format and status callback.
    for (bool through_pdf_cb : {false, true}) {
      pappl_pr_driver_data_t d = FreshRecord();
      ipp_t* attrs = nullptr;
      bool ok = through_pdf_cb ? pdf_driver_cb(nullptr, c.name, "file:///dev/null", nullptr, &d, &attrs, nullptr)
                               : pwg_driver_setup(nullptr, c.name, "file:///dev/null", nullptr, &d, &attrs, kInkora);
      ASSERT_TRUE(ok);
      EXPECT_EQ(d.raster_types, c.raster_types);
      EXPECT_EQ(d.force_raster_type, c.force);
      ASSERT_EQ(d.num_resolution, static_cast<int>(c.resolutions.size()));
      for (size_t i = 0; i < c.resolutions.size(); i++) {
        EXPECT_EQ(d.x_resolution[i], c.resolutions[i]);
        EXPECT_EQ(d.y_resolution[i], c.resolutions[i]);
      }
      // The default is the last and highest resolution, for example 600 for {300, 600}.
      EXPECT_EQ(d.x_default, c.resolutions.back());
      EXPECT_EQ(d.y_default, c.resolutions.back());
      EXPECT_STREQ(d.make_and_model, c.make_and_model);
      EXPECT_EQ(d.num_media, c.num_media);
      ASSERT_EQ(d.num_bin, static_cast<int>(c.bins.size()));
      for (size_t i = 0; i < c.bins.size(); i++) EXPECT_EQ(d.bin[i], c.bins[i]);
      EXPECT_EQ(d.left_right, c.left_right);
      EXPECT_EQ(d.bottom_top, c.bottom_top);
      // All eight job, page, file, identify and test-page callbacks must be set, whichever path
      // filled the record.
      for (auto cb : {reinterpret_cast<void*>(d.rendjob_cb), reinterpret_cast<void*>(d.rendpage_cb),
                      reinterpret_cast<void*>(d.rstartjob_cb), reinterpret_cast<void*>(d.rstartpage_cb),
                      reinterpret_cast<void*>(d.rwriteline_cb), reinterpret_cast<void*>(d.printfile_cb),
                      reinterpret_cast<void*>(d.identify_cb), reinterpret_cast<void*>(d.testpage_cb)})
        EXPECT_NE(cb, nullptr);
      if (through_pdf_cb) {
        EXPECT_STREQ(d.format, "application/pdf");
        EXPECT_EQ(d.status_cb, pdf_status_cb);
      } else {
        EXPECT_STREQ(d.format, c.parser_format);
        EXPECT_EQ(d.status_cb, pwg_status_cb);
      }
      // Only common names give 12 media, so any other count marks a label queue. Only label queues
      // return an attributes set, and the caller owns it.
      const bool label = c.num_media != 12;
      EXPECT_EQ(attrs != nullptr, label);
      if (label) {
        // Label queues also carry five vendor options and three non-empty icons.
        EXPECT_EQ(d.num_vendor, 5);
        EXPECT_EQ(d.icons[0].datalen > 0 && d.icons[1].datalen > 0 && d.icons[2].datalen > 0, true);
        ipp_attribute_t* a = ippFindAttribute(attrs, "vendor-integer-supported", IPP_TAG_INTEGER);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(ippGetCount(a), 16);
        EXPECT_EQ(ippGetInteger(a, 15), 47);
        // A label queue's default media is its first ready entry, with the name's margins, source
        // main-roll and type labels.
        EXPECT_STREQ(d.media_default.size_name, d.media_ready[0].size_name);
        EXPECT_EQ(d.media_default.left_margin, c.left_right);
        EXPECT_EQ(d.media_default.top_margin, c.bottom_top);
        EXPECT_STREQ(d.media_default.source, "main-roll");
        EXPECT_STREQ(d.media_default.type, "labels");
        // Freed only here, because common names leave attrs null.
        ippDelete(attrs);
      }
    }
  }
}

// For a common queue, letter sits in main and A4 in alternate, and the last two ready slots are
// empty. The default must be a byte-for-byte copy of whichever entry matches the locale's default
// size.
TEST(DriverSetup, CommonDefaultMediaIsTheReadyEntryOfTheLocaleSize) {
  pappl_pr_driver_data_t d = FreshRecord();
  ipp_t* attrs = nullptr;
  ASSERT_TRUE(pdf_driver_cb(nullptr, "pwg_common-300dpi-600dpi-srgb_8", "file:///x", nullptr, &d, &attrs, nullptr));
  const pappl_media_col_t& letter = d.media_ready[0];
  EXPECT_STREQ(letter.size_name, "na_letter_8.5x11in");
  // Sizes are in hundredths of a millimetre: 8.5 in × 25.4 = 215.9 mm gives 21590, and 11 in =
  // 279.4 mm gives 27940.
  EXPECT_EQ(letter.size_width, 21590);
  EXPECT_EQ(letter.size_length, 27940);
  for (int m : {letter.top_margin, letter.bottom_margin, letter.left_margin, letter.right_margin}) EXPECT_EQ(m, 423);
  EXPECT_STREQ(letter.source, "main");
  EXPECT_STREQ(letter.type, "stationery");
  EXPECT_EQ(letter.tracking, PAPPL_MEDIA_TRACKING_MARK);
  EXPECT_STREQ(d.media_ready[1].size_name, "iso_a4_210x297mm");
  EXPECT_STREQ(d.media_ready[1].source, "alternate");
  // An empty size name marks an unused ready slot.
  EXPECT_EQ(d.media_ready[2].size_name[0], '\0');
  EXPECT_EQ(d.media_ready[3].size_name[0], '\0');
  const std::string locale_size = papplLocGetDefaultMediaSizeName();
  // Any locale default other than A4 means the default media must be the letter entry.
  const pappl_media_col_t& expected = locale_size == "iso_a4_210x297mm" ? d.media_ready[1] : d.media_ready[0];
  // memcmp needs every byte of the record to match, including the unused tails of its strings.
  EXPECT_EQ(memcmp(&d.media_default, &expected, sizeof(expected)), 0);
}

// A system that is never run, logging to a file: what the parser logs for each refusal.
class DriverWithSystem : public ::testing::Test {
 protected:
  // Debug level, so the parser's error lines reach system.log. A failed creation stops the test
  // before any case runs.
  void SetUp() override {
    log_ = (dir_.path() / "system.log").string();
    system_ = papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE, "Driver Test", 0, nullptr, dir_.path().c_str(),
                                log_.c_str(), PAPPL_LOGLEVEL_DEBUG, nullptr, false);
    ASSERT_NE(system_, nullptr);
  }
  void TearDown() override {
    // Guarded because system_ stays null if creation failed in SetUp.
    if (system_) papplSystemDelete(system_);
  }
  TempDir dir_;
  std::string log_;
  pappl_system_t* system_ = nullptr;
};

// Each refused call must return false, leave attrs null, and append an error line ("E [")
// containing that case's reason.
TEST_F(DriverWithSystem, RefusedNamesLogTheirReason) {
  struct Refused {
    const char* name;
    const char* uri;
    void* data;
    const char* message;
  };
  char testpappl[] = "testpappl";
  char other[] = "inkora2";
  // The refusals cover the always-fails driver with and without a suffix, a name without its type
  // part, one without a resolution, an unknown size, wrong or null data, and a missing URI.
  const Refused cases[] = {
      {"pwg_fail-300dpi-srgb_8", "file:///x", kInkora, "Always-fails driver specified."},
      {"pwg_failure", "file:///x", kInkora, "Always-fails driver specified."},
      {"pwg_common-300dpi", "file:///x", kInkora, "Unsupported driver name 'pwg_common-300dpi'."},
      {"pwg_common-srgb_8", "file:///x", kInkora, "No resolution information in driver name 'pwg_common-srgb_8'."},
      {"pwg_8inch-300dpi-srgb_8", "file:///x", kInkora,
       "No dimension information in driver name 'pwg_8inch-300dpi-srgb_8'."},
      {"pwg_common-300dpi-srgb_8", "file:///x", other, "Driver callback called with bad data pointer."},
      {"pwg_common-300dpi-srgb_8", "file:///x", nullptr, "Driver callback called with bad data pointer."},
      {"pwg_common-300dpi-srgb_8", nullptr, kInkora, "Driver callback called without required information."},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    pappl_pr_driver_data_t d = FreshRecord();
    ipp_t* attrs = nullptr;
    // Records the log size before the call, so substr(before) holds only the lines written for
    // this case.
    size_t before = ReadTextFile(log_).size();
    EXPECT_FALSE(pwg_driver_setup(system_, c.name, c.uri, nullptr, &d, &attrs, c.data));
    EXPECT_EQ(attrs, nullptr);
    std::string added = ReadTextFile(log_).substr(before);
    EXPECT_NE(added.find(std::string("E [")), std::string::npos) << added;
    EXPECT_NE(added.find(c.message), std::string::npos) << added;
  }
  // The other accepted callback data.
  pappl_pr_driver_data_t d = FreshRecord();
  ipp_t* attrs = nullptr;
  // Same name and URI as the wrong-data cases, so only the data pointer differs.
  EXPECT_TRUE(pwg_driver_setup(system_, "pwg_common-300dpi-srgb_8", "file:///x", nullptr, &d, &attrs, testpappl));
}

// Uses real queues: first the device-status reasons from pdf_status_cb, then the supplies
// pwg_status_cb gives a common queue and a label queue.
TEST_F(DriverWithSystem, StatusCallbacks) {
  // Registers pdf_driver_cb with kInkora as data, so papplPrinterCreate builds both queues below
  // through it.
  papplSystemSetPrinterDrivers(system_, 0, nullptr, nullptr, nullptr, pdf_driver_cb, kInkora);
  pappl_printer_t* pdf = papplPrinterCreate(system_, 0, "PDF", "pwg_common-300dpi-600dpi-srgb_8", nullptr,
                                            "file:///dev/null");
  ASSERT_NE(pdf, nullptr);
  // Of the three reasons set, only offline may remain among the device-status bits after
  // pdf_status_cb.
  papplPrinterSetReasons(pdf, PAPPL_PREASON_MEDIA_NEEDED | PAPPL_PREASON_OFFLINE | PAPPL_PREASON_MEDIA_LOW, 0);
  EXPECT_TRUE(pdf_status_cb(pdf));
  EXPECT_EQ(papplPrinterGetReasons(pdf) & PAPPL_PREASON_DEVICE_STATUS, PAPPL_PREASON_OFFLINE);

  // A common queue gets the five default supplies once; they are never reset.
  EXPECT_TRUE(pwg_status_cb(pdf));
  // Room for six, so a reported sixth supply would make the count check fail.
  pappl_supply_t supplies[6];
  ASSERT_EQ(papplPrinterGetSupplies(pdf, 6, supplies), 5);
  EXPECT_STREQ(supplies[0].description, "Cyan Ink");
  EXPECT_STREQ(supplies[4].description, "Waste Ink Tank");
  EXPECT_EQ(supplies[4].level, 0);
  EXPECT_EQ(supplies[4].type, PAPPL_SUPPLY_TYPE_WASTE_INK);
  // Changing a level and calling pwg_status_cb again checks that existing supplies are not reset:
  // the 17 must survive.
  supplies[0].level = 17;
  papplPrinterSetSupplies(pdf, 5, supplies);
  EXPECT_TRUE(pwg_status_cb(pdf));
  ASSERT_EQ(papplPrinterGetSupplies(pdf, 6, supplies), 5);
  EXPECT_EQ(supplies[0].level, 17);

  pappl_printer_t* label = papplPrinterCreate(system_, 0, "Label", "pwg_2inch-203dpi-black_1", nullptr,
                                              "file:///dev/null");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(pwg_status_cb(label));
  // With no buffer, only the count is read; a label queue gets no supplies.
  EXPECT_EQ(papplPrinterGetSupplies(label, 0, nullptr), 0);
  // Both records passed the framework's check.
  EXPECT_EQ(ReadTextFile(log_).find("Unsupported"), std::string::npos) << ReadTextFile(log_);
}

}  // namespace
