/*
 * Makes random UUIDs with libuuid, as upper-case text.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace platform {

std::string newUuidString() {
  uuid_t value;
  uuid_generate_random(value);
  // Holds 36 characters plus the terminating NUL.
  char text[37];
  uuid_unparse_upper(value, text);
  return std::string(text, 36);
}

}  // namespace platform
