// The "file" output device: a queue folder gets one file per job, written under a ".tmp" name
// and moved to its final name when its job completes. It writes nowhere but directly inside the
// queue folders it was given.
#pragma once

#include <pappl/pappl.h>

struct file_device_data {
  int fd;
  int dir_fd;              // the queue folder, where the file is moved or removed
  char path[1024];         // the temporary file's path
  pappl_job_t* job;        // the job whose file this is, when the open knew it
  pappl_system_t* system;  // for the close's log line, when known
  bool failed;             // a write failed: the file is incomplete
};

// Registers "file" and then the framework's other default schemes; must run before the first
// device operation of the process (the framework then makes no defaults of its own).
void register_file_device(void);

// Adds a queue folder (its path exactly as in the device URI) that the device may write into.
// Every other resource is refused at open. Called at start, before the system runs.
void file_device_allow_folder(const char* path);

// Whether PATH is one of the queue folders given.
bool file_device_is_queue_folder(const char* path);

bool file_device_open_cb(pappl_device_t* device, const char* device_uri, const char* name);
void file_device_close_cb(pappl_device_t* device);
ssize_t file_device_write_cb(pappl_device_t* device, const void* buffer, size_t bytes);

// Turns what a printed file name must not hold into "_": each of the bytes 0x01 to 0x1F, 0x7F
// and "/", and each ill-formed UTF-8 sequence (so that the name is text the page can be told of).
void replace_unsafe_name_bytes(char* name);

// The longest device URI resource ("PATH?ext=pdf") the device accepts: the URI is split
// into 256 bytes, and only a resource of 255 bytes can hide a cut.
constexpr size_t kMaxDeviceResource = 254;
