#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The whole file's bytes; nullopt with errno's text in *error when it cannot be
// opened or read (a folder, an I/O error). Never throws.
std::optional<std::string> readFileContents(const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace platform
