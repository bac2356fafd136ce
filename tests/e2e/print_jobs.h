// Printing to the running application's queues from tests and benchmarks:
// ipptool over IPP and plain raw-socket connections.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

inline constexpr const char* kSignMyselfQueueUri = "ipp://localhost:8632/ipp/print/Sign_Myself_(Inkora)";
inline constexpr const char* kRequestSignatureQueueUri = "ipp://localhost:8632/ipp/print/Request_Signature_(Inkora)";

// A small PDF document.
std::string SmallPdf(const std::string& text);

// Prints the file over IPP with ipptool under the job name; true when the job was accepted.
// `output` receives what ipptool printed.
bool IppPrint(const std::string& uri, const std::string& jobName, const std::filesystem::path& file,
              std::string* output);

// Sends the data to 127.0.0.1:port, ends the connection and waits (bounded) for
// the service to close its side; true when all was sent.
bool RawPrint(int port, const std::string& data, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the printing system answers IPP on 8632.
bool WaitForPrinter(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The names ending in ".pdf" directly in the folder.
std::set<std::string> PdfNamesIn(const std::filesystem::path& folder);

// Waits for a ".pdf" name in the folder that is not in `known`; empty on timeout.
std::string WaitForNewPdf(const std::filesystem::path& folder, const std::set<std::string>& known,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
