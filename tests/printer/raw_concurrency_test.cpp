// Raw socket jobs sent over many connections at once: every document becomes one job, started once.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

// Contents of the folder's files, each with how many files hold it.
std::map<std::string, int> Contents(const fs::path& folder) {
  std::map<std::string, int> seen;
  for (auto& f : FilesIn(folder)) seen[ReadTextFile(folder / f)]++;
  return seen;
}

TEST_F(Service, ConcurrentRawJobsEachLandOnceAndStartOnce) {
  fs::create_directories(dir_.path() / "tmp");
  Start({{"TMPDIR", (dir_.path() / "tmp").string()}});
  constexpr int kSenders = 6, kPerSender = 5;
  struct Doc {
    int port;
    std::string data;
  };
  std::vector<Doc> docs;
  for (int s = 0; s < kSenders; s++)
    for (int i = 0; i < kPerSender; i++)
      docs.push_back({s % 2 ? 9101 : 9100, MakePdf(3000 + 211 * (s * kPerSender + i), 300 + s * kPerSender + i)});
  std::map<std::string, int> want_sign, want_request;
  for (auto& d : docs) (d.port == 9100 ? want_sign : want_request)[d.data] = 1;

  std::vector<std::thread> senders;
  std::mutex failed_mutex;
  std::vector<int> failed;
  for (int s = 0; s < kSenders; s++)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; i++) {
        const int n = s * kPerSender + i;
        if (!SendRaw(docs[n].port, docs[n].data)) {
          std::lock_guard<std::mutex> lock(failed_mutex);
          failed.push_back(n);
        }
      }
    });
  for (auto& t : senders) t.join();
  ASSERT_TRUE(failed.empty()) << testing::PrintToString(failed);

  const fs::path sign = out() / "sign-myself", request = out() / "request-signature";
  EXPECT_TRUE(WaitFor([&] { return Contents(sign) == want_sign && Contents(request) == want_request; }, 20000))
      << "sign-myself: " << FilesIn(sign).size() << " files, request-signature: " << FilesIn(request).size()
      << " files\n" << Log();
  // No job was started twice or lost its document.
  const std::string log = Log();
  EXPECT_EQ(log.find("Unable to open print file"), std::string::npos) << log;
  // The job lines do not name the queue: job N starts once in each queue that printed an N-th job.
  std::map<int, int> starts, printed;
  std::regex start_re("\\[Job ([0-9]+)\\] Starting print job\\.");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, start_re)) starts[std::stoi(m[1].str())]++;
  }
  std::regex file_re("^Untitled_([0-9]+)_[0-9]{8}_[0-9]{6}\\.pdf$");
  for (const fs::path& folder : {sign, request})
    for (auto& f : FilesIn(folder)) {
      std::smatch m;
      if (std::regex_match(f, m, file_re)) printed[std::stoi(m[1].str())]++;
    }
  EXPECT_EQ(starts, printed) << log;
}

}  // namespace
