/*
 * Builds the driver record for queues whose driver name encodes a size family, resolutions, raster
 * types and output format, and supplies the callbacks the framework then runs for those queues.
 * pdf_driver_cb tags the call with "inkora", lets pwg_driver_setup parse the name and fill the
 * record from the tables below, then forces PDF output and a status callback that only clears
 * media reasons. pwg_driver_setup fills the record's lists first and derives the ready and default
 * media from them last. pwg_printfile_cb copies a job's spooled file to the device and trusts the
 * device's byte count, not its write calls alone, to decide success.
 */
#include "printer/pdf_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "printer/printer_icons.h"
#include "printer/raster_callbacks.h"

namespace {

// Callers pass these arrays' lengths as literals (12, 5, 7), so adding or removing a name here
// means changing the matching count in pwg_driver_setup.
const char* const media_list_common[] = {
    "na_index-3x5_3x5in", "na_index-4x6_4x6in", "na_number-10_4.125x9.5in", "na_5x7_5x7in",
    "na_letter_8.5x11in", "na_legal_8.5x14in",  "iso_a6_105x148mm",         "iso_dl_110x220mm",
    "iso_a5_148x210mm",   "iso_a4_210x297mm",   "custom_max_8.5x14in",      "custom_min_3x5in"};
const char* const media_list_2inch[] = {"oe_address-label_1.25x3.5in", "oe_lg-address-label_1.4x3.5in",
                                        "oe_multipurpose-label_2x2.3125in", "custom_max_2x3600in",
                                        "custom_min_0.25x0.25in"};
const char* const media_list_4inch[] = {"oe_address-label_1.25x3.5in",      "oe_lg-address-label_1.4x3.5in",
                                        "oe_multipurpose-label_2x2.3125in", "na_index-3x5_3x5in",
                                        "na_index-4x6_4x6in",               "custom_max_4x3600in",
                                        "custom_min_0.25x0.25in"};
const char* const common_types[] = {"stationery",          "stationery-letterhead", "labels",
                                    "photographic",        "photographic-glossy",   "photographic-matte",
                                    "transparency",        "envelope"};
const char* const label_types[] = {"labels", "continuous", "labels-continuous"};
const int vendor_integer_values[] = {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};
const char* const vendor_keyword_values[] = {"one-fish", "two-fish", "red-fish", "blue-fish"};
const char* const vendor_names[] = {"vendor-boolean", "vendor-integer", "vendor-keyword", "vendor-range",
                                    "vendor-text"};

// Copies pointers only, so every source must outlive the record; n must fit both src and N,
// because the loop checks neither.
template <size_t N>
void set_list(const char* (&dst)[N], int* count, const char* const* src, int n) {
  for (int i = 0; i < n; i++) dst[i] = src[i];
  *count = n;
}

// Makes a new IPP message and stores it through driver_attrs; these vendor-* attributes back the
// names in vendor_names, and the keyword count 4 is the length of vendor_keyword_values.
void add_label_attributes(ipp_t** driver_attrs) {
  ipp_t* attrs = ippNew();
  *driver_attrs = attrs;
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "vendor-boolean-default", 1);
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "vendor-boolean-supported", 1);
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "vendor-integer-default", 7);
  ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "vendor-integer-supported",
                 static_cast<int>(sizeof(vendor_integer_values) / sizeof(vendor_integer_values[0])),
                 vendor_integer_values);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "vendor-keyword-default", nullptr, "two-fish");
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "vendor-keyword-supported", 4, nullptr,
                vendor_keyword_values);
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "vendor-range-default", 42);
  ippAddRange(attrs, IPP_TAG_PRINTER, "vendor-range-supported", -100, 100);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_TEXT, "vendor-text-default", nullptr, "Hello, World!");
}

// Each call appends one square resolution and makes it the default, so the last one matched wins:
// "pwg_common-300dpi-600dpi-srgb_8" gives 300 and 600 with 600 as default.
void append_resolution(pappl_pr_driver_data_t* d, int dpi) {
  d->x_resolution[d->num_resolution] = dpi;
  d->y_resolution[d->num_resolution] = dpi;
  d->num_resolution++;
  d->x_default = d->y_default = dpi;
}

}  // namespace

// Four full inks and an empty waste tank; pwg_status_cb copies these into a common-family queue
// that reports no supplies.
const pappl_supply_t default_ink_supplies[5] = {
    {PAPPL_SUPPLY_COLOR_CYAN, "Cyan Ink", true, 100, PAPPL_SUPPLY_TYPE_INK},
    {PAPPL_SUPPLY_COLOR_MAGENTA, "Magenta Ink", true, 100, PAPPL_SUPPLY_TYPE_INK},
    {PAPPL_SUPPLY_COLOR_YELLOW, "Yellow Ink", true, 100, PAPPL_SUPPLY_TYPE_INK},
    {PAPPL_SUPPLY_COLOR_BLACK, "Black Ink", true, 100, PAPPL_SUPPLY_TYPE_INK},
    {PAPPL_SUPPLY_COLOR_NO_COLOR, "Waste Ink Tank", true, 0, PAPPL_SUPPLY_TYPE_WASTE_INK},
};

