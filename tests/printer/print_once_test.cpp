// Every accepted job is processed once: back to back on one connection, from parallel IPP clients
// and raw socket senders at once, over many connections. Each file lands once and intact, job
// numbers run without gaps or repeats, and each job starts once.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

// Contents of the folder's files, each with how many files hold it.
std::map<std::string, int> Contents(const fs::path& folder) {
  std::map<std::string, int> seen;
  for (auto& f : FilesIn(folder)) seen[ReadTextFile(folder / f)]++;
  return seen;
}

// What differs between the folder's contents and the documents wanted there once each.
std::string Mismatch(const fs::path& folder, const std::map<std::string, int>& want) {
  std::map<std::string, int> seen = Contents(folder);
  int missing = 0, repeated = 0, foreign = 0;
  for (auto& [doc, n] : want)
    if (!seen.count(doc)) missing++;
  for (auto& [doc, n] : seen) {
    if (!want.count(doc)) foreign += n;
    else if (n > 1) repeated += n - 1;
  }
  return folder.filename().string() + ": " + std::to_string(FilesIn(folder).size()) + " files, " +
         std::to_string(missing) + " documents missing, " + std::to_string(repeated) + " extra copies, " +
         std::to_string(foreign) + " files matching no document";
}

// The job number in a printed file's name (NAME_N_YYYYMMDD_HHMMSS.pdf), or -1.
int JobNumber(const std::string& file) {
  static const std::regex re("_([0-9]+)_[0-9]{8}_[0-9]{6}\\.pdf$");
  std::smatch m;
  return std::regex_search(file, m, re) ? std::stoi(m[1].str()) : -1;
}

// How often each job number logged "Starting print job."; job lines do not name the queue.
std::map<int, int> Starts(const std::string& log) {
  std::map<int, int> starts;
  static const std::regex re("\\[Job ([0-9]+)\\] Starting print job\\.");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, re)) starts[std::stoi(m[1].str())]++;
  }
  return starts;
}

