// The application's resource folder: PREFIX/share/inkora-print beside the
// executable's bin/ folder, installed or in the build tree. It holds ui/ and
// Info.json, whose values stand for the bundle's information dictionary.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace platform {

class Bundle {
 public:
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}

  // The bundle of the running executable.
  static const Bundle& main();

  const std::filesystem::path& path() const { return path_; }
  // The resource NAME.EXT in SUBDIR, when it exists.
  std::optional<std::filesystem::path> resource(const std::string& name, const std::string& ext,
                                                const std::string& subdir) const;
  // A value of Info.json; nullopt when the file, or the key, is missing.
  std::optional<nlohmann::json> infoValue(const std::string& key) const;

 private:
  std::filesystem::path path_;
};

}  // namespace platform
