// The driver's five raster callbacks and the simulated ink accounting behind them.
#pragma once

#include <pappl/pappl.h>

#include <array>
#include <cstdint>

struct pwg_raster_job {
  cups_raster_t* raster;
  uint64_t cyan_usage;
  uint64_t magenta_usage;
  uint64_t yellow_usage;
  uint64_t black_usage;
};

// Entry v is 255 times the number of bits set in v.
extern const std::array<uint16_t, 256> ink_bit_table;

// One pass over a line, additions only: adds the line's colorant values to the sums.
void ink_add_line(pwg_raster_job* sums, const unsigned char* line, unsigned bytes, unsigned color_space,
                  unsigned bits_per_pixel);

struct ink_page_use {
  uint64_t cyan, magenta, yellow, black, waste;
};

// The page's use of each ink and of the waste tank; false when width or height is 0.
bool ink_page_usage(const pwg_raster_job& sums, unsigned width, unsigned height, ink_page_use* use);

// Lowers the four inks (0-3) and fills the waste tank (4) of five supplies, with
// the wrap-around of levels; returns the marker reasons the new levels call for.
pappl_preason_t ink_apply_usage(pappl_supply_t supplies[5], const ink_page_use& use);

bool pwg_rstartjob_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool pwg_rstartpage_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool pwg_rwriteline_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned y,
                       const unsigned char* line);
bool pwg_rendpage_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool pwg_rendjob_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
