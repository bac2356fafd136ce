// Printing from tests to the printer service or the running application:
// ipptool over IPP, plain connections to the raw socket ports, and waiting for
// the printed files.
#pragma once

#include "support/child_process.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

inline constexpr const char* kSignUri = "ipp://localhost:8632/ipp/print/Sign_Myself_(Inkora)";
inline constexpr const char* kRequestUri = "ipp://localhost:8632/ipp/print/Request_Signature_(Inkora)";
inline constexpr const char* kDefaultUri = "ipp://localhost:8632/ipp/print";
inline constexpr const char* kSystemUri = "ipp://localhost:8632/ipp/system";

// ipptool -t with -d name=value definitions and an optional document.
CommandResult Ipptool(const std::string& uri, const std::string& test_file,
                      const std::map<std::string, std::string>& defines = {}, const std::string& document = "",
                      int timeout_ms = 20000);

// The ipptool file that prints the document ($filename) under the job name given as "job".
extern const char* const kPrintJobNamedTest;

// Prints the file over IPP with ipptool under the job name; true when the job was accepted.
// `output` receives what ipptool printed.
bool IppPrint(const std::string& uri, const std::string& jobName, const std::filesystem::path& file,
              std::string* output);

// A connected TCP socket to ADDRESS (IPv4 or IPv6 text) and PORT, or -1.
int ConnectTo(int port, const char* address = "127.0.0.1");
bool PortAccepts(int port, const char* address = "127.0.0.1");

// Sends DATA as one raw socket print job and closes the connection.
bool SendRaw(int port, const std::string& data, const char* address = "127.0.0.1");

// Sends the data to 127.0.0.1:port, ends the connection and waits (bounded) for
// the service to close its side; true when all was sent.
bool RawPrint(int port, const std::string& data, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Connects to 127.0.0.1:port, sends the request and returns what came back
// within the timeout (empty when nothing answered).
std::string TcpExchange(int port, const std::string& request, std::chrono::milliseconds timeout);

// Waits until the printing system answers IPP on 8632.
bool WaitForPrinter(std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The names ending in ".pdf" directly in the folder.
std::set<std::string> PdfNamesIn(const std::filesystem::path& folder);

// Waits for a ".pdf" name in the folder that is not in `known`; empty on timeout.
std::string WaitForNewPdf(const std::filesystem::path& folder, const std::set<std::string>& known,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Prints with `print` (which puts what it printed into its argument) and waits for the new
// ".pdf" in the folder; its path, or empty with what went wrong in `problem`.
std::filesystem::path PrintAndWaitForPdf(const std::filesystem::path& folder,
                                         const std::function<bool(std::string* output)>& print, std::string* problem,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The same for the file printed over IPP under the job name (IppPrint).
std::filesystem::path PrintAndWaitForPdf(const std::string& uri, const std::string& jobName,
                                         const std::filesystem::path& file, const std::filesystem::path& folder,
                                         std::string* problem,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
