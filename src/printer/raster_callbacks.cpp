/*
 * Simulated ink accounting for a PWG raster driver. Job start allocates a pwg_raster_job, opens a
 * PWG raster stream onto the device and stores the record as the job's data; page start zeroes the
 * sums and writes the header; each line is added to the sums and then written; page end turns the
 * sums into per-page uses and lowers the printer's supply levels; job end closes the stream and
 * frees the record. When the job has no record, the page and line callbacks fail while both end
 * callbacks succeed without doing anything.
 */
#include "printer/raster_callbacks.h"

#include <cstdlib>


namespace {

// A set bit counts as a full 255 value, so in a 1-bit byte each printed pixel weighs the same as
// an 8-bit one; for example 0x0b has three bits set and maps to 765.
std::array<uint16_t, 256> make_bit_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned v = 0; v < 256; v++) {
    unsigned n = 0;
    for (unsigned b = v; b; b >>= 1) n += b & 1u;
    t[v] = static_cast<uint16_t>(n * 255u);
  }
  return t;
}

// Write callback for cupsRasterOpenIO; ctx is the device passed at job start.
ssize_t device_raster_write(void* ctx, unsigned char* buffer, size_t bytes) {
  return papplDeviceWrite(static_cast<pappl_device_t*>(ctx), buffer, bytes);
}

}  // namespace

const std::array<uint16_t, 256> ink_bit_table = make_bit_table();

void ink_add_line(pwg_raster_job* sums, const unsigned char* line, unsigned bytes, unsigned color_space,
                  unsigned bits_per_pixel) {
  uint64_t c = 0, m = 0, y = 0, k = 0;
  const unsigned char* p = line;
  const unsigned char* end = line + bytes;
  switch (color_space) {
    case CUPS_CSPACE_W:
    case CUPS_CSPACE_SW:
      // White spaces store lightness, so ink is its complement: a value of 200 adds 55 to black.
      for (; p < end; p++) k += 255u - *p;
      break;
    case CUPS_CSPACE_RGB:
    case CUPS_CSPACE_SRGB:
    case CUPS_CSPACE_ADOBERGB:
      // Gray is taken out as black and each colorant is the distance to the brightest channel:
      // (200,100,50) gives c 0, m 100, y 150, k 55. Leftover bytes shorter than a pixel are
      // skipped.
      for (; end - p >= 3; p += 3) {
        unsigned r = p[0], g = p[1], b = p[2];
        unsigned mx = r > g ? r : g;
        if (b > mx) mx = b;
        c += mx - r;
        m += mx - g;
        y += mx - b;
        k += 255u - mx;
      }
      break;
    case CUPS_CSPACE_K:
      if (bits_per_pixel == 1) {
        // Each byte holds eight pixels, looked up in the bit table.
        for (; p < end; p++) k += ink_bit_table[*p];
      } else {
        for (; p < end; p++) k += *p;
      }
      break;
    case CUPS_CSPACE_CMYK:
      for (; end - p >= 4; p += 4) {
        c += p[0];
        m += p[1];
        y += p[2];
        k += p[3];
      }
      break;
    default:
      // Other color spaces add nothing to the sums.
      return;
  }
  sums->cyan_usage += c;
  sums->magenta_usage += m;
  sums->yellow_usage += y;
  sums->black_usage += k;
}

bool ink_page_usage(const pwg_raster_job& s, unsigned width, unsigned height, ink_page_use* use) {
  if (width == 0 || height == 0) return false;
  const uint64_t w = width, h = height;
  // Per pixel, colors are scaled by 1/5, black by 1/10 and the waste by 1/20 of all inks; a full
  // 8-bit black page gives black 25. Division truncates.
  use->cyan = s.cyan_usage / w / h / 5;
  use->magenta = s.magenta_usage / w / h / 5;
  use->yellow = s.yellow_usage / w / h / 5;
  use->black = s.black_usage / w / h / 10;
  use->waste = (s.cyan_usage + s.magenta_usage + s.yellow_usage + s.black_usage) / w / h / 20;
  return true;
}

