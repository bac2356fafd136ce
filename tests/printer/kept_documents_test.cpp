// Nothing printed is ever half, lost or another user's to take: raw data that does not end as a
// PDF, jobs of a killed run, folders under any umask, a base folder that others may write to, and
// queues made over the local socket with a device of their own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "printer/ipp_request.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

fs::perms Mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

const std::string kUel = "\x1b%-12345X";
constexpr const char* kRefused = "[Printer Sign Myself (Inkora)] Socket print data refused: ";

// The spooled document (not a note or a job record) in a spool folder, or "" when there is none.
fs::path SpooledDocument(const fs::path& spool) {
  for (auto& name : FilesIn(spool)) {
    const std::string ext = fs::path(name).extension().string();
    if (ext != ".ipp" && ext != ".accepted") return spool / name;
  }
  return {};
}

// Raw data is stored only once it has ended as a PDF ends; an idle sender has not ended it.
TEST_F(Service, RawSocketStoresOnlyDataThatEndsAsAPdf) {
  Start();
  const std::string pdf = MakePdf(60000, 5);
  const std::string half = pdf.substr(0, pdf.size() / 2);
  const std::string pjl_start = kUel + "@PJL JOB NAME=\"Contract\"\r\n@PJL ENTER LANGUAGE=PDF\r\n";
  const std::string pjl_end = kUel + "@PJL EOJ NAME=\"Contract\"\r\n" + kUel;

  // Half a PDF, then silence, on a connection of its own: refused once the idle limit is over.
  const int idle = ConnectTo(9100);
  ASSERT_GE(idle, 0);
  ASSERT_EQ(send(idle, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  // Its spool file stays while it waits.
  ASSERT_TRUE(WaitFor([&] { return Left().size() == 1; }, 10000)) << Log();
  const std::vector<std::string> idle_spooled = Left();

  struct Row {
    const char* what;
    std::string data;
    std::optional<std::string> stored;  // none: refused
  };
  const Row rows[] = {
      {"PDF, then a PJL block", pdf + pjl_end, pdf},
      {"PJL preamble, PDF, PJL block", pjl_start + pdf + pjl_end, pdf},
      {"PDF, then whitespace", pdf + "\r\n \n\t", pdf + "\r\n \n\t"},
      {"PDF with bytes after its end mark, within what readers look at", pdf + std::string(1000, 'x'),
       pdf + std::string(1000, 'x')},
      {"half a PDF, then an orderly close", half, std::nullopt},
      {"half a PDF, then a PJL block", half + pjl_end, std::nullopt},
      {"PDF with more bytes after its end mark than readers look at", pdf + std::string(2000, 'x'), std::nullopt},
      {"the PDF start alone", "%PDF-1.7\n", std::nullopt},
  };
  const fs::path folder = out() / "sign-myself";
  size_t jobs = 0, refused = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(RawPrint(9100, r.data));
    if (r.stored) {
      jobs++;
      EXPECT_TRUE(WaitPrinted(folder, "Untitled_" + std::to_string(jobs) + "_", *r.stored)) << Log();
      for (auto& f : FilesIn(folder)) fs::remove(folder / f);
    } else {
      refused++;
      const std::string line = std::string(kRefused) + "it does not end as a PDF document";
      EXPECT_TRUE(WaitFor([&] { return Occurrences(Log(), line) == refused; }, 5000)) << Log();
      EXPECT_NE(Log().find("among its last 1024 bytes), " + std::to_string(r.data.size()) + " bytes."),
                std::string::npos)
          << Log();
    }
    EXPECT_EQ(Left(), idle_spooled);
  }

  // The idle connection: the service gives up on it after 60 s of nothing, with the reason.
  const std::string idle_line = std::string(kRefused) + "no data came for 60 seconds, " +
                                std::to_string(half.size()) + " bytes.";
  EXPECT_TRUE(WaitLog(idle_line, 90000)) << Log();
  close(idle);
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>());
  EXPECT_EQ(Left(), std::vector<std::string>());
  EXPECT_EQ(Occurrences(Log(), "Starting print job."), jobs) << Log();
}

