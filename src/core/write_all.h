// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>

namespace core {

// Writes all `length` bytes, repeating a write that was interrupted (EINTR) or
// would block (EAGAIN) and going on after a partial one; false when a write
// fails otherwise. Only write(2) is called, so a signal handler may use it.
bool writeAll(int fd, const void* data, std::size_t length);

}  // namespace core