// An ipptool file with one Print-Job per document, sent back to back on one connection.
// True once DONE holds. A busy machine may take long over many jobs, so this
// gives up only when no printed file has come or gone for a minute: the
// service has stalled.
bool WaitWhileFilesCome(const std::function<bool()>& done, const std::vector<fs::path>& folders) {
  auto count = [&] {
    size_t n = 0;
    for (const fs::path& folder : folders) n += FilesIn(folder).size();
    return n;
  };
  size_t seen = count();
  auto moved = std::chrono::steady_clock::now();
  while (!done()) {
    const size_t now = count();
    if (now != seen) {
      seen = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > std::chrono::minutes(1)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

fs::path WriteIppBatch(const fs::path& path, const std::vector<fs::path>& docs, const std::string& name) {
  std::ostringstream t;
  for (size_t i = 0; i < docs.size(); i++)
    t << "{\n  NAME \"Print-Job " << i << "\"\n  OPERATION Print-Job\n  GROUP operation-attributes-tag\n"
      << "  ATTR charset attributes-charset utf-8\n  ATTR naturalLanguage attributes-natural-language en\n"
      << "  ATTR uri printer-uri $uri\n  ATTR name requesting-user-name inkora-test\n"
      << "  ATTR name job-name " << name << "-" << i << "\n"
      << "  ATTR mimeMediaType document-format application/pdf\n  FILE " << docs[i].string() << "\n"
      << "  STATUS successful-ok\n}\n";
  WriteFile(path, t.str());
  return path;
}

TEST_F(Service, BackToBackJobsOnOneConnectionEachLandOnce) {
  Start();
  // Small documents, so that each job's end meets the next one's arrival often.
  constexpr int kJobs = 1000;
  std::vector<fs::path> docs;
  std::map<std::string, int> want;
  for (int i = 0; i < kJobs; i++) {
    const std::string data = MakePdf(300 + 7 * (i % 50), 7000 + i);
    docs.push_back(WriteDoc("b2b-" + std::to_string(i) + ".pdf", data));
    want[data] = 1;
  }
  // The bound only ends a hang: a busy machine takes its time over a thousand jobs.
  CommandResult res = Ipptool(kSignUri, WriteIppBatch(dir_.path() / "b2b.test", docs, "b2b").string(), {}, "", 900000);
  ASSERT_EQ(res.exit_code, 0) << res.output.substr(0, 4000) << "\n" << Log().substr(0, 20000);
  const fs::path sign = out() / "sign-myself";
  EXPECT_TRUE(WaitWhileFilesCome([&] { return Contents(sign) == want; }, {sign})) << Mismatch(sign, want);
  EXPECT_FALSE(service_->Exited());
  std::set<int> numbers;
  for (auto& f : FilesIn(sign)) numbers.insert(JobNumber(f));
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kJobs);
  std::map<int, int> once;
  for (int n : numbers) once[n] = 1;
  const std::string log = Log();
  EXPECT_EQ(Starts(log), once);
  EXPECT_EQ(log.find("Unable to open print file"), std::string::npos);
}

// The race depends on timing, so several rounds on one running service.
TEST_F(Service, ParallelIppClientsAndRawSendersEachJobOnce) {
  Start();
  constexpr int kRounds = 6, kClients = 8, kPerClient = 25, kRawPerPort = 5;
  const fs::path sign = out() / "sign-myself", request = out() / "request-signature";
  std::map<int, int> printed;  // job number -> files with that number, both queues, all rounds
  int sign_done = 0, request_done = 0;
  unsigned seed = 1;
  for (int round = 1; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::map<std::string, int> want_sign, want_request;
    std::vector<fs::path> batches;
    for (int c = 0; c < kClients; c++) {
      std::vector<fs::path> docs;
      for (int i = 0; i < kPerClient; i++) {
        const std::string data = MakePdf(2000 + 97 * ((c * kPerClient + i) % 150), seed++);
        docs.push_back(WriteDoc("p" + std::to_string(c) + "-" + std::to_string(i) + ".pdf", data));
        want_sign[data] = 1;
      }
      batches.push_back(WriteIppBatch(dir_.path() / ("client" + std::to_string(c) + ".test"), docs,
                                      "r" + std::to_string(round) + "c" + std::to_string(c)));
    }
    std::vector<std::string> raw_sign, raw_request;
    for (int i = 0; i < kRawPerPort; i++) {
      raw_sign.push_back(MakePdf(3000 + 211 * i, seed++));
      raw_request.push_back(MakePdf(3100 + 211 * i, seed++));
      want_sign[raw_sign.back()] = 1;
      want_request[raw_request.back()] = 1;
    }

    std::vector<std::future<CommandResult>> clients;
    for (auto& b : batches)
      clients.push_back(std::async(std::launch::async, [&, b] { return Ipptool(kSignUri, b.string(), {}, "", 600000); }));
    auto send = [](int port, const std::vector<std::string>& docs) {
      int failed = 0;
      for (auto& d : docs) failed += !SendRaw(port, d);
      return failed;
    };
    auto raw_a = std::async(std::launch::async, send, 9100, std::cref(raw_sign));
    auto raw_b = std::async(std::launch::async, send, 9101, std::cref(raw_request));
    for (auto& c : clients) {
      CommandResult r = c.get();
      EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 2000);
    }
    EXPECT_EQ(raw_a.get() + raw_b.get(), 0);

    EXPECT_TRUE(WaitWhileFilesCome([&] { return Contents(sign) == want_sign && Contents(request) == want_request; },
                                   {sign, request}))
        << Mismatch(sign, want_sign) << "; " << Mismatch(request, want_request);
    ASSERT_FALSE(service_->Exited()) << Log().substr(Log().size() > 20000 ? Log().size() - 20000 : 0);
    // Job numbers go on from the previous round, without gaps or repeats.
    for (auto [folder, done, count] : {std::tuple{sign, &sign_done, want_sign.size()},
                                       std::tuple{request, &request_done, want_request.size()}}) {
      std::set<int> numbers;
      for (auto& f : FilesIn(folder)) {
        numbers.insert(JobNumber(f));
        printed[JobNumber(f)]++;
      }
      std::set<int> expected;
      for (int n = *done + 1; n <= *done + static_cast<int>(count); n++) expected.insert(n);
      EXPECT_EQ(numbers, expected) << folder;
      *done += static_cast<int>(count);
      for (auto& f : FilesIn(folder)) fs::remove(folder / f);
    }
  }
  const std::string log = Log();
  EXPECT_EQ(Starts(log), printed);
  EXPECT_EQ(log.find("Unable to open print file"), std::string::npos);
}

TEST_F(Service, ConcurrentRawJobsEachLandOnceAndStartOnce) {
  Start();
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
  EXPECT_TRUE(WaitWhileFilesCome([&] { return Contents(sign) == want_sign && Contents(request) == want_request; },
                                 {sign, request}))
      << Mismatch(sign, want_sign) << "; " << Mismatch(request, want_request) << "\n" << Log();
  // No job was started twice or lost its document.
  const std::string log = Log();
  EXPECT_EQ(log.find("Unable to open print file"), std::string::npos) << log;
  std::map<int, int> printed;
  for (const fs::path& folder : {sign, request})
    for (auto& f : FilesIn(folder)) printed[JobNumber(f)]++;
  EXPECT_EQ(Starts(log), printed) << log;
}

}  // namespace
