// The "file" output device: a queue folder gets one file per job, written under a ".tmp" name
// and moved to its final name when the device closes.
#pragma once

#include <pappl/pappl.h>

struct file_device_data {
  int fd;
  char path[1024];  // folder target: the temporary file's path; empty otherwise
};

// Registers "file" and then the framework's other default schemes; must run before the first
// device operation of the process (the framework then makes no defaults of its own).
void register_file_device(void);

bool file_device_open_cb(pappl_device_t* device, const char* device_uri, const char* name);
void file_device_close_cb(pappl_device_t* device);
ssize_t file_device_write_cb(pappl_device_t* device, const void* buffer, size_t bytes);

// The longest device URI resource ("PATH?ext=pdf") the device accepts: the URI is split
// into 256 bytes, and only a resource of 255 bytes can hide a cut.
constexpr size_t kMaxDeviceResource = 254;