// A job answered successful-ok, then the service killed before it printed (its queue folder held
// unusable, so the job waits): the next start prints it, or lists it as aborted with a log line
// naming it when its document is gone or not whole.
TEST_F(Service, JobAcceptedByAKilledRunIsPrintedOrListedAborted) {
  enum class Change { none, removed, cut };
  struct Row {
    const char* what;
    bool raw;
    Change change;
    const char* why;  // in the log line of an aborted job
  };
  const Row rows[] = {
      {"IPP job, document whole", false, Change::none, nullptr},
      {"raw socket job, document whole", true, Change::none, nullptr},
      {"IPP job, document gone", false, Change::removed, "its document is gone"},
      {"IPP job, document cut short", false, Change::cut, "its document is not whole ("},
  };
  const fs::path folder = out() / "sign-myself";
  unsigned seed = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(out());
    fs::remove(dir_.path() / "service.log");
    Start();
    // A file in the queue folder's place: the job waits, retrying.
    fs::remove_all(folder);
    WriteFile(folder, "not a folder");
    const std::string data = MakePdf(20000, seed++);
    const std::string name = r.raw ? "Untitled" : "Contract";
    if (r.raw)
      ASSERT_TRUE(RawPrint(9100, data));
    else
      ASSERT_TRUE(IppPrint(kSignUri, name, WriteDoc("d.pdf", data), nullptr));
    ASSERT_TRUE(WaitLog("Unable to open device")) << Log();
    const fs::path spool = SpoolFolder();
    service_->Signal(SIGKILL);
    ASSERT_TRUE(service_->WaitExit(10000).has_value());
    service_.reset();

    const fs::path document = SpooledDocument(spool);
    ASSERT_FALSE(document.empty()) << "nothing spooled";
    if (r.change == Change::removed) fs::remove(document);
    if (r.change == Change::cut) fs::resize_file(document, data.size() / 2);
    fs::remove(folder);
    fs::remove(dir_.path() / "service.log");
    Start();
    EXPECT_FALSE(fs::exists(spool));
    if (r.change == Change::none) {
      EXPECT_TRUE(WaitPrinted(folder, name + "_1_", data)) << Log();
      EXPECT_TRUE(WaitFor([&] { return JobState(kSignResource, 1) == IPP_JSTATE_COMPLETED; }, 10000)) << Log();
      EXPECT_NE(Log().find("which an earlier run had accepted and not printed."), std::string::npos) << Log();
      fs::remove(folder / *PrintedFile(folder, name + "_1_"));
    } else {
      EXPECT_TRUE(WaitFor([&] { return JobState(kSignResource, 1) == IPP_JSTATE_ABORTED; }, 10000)) << Log();
      EXPECT_TRUE(WaitLog("Job \"" + name + "\" of \"")) << Log();
      EXPECT_TRUE(WaitLog("which an earlier run had accepted, is aborted: " + std::string(r.why))) << Log();
      EXPECT_EQ(FilesIn(folder), std::vector<std::string>());
    }
    EXPECT_EQ(Left(), std::vector<std::string>());
    service_->Stop();
  }
}

// A job canceled while it waited, before the kill, is not brought back: only the one that was
// still waiting prints at the next start.
TEST_F(Service, JobCanceledBeforeTheKillIsNotBroughtBack) {
  Start();
  const fs::path folder = out() / "sign-myself";
  fs::remove_all(folder);
  WriteFile(folder, "not a folder");
  const std::string first = MakePdf(5000, 21), second = MakePdf(6000, 22);
  ASSERT_TRUE(IppPrint(kSignUri, "Waiting", WriteDoc("a.pdf", first), nullptr));
  ASSERT_TRUE(WaitLog("Unable to open device")) << Log();
  ASSERT_TRUE(IppPrint(kSignUri, "Canceled", WriteDoc("b.pdf", second), nullptr));
  ASSERT_EQ(JobState(kSignResource, 2), IPP_JSTATE_PENDING);
  ASSERT_EQ(SendIpp(Via::Tcp, IPP_OP_CANCEL_JOB, kSignResource,
                    [](ipp_t* r) { ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", 2); })
                .status,
            IPP_STATUS_OK);
  service_->Signal(SIGKILL);
  ASSERT_TRUE(service_->WaitExit(10000).has_value());
  service_.reset();
  fs::remove(folder);
  fs::remove(dir_.path() / "service.log");
  Start();
  EXPECT_TRUE(WaitPrinted(folder, "Waiting_1_", first)) << Log();
  EXPECT_TRUE(WaitFor([&] { return JobState(kSignResource, 1) == IPP_JSTATE_COMPLETED; }, 10000)) << Log();
  EXPECT_EQ(JobState(kSignResource, 2), 0) << Log();
  EXPECT_EQ(Log().find("Canceled"), std::string::npos) << Log();
  EXPECT_EQ(FilesIn(folder).size(), 1u);
}

// Every folder the service makes is 0700, whatever the umask: the state file's folders, the base
// folder, the queue folders and the spool folder.
TEST_F(Service, FoldersAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(out());
    fs::remove_all(home());
    fs::remove(dir_.path() / "service.log");
    const mode_t before = umask(mask);
    Start();
    umask(before);
    for (const fs::path& made : {home() / "Library", home() / "Library/Application Support", out(),
                                 out() / "sign-myself", out() / "request-signature", SpoolFolder()})
      EXPECT_EQ(Mode(made), fs::perms::owner_all) << made;
    const std::string data = MakePdf(3000, 7);
    ASSERT_TRUE(RawPrint(9100, data));
    EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Untitled_1_", data)) << Log();
    service_->Stop();
  }
}

// The base folder replaced, while the service runs, by a folder that others may write to: no queue
// or spool folder is made there and nothing is printed into it; the job waits, with a log line
// that says why, until the base folder is the user's alone again.
TEST_F(Service, BaseFolderOthersMayWriteToGetsNothing) {
  struct Row {
    const char* what;
    bool spool_in_base;
  };
  const Row rows[] = {{"spool folder in the runtime folder", false}, {"spool folder in the base folder", true}};
  const fs::path moved = dir_.path() / "out-moved";
  unsigned seed = 11;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(out());
    fs::remove_all(moved);
    fs::remove(dir_.path() / "service.log");
    Env env;
    if (r.spool_in_base) env["XDG_RUNTIME_DIR"] = std::nullopt;
    Start(env);
    fs::rename(out(), moved);
    fs::create_directories(out());
    ASSERT_EQ(chmod(out().c_str(), 0777), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(out().c_str(), 65534, 65534), 0);
    }

    const std::string data = MakePdf(4000, seed++);
    const bool answered = IppPrint(kSignUri, "Contract", WriteDoc("d.pdf", data), nullptr);
    if (r.spool_in_base) {
      EXPECT_FALSE(answered);
      EXPECT_TRUE(WaitLog("Unable to use the spool folder")) << Log();
    } else {
      EXPECT_TRUE(answered);
      // The framework writes the device message with its apostrophes escaped.
      EXPECT_TRUE(WaitLog("[Device] Unable to use the output folder \\'" + out().string() +
                          "\\': it must be this user\\'s and writable by nobody else."))
          << Log();
    }
    EXPECT_EQ(FilesIn(out()), std::vector<std::string>());

    fs::remove_all(out());
    fs::rename(moved, out());
    if (!r.spool_in_base) {
      EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Contract_1_", data, 20000)) << Log();
    }
    service_->Stop();
  }
}

