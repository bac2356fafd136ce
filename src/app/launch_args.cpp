/*
 * Scans the launch arguments, skipping argv[0] and null entries, for an exact --hidden.
 */
#include "app/launch_args.h"

#include <cstring>

bool argumentsRequestHidden(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && strcmp(argv[i], "--hidden") == 0) return true;
  }
  return false;
}
