/*
 * Locates the resource folder from the executable's own path, resolving names under it and reading
 * keys from its Info.json. Info.json is re-read and parsed on every infoValue call.
 */
#include "platform/bundle.h"

#include "platform/file_contents.h"
#include "platform/json.h"

#include <system_error>

namespace platform {

const Bundle& Bundle::main() {
  static const Bundle bundle([] {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // For /usr/bin/inkora-print this yields /usr/share/inkora-print. If the link cannot be read,
    // the result is the relative path share/inkora-print.
    return exe.parent_path().parent_path() / "share" / "inkora-print";
  }());
  return bundle;
}

std::optional<std::filesystem::path> Bundle::resource(const std::string& name, const std::string& ext,
                                                      const std::string& subdir) const {
  std::filesystem::path file = path_ / subdir / (name + "." + ext);
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return std::nullopt;
  return file;
}

std::optional<nlohmann::json> Bundle::infoValue(const std::string& key) const {
  std::optional<std::string> text = readFileContents(path_ / "Info.json");
  if (!text) return std::nullopt;
  auto info = jsonRead(*text);
  // A non-object or unparsable Info.json is treated like a missing key.
  if (!info || !info->is_object() || !info->contains(key)) return std::nullopt;
  return (*info)[key];
}

}  // namespace platform