// A queue made with Create-Printer writes PDF files into a queue folder only: any other device
// URI, another scheme or another extension, is refused with a client error.
TEST_F(Service, CreatedQueueWritesOnlyPdfFilesIntoAQueueFolder) {
  Start();
  const fs::path folder = out() / "sign-myself";
  auto new_queue = [](const std::string& name, const std::string& uri) {
    return [=](ipp_t* r) {
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr, "print");
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr,
                   "pwg_common-300dpi-600dpi-srgb_8");
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr, uri.c_str());
      ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
    };
  };
  struct Row {
    const char* name;
    std::string uri;
    bool made;
  };
  const Row rows[] = {
      {"ToSocket", "socket://127.0.0.1:9101", false},
      {"ToIpp", "ipp://localhost:8632/ipp/print/Request_Signature_(Inkora)", false},
      {"ToShellScripts", "file://" + folder.string() + "?ext=sh", false},
      {"IntoQueueFolder", "file://" + folder.string() + "?ext=pdf", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const IppReply reply = SendIpp(Via::LocalSocket, IPP_OP_CREATE_PRINTER, kSystemResource, new_queue(r.name, r.uri));
    if (!r.made) {
      EXPECT_EQ(reply.status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
      const char* message = reply.response ? ippGetString(ippFindAttribute(reply.response.get(), "status-message",
                                                                           IPP_TAG_TEXT),
                                                          0, nullptr)
                                           : nullptr;
      EXPECT_NE(std::string(message ? message : "").find("a queue writes PDF files directly inside a queue folder"),
                std::string::npos);
      EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource(r.name)).status,
                IPP_STATUS_ERROR_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(reply.status, IPP_STATUS_OK);
    const std::string data = MakePdf(3000, 3);
    ASSERT_TRUE(IppPrint("ipp://localhost:8632/ipp/print/" + std::string(r.name), "Made", WriteDoc("d.pdf", data),
                         nullptr));
    EXPECT_TRUE(WaitPrinted(folder, "Made_1_", data)) << Log();
  }
  // Nothing reached the other queue's raw port.
  EXPECT_EQ(FilesIn(out() / "request-signature"), std::vector<std::string>());
  EXPECT_EQ(FilesIn(folder).size(), 1u);
}

// A queue of an earlier run that sends elsewhere (made before Create-Printer refused its device
// URI) is deleted at start; one into a queue folder is kept.
TEST_F(Service, EarlierQueueWritingElsewhereIsDeletedAtStart) {
  auto queue = [](int id, const std::string& name, const std::string& uri) {
    return "<Printer did=\"MFG:Inkora;MDL:Tavrin;\" driver=\"pwg_common-300dpi-600dpi-srgb_8\" id=\"" +
           std::to_string(id) + "\" name=\"" + name + "\" uri=\"" + uri + "\">\n</Printer>\n";
  };
  fs::create_directories(StateFile().parent_path());
  WriteFile(StateFile(), "NextPrinterID 5\n" + queue(3, "Old Socket", "socket://127.0.0.1:9") +
                             queue(4, "Old Folder", "file://" + (out() / "sign-myself").string() + "?ext=pdf"));
  fs::create_directories(out() / "sign-myself");
  Start();
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource("Old_Socket")).status,
            IPP_STATUS_ERROR_NOT_FOUND);
  EXPECT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource("Old_Folder")).status, IPP_STATUS_OK);
  EXPECT_NE(Log().find("Deleted printer \'Old Socket\' of an earlier run: its device URI \'socket://127.0.0.1:9\'"),
            std::string::npos)
      << Log();
}

}  // namespace