pappl_preason_t ink_apply_usage(pappl_supply_t supplies[5], const ink_page_use& use) {
  const uint64_t inks[4] = {use.cyan, use.magenta, use.yellow, use.black};
  pappl_preason_t reasons = PAPPL_PREASON_NONE;
  for (int i = 0; i < 4; i++) {
    // Uses are at most 51 per page, so they fit a 32-bit level.
    int32_t level = static_cast<int32_t>(supplies[i].level) - static_cast<int32_t>(inks[i]);
    // Example: level 20 with a use of 25 gives -5, which becomes 100.
    if (level < 0) level = 100;  // an empty ink counts as replaced by a full one
    supplies[i].level = level;
    if (level == 0)
      reasons |= PAPPL_PREASON_MARKER_SUPPLY_EMPTY;
    else if (level < 10)
      reasons |= PAPPL_PREASON_MARKER_SUPPLY_LOW;
  }
  int32_t waste = static_cast<int32_t>(supplies[4].level) + static_cast<int32_t>(use.waste);
  // Example: 95 plus 10 gives 105, which becomes 0; exactly 100 reports a full tank.
  if (waste >= 101) waste = 0;  // a full tank counts as emptied
  supplies[4].level = waste;
  if (waste == 100)
    reasons |= PAPPL_PREASON_MARKER_WASTE_FULL;
  else if (waste >= 90)
    reasons |= PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL;
  return reasons;
}

bool pwg_rstartjob_cb(pappl_job_t* job, pappl_pr_options_t* /*options*/, pappl_device_t* device) {
  // calloc leaves the sums at zero and the raster pointer null.
  auto* record = static_cast<pwg_raster_job*>(calloc(1, sizeof(pwg_raster_job)));
  if (!record) return false;
  papplJobSetData(job, record);
  record->raster = cupsRasterOpenIO(device_raster_write, device, CUPS_RASTER_WRITE_PWG);
  if (!record->raster) {
    // Cleared before freeing, so later callbacks find no record and stop.
    papplJobSetData(job, nullptr);
    free(record);
    return false;
  }
  return true;
}

bool pwg_rstartpage_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* /*device*/,
                       unsigned /*page*/) {
  auto* record = static_cast<pwg_raster_job*>(papplJobGetData(job));
  if (!record) return false;
  // Sums cover one page, since page end converts them against that page's size.
  record->cyan_usage = record->magenta_usage = record->yellow_usage = record->black_usage = 0;
  return cupsRasterWriteHeader2(record->raster, &options->header) != 0;
}

bool pwg_rwriteline_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* /*device*/,
                       unsigned /*y*/, const unsigned char* line) {
  auto* record = static_cast<pwg_raster_job*>(papplJobGetData(job));
  if (!record) return false;
  const cups_page_header2_t& h = options->header;
  ink_add_line(record, line, h.cupsBytesPerLine, h.cupsColorSpace, h.cupsBitsPerPixel);
  // cupsRasterWritePixels takes a non-const buffer; a write of zero bytes fails the line.
  return cupsRasterWritePixels(record->raster, const_cast<unsigned char*>(line), h.cupsBytesPerLine) > 0;
}

bool pwg_rendpage_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* /*device*/,
                     unsigned /*page*/) {
  auto* record = static_cast<pwg_raster_job*>(papplJobGetData(job));
  pappl_printer_t* printer = papplJobGetPrinter(job);
  // Accounting is skipped without failing the page.
  if (!record || !printer) return true;
  pappl_supply_t supplies[5];
  // The five supplies must be the four inks followed by the waste tank.
  if (papplPrinterGetSupplies(printer, 5, supplies) != 5) return true;
  // Only the low 32 bits of each sum fit the %u conversions.
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Calculating ink usage (%u,%u,%u,%u)",
              static_cast<unsigned>(record->cyan_usage & 0xffffffffu),
              static_cast<unsigned>(record->magenta_usage & 0xffffffffu),
              static_cast<unsigned>(record->yellow_usage & 0xffffffffu),
              static_cast<unsigned>(record->black_usage & 0xffffffffu));
  ink_page_use use;
  if (!ink_page_usage(*record, options->header.cupsWidth, options->header.cupsHeight, &use)) return true;
  pappl_preason_t add = ink_apply_usage(supplies, use);
  papplPrinterSetSupplies(printer, 5, supplies);
  // Adds the computed marker reasons and removes the device-status reason; earlier marker reasons
  // are not removed here.
  papplPrinterSetReasons(printer, add, PAPPL_PREASON_DEVICE_STATUS);
  return true;
}

bool pwg_rendjob_cb(pappl_job_t* job, pappl_pr_options_t* /*options*/, pappl_device_t* /*device*/) {
  auto* record = static_cast<pwg_raster_job*>(papplJobGetData(job));
  if (!record) return true;
  cupsRasterClose(record->raster);
  free(record);
  papplJobSetData(job, nullptr);
  return true;
}