// Empty file names with data from the built-in arrays; label-family queues copy all three.
const pappl_icon_t label_printer_icons[3] = {
    {"", printer_icons::kSmall, printer_icons::kSmallSize},
    {"", printer_icons::kMedium, printer_icons::kMediumSize},
    {"", printer_icons::kLarge, printer_icons::kLargeSize},
};

// The framework's data pointer is ignored and "inkora" is passed instead, so the setup's data
// check always sees a known tag; on success PDF output and pdf_status_cb replace the format and
// status callback that setup chose.
bool pdf_driver_cb(pappl_system_t* system, const char* driver_name, const char* device_uri, const char* device_id,
                   pappl_pr_driver_data_t* driver_data, ipp_t** driver_attrs, void* /*data*/) {
  static char inkora[] = "inkora";
  bool ok = pwg_driver_setup(system, driver_name, device_uri, device_id, driver_data, driver_attrs, inkora);
  if (ok) {
    driver_data->format = "application/pdf";
    driver_data->status_cb = pdf_status_cb;
  }
  return ok;
}

bool pwg_driver_setup(pappl_system_t* system, const char* driver_name, const char* device_uri,
                      const char* /*device_id*/, pappl_pr_driver_data_t* d, ipp_t** driver_attrs, void* data) {
  if (!driver_name || !device_uri || !d || !driver_attrs) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Driver callback called without required information.");
    return false;
  }
  const char* cbdata = static_cast<const char*>(data);
  // Any data other than the three known tags, or none, fails the record.
  if (!cbdata || (strcmp(cbdata, "testpappl") && strcmp(cbdata, "testmainloop") && strcmp(cbdata, "inkora"))) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Driver callback called with bad data pointer.");
    return false;
  }
  // Names starting with "pwg_fail" always fail, before any field of the record is written.
  if (!strncmp(driver_name, "pwg_fail", 8)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Always-fails driver specified.");
    return false;
  }

  // The first raster suffix found decides, checked in this order; "-black_1" also forces 1-bit
  // output, while the others let the job choose among the listed types.
  if (strstr(driver_name, "-black_1")) {
    d->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    d->force_raster_type = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  } else if (strstr(driver_name, "-sgray_8")) {
    d->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    d->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
  } else if (strstr(driver_name, "-srgb_8")) {
    d->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 |
                      PAPPL_PWG_RASTER_TYPE_SGRAY_8 | PAPPL_PWG_RASTER_TYPE_SRGB_8;
    d->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
  } else {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unsupported driver name '%s'.", driver_name);
    return false;
  }

  d->identify_cb = pwg_identify_cb;
  d->printfile_cb = pwg_printfile_cb;
  d->rendjob_cb = pwg_rendjob_cb;
  d->rendpage_cb = pwg_rendpage_cb;
  d->rstartjob_cb = pwg_rstartjob_cb;
  d->rstartpage_cb = pwg_rstartpage_cb;
  d->rwriteline_cb = pwg_rwriteline_cb;
  d->status_cb = pwg_status_cb;
  d->testpage_cb = pwg_testpage_cb;
  d->identify_default = PAPPL_IDENTIFY_ACTIONS_SOUND;
  d->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY | PAPPL_IDENTIFY_ACTIONS_SOUND;
  d->format = "image/pwg-raster";
  d->orient_default = IPP_ORIENT_NONE;
  d->quality_default = IPP_QUALITY_NORMAL;

  // Resolution suffixes are searched independently, so any combination counts; a name with none of
  // them fails.
  d->num_resolution = 0;
  if (strstr(driver_name, "-203dpi")) append_resolution(d, 203);
  if (strstr(driver_name, "-300dpi")) append_resolution(d, 300);
  if (strstr(driver_name, "-600dpi")) append_resolution(d, 600);
  if (d->num_resolution == 0) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "No resolution information in driver name '%s'.", driver_name);
    return false;
  }

  // A "-pdf" suffix switches the format set above from PWG raster to PDF.
  if (strstr(driver_name, "-pdf")) d->format = "application/pdf";

  // The lengths 10 and 11 are those of the prefixes, so only a name beginning with one of them
  // gets a family; the flags exclude each other.
  const bool two_inch = !strncmp(driver_name, "pwg_2inch-", 10);
  const bool four_inch = !two_inch && !strncmp(driver_name, "pwg_4inch-", 10);
  const bool common = !two_inch && !four_inch && !strncmp(driver_name, "pwg_common-", 11);
  if (!two_inch && !four_inch && !common) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "No dimension information in driver name '%s'.", driver_name);
    return false;
  }

  // Margins and finishings for the document family; the "rear" bin below is added only when the
  // name allowed sRGB.
  if (common) {
    papplCopyString(d->make_and_model, "Sign Myself (Inkora)", sizeof(d->make_and_model));
    d->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_PHOTO | PAPPL_KIND_POSTCARD;
    d->has_supplies = true;
    d->ppm = 5;
    d->ppm_color = 2;
    d->borderless = true;
    d->left_right = 423;
    d->bottom_top = 423;
    d->finishings = PAPPL_FINISHINGS_PUNCH | PAPPL_FINISHINGS_STAPLE;
    set_list(d->media, &d->num_media, media_list_common, 12);
    static const char* const sources[] = {"main", "alternate", "manual", "by-pass-tray"};
    set_list(d->source, &d->num_source, sources, 4);
    d->num_bin = 0;
    d->bin[d->num_bin++] = "center";
    if (d->raster_types & PAPPL_PWG_RASTER_TYPE_SRGB_8) d->bin[d->num_bin++] = "rear";
    d->sides_supported = PAPPL_SIDES_ONE_SIDED | PAPPL_SIDES_TWO_SIDED_LONG_EDGE | PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
    d->sides_default = PAPPL_SIDES_TWO_SIDED_LONG_EDGE;
    d->color_supported =
        PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_AUTO_MONOCHROME | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    d->color_default = PAPPL_COLOR_MODE_AUTO;
    set_list(d->type, &d->num_type, common_types, 8);
    // The default size comes from the locale, while only the first two sources get a ready size;
    // the loop at the end fills those in.
    papplCopyString(d->media_default.size_name, papplLocGetDefaultMediaSizeName(),
                    sizeof(d->media_default.size_name));
    papplCopyString(d->media_ready[0].size_name, "na_letter_8.5x11in", sizeof(d->media_ready[0].size_name));
    papplCopyString(d->media_ready[1].size_name, "iso_a4_210x297mm", sizeof(d->media_ready[1].size_name));
  } else {
    papplCopyString(d->make_and_model, two_inch ? "PWG 2-inch Label Printer" : "PWG 4-inch Label Printer",
                    sizeof(d->make_and_model));
    d->kind = PAPPL_KIND_LABEL | PAPPL_KIND_ROLL;
    d->has_supplies = false;
    d->ppm = 20;
    d->ppm_color = 0;
    d->borderless = false;
    // Two-inch labels get wide fixed margins, four-inch ones almost none.
    d->left_right = two_inch ? 312 : 1;
    d->bottom_top = two_inch ? 625 : 1;
    d->finishings = PAPPL_FINISHINGS_NONE;
    if (two_inch)
      set_list(d->media, &d->num_media, media_list_2inch, 5);
    else
      set_list(d->media, &d->num_media, media_list_4inch, 7);
    static const char* const sources[] = {"main-roll"};
    set_list(d->source, &d->num_source, sources, 1);
    d->num_bin = 0;
    d->sides_supported = PAPPL_SIDES_ONE_SIDED;
    d->sides_default = PAPPL_SIDES_ONE_SIDED;
    d->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME;
    d->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    set_list(d->type, &d->num_type, label_types, 3);
    const char* size = two_inch ? "oe_address-label_1.25x3.5in" : "na_index-4x6_4x6in";
    papplCopyString(d->media_default.size_name, size, sizeof(d->media_default.size_name));
    papplCopyString(d->media_ready[0].size_name, size, sizeof(d->media_ready[0].size_name));
    d->darkness_configured = 53;
    d->darkness_supported = 16;
    d->speed_supported[0] = 0;
    d->speed_supported[1] = 20320;
    d->top_offset_supported[0] = -2000;
    d->top_offset_supported[1] = 2000;
    d->tracking_supported = PAPPL_MEDIA_TRACKING_CONTINUOUS | PAPPL_MEDIA_TRACKING_MARK;
    // Every cell of the dither matrix gets the same value 127.
    memset(d->gdither, 127, sizeof(d->gdither));
    for (int i = 0; i < 3; i++) d->icons[i] = label_printer_icons[i];
    set_list(d->vendor, &d->num_vendor, vendor_names, 5);
    add_label_attributes(driver_attrs);
  }

  // Completes each named ready size known to PWG with the family's margins, its source at the same
  // index and the first media type. The default becomes a full copy of the ready entry whose size
  // name equals it: a letter locale default in the common family becomes letter from "main" with
  // margins of 423 and type "stationery".
  for (int i = 0; i < d->num_source; i++) {
    pappl_media_col_t& ready = d->media_ready[i];
    if (ready.size_name[0]) {
      if (pwg_media_t* pwg = pwgMediaForPWG(ready.size_name)) {
        ready.bottom_margin = ready.top_margin = d->bottom_top;
        ready.left_margin = ready.right_margin = d->left_right;
        ready.size_width = pwg->width;
        ready.size_length = pwg->length;
        ready.tracking = PAPPL_MEDIA_TRACKING_MARK;
        papplCopyString(ready.source, d->source[i], sizeof(ready.source));
        papplCopyString(ready.type, d->type[0], sizeof(ready.type));
      }
    }
    if (!strcmp(d->media_default.size_name, ready.size_name)) d->media_default = ready;
  }
  return true;
}

