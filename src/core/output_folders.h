// The desktop side's output folders and the page's folder labels.
#pragma once

#include <string>

// INKORA_OUTPUT_DIR when set and not empty, taken unchanged; otherwise
// HOME/Library/Application Support/InkoraPrint. Nothing is resolved or created.
std::string OutputBaseDirectory();

inline constexpr const char* kSignMyselfFolder = "sign-myself";
inline constexpr const char* kRequestSignatureFolder = "request-signature";

// Joins with exactly one separator between the parts.
std::string JoinPath(const std::string& folder, const std::string& name);

// "request_signature" when the last component of the file's parent folder is
// exactly "request-signature", otherwise "sign_myself".
std::string FolderLabelForFile(const std::string& filePath);
