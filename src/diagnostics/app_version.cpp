/*
 * Reads the version string from the main bundle once and caches it for every later caller.
 */
#include "diagnostics/app_version.h"

#include <mutex>

namespace {
std::once_flag AppVersionToken;
std::string AppVersionCache;
}  // namespace

std::string appVersionFromBundle(const platform::Bundle& bundle) {
  auto value = bundle.infoValue("CFBundleShortVersionString");
  // A missing, non-string or empty value gives "unknown".
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty())
    return value->get<std::string>();
  return "unknown";
}

void AppVersionStringOnce() { AppVersionCache = appVersionFromBundle(platform::Bundle::main()); }

const std::string& AppVersionString() {
  // call_once lets the first caller fill the cache while any concurrent callers wait for it.
  std::call_once(AppVersionToken, AppVersionStringOnce);
  return AppVersionCache;
}