// Reports no media problem: each call clears the empty, low and needed media reasons and sets
// none.
bool pdf_status_cb(pappl_printer_t* printer) {
  papplPrinterSetReasons(printer, PAPPL_PREASON_NONE,
                         PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_LOW | PAPPL_PREASON_MEDIA_NEEDED);
  return true;
}

bool pwg_status_cb(pappl_printer_t* printer) {
  const char* name = papplPrinterGetDriverName(printer);
  // Asking for zero supplies with no buffer returns how many the queue has, so the defaults are
  // set only once, on a common-family queue that still has none.
  if (name && !strncmp(name, "pwg_common-", 11) && papplPrinterGetSupplies(printer, 0, nullptr) == 0) {
    pappl_supply_t supplies[5];
    memcpy(supplies, default_ink_supplies, sizeof(supplies));
    papplPrinterSetSupplies(printer, 5, supplies);
  }
  return true;
}

// Identifies by writing the terminal bell and the message to standard output; the requested
// actions are not looked at.
void pwg_identify_cb(pappl_printer_t* /*printer*/, pappl_identify_actions_t /*actions*/, const char* message) {
  putchar(7);
  if (message) printf("%s\n", message);
  fflush(stdout);
}

bool pwg_printfile_cb(pappl_job_t* job, pappl_pr_options_t* /*options*/, pappl_device_t* device) {
  // The impressions count is set to one before any byte is read, whatever the file holds.
  papplJobSetImpressions(job, 1);
  const char* path = papplJobGetFilename(job);
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    if (!path) errno = ENOENT;
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open print file '%s': %s", path ? path : "", strerror(errno));
    return false;
  }
  // The device's count of bytes written tells whether its buffered writes, the last one made at
  // the flush below, all arrived.
  papplDeviceFlush(device);
  // The baseline is read after the flush above, so only bytes of this document count in the
  // comparison below.
  pappl_devmetrics_t before{};
  papplDeviceGetMetrics(device, &before);
  constexpr size_t kPiece = 65536;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kPiece]);
  size_t handed = 0;
  bool ok = true, written = true;
  for (;;) {
    // A canceled job stops at the next piece: what it leaves is not a document.
    if (papplJobIsCanceled(job)) {
      ok = false;
      break;
    }
    ssize_t n = read(fd, buffer.get(), kPiece);
    // An interrupted read is simply retried; any other read error ends the job as failed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to read print file '%s': %s", path, strerror(errno));
      ok = false;
      break;
    }
    // End of file ends the copy with ok still true.
    if (n == 0) break;
    if (papplDeviceWrite(device, buffer.get(), static_cast<size_t>(n)) < 0) {
      ok = written = false;
      break;
    }
    handed += static_cast<size_t>(n);
  }
  close(fd);
  // Only a complete copy is checked: after the last flush, the device must show exactly the bytes
  // handed over, e.g. 150000 handed in pieces of 65536, 65536 and 18928 must raise write_bytes by
  // 150000. A cancel or read error leaves written true, so no device error line is logged for
  // them.
  if (ok) {
    papplDeviceFlush(device);
    pappl_devmetrics_t after{};
    papplDeviceGetMetrics(device, &after);
    ok = written = after.write_bytes - before.write_bytes == handed;
  }
  if (!written) papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to write the document to the output device.");
  return ok;
}

// Picks the colour or grey page by the queue's colour support, tries it in the working directory
// and then under testsuite/, and returns the buffer holding the readable path, or null with the
// buffer emptied.
const char* pwg_testpage_cb(pappl_printer_t* printer, char* buffer, size_t bufsize) {
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  const char* file = (data.color_supported & PAPPL_COLOR_MODE_COLOR) ? "portrait-color.png" : "portrait-gray.png";
  papplCopyString(buffer, file, bufsize);
  if (access(buffer, R_OK)) snprintf(buffer, bufsize, "testsuite/%s", file);
  if (!access(buffer, R_OK)) return buffer;
  if (bufsize) buffer[0] = '\0';
  return nullptr;
}
