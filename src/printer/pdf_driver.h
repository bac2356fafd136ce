// The PDF queue driver: driver-name parser, driver callback and the driver's callbacks.
#pragma once

#include <pappl/pappl.h>

// Defined in pdf_driver.cpp and shared: the supplies a common-family queue starts with, and the
// icons every label-family queue copies.
extern const pappl_supply_t default_ink_supplies[5];
extern const pappl_icon_t label_printer_icons[3];

// pdf_driver_cb is the system's driver callback; pwg_driver_setup parses the driver name and
// accepts only the data tags "testpappl", "testmainloop" and "inkora".
bool pdf_driver_cb(pappl_system_t* system, const char* driver_name, const char* device_uri, const char* device_id,
                   pappl_pr_driver_data_t* driver_data, ipp_t** driver_attrs, void* data);
bool pwg_driver_setup(pappl_system_t* system, const char* driver_name, const char* device_uri,
                      const char* device_id, pappl_pr_driver_data_t* driver_data, ipp_t** driver_attrs, void* data);

// Callbacks installed into each driver record; for PDF queues pdf_status_cb replaces
// pwg_status_cb.
bool pdf_status_cb(pappl_printer_t* printer);
bool pwg_status_cb(pappl_printer_t* printer);
void pwg_identify_cb(pappl_printer_t* printer, pappl_identify_actions_t actions, const char* message);
bool pwg_printfile_cb(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
const char* pwg_testpage_cb(pappl_printer_t* printer, char* buffer, size_t bufsize);
