// The queues take PDF only: any other document is refused at submission with
// client-error-document-format-not-supported, nothing is spooled or printed, and the queue goes on.
#include <gtest/gtest.h>

#include <map>

#include "printer/ipp_request.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

// A 2 x 2 red PNG picture.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0\x00\x44\x0c\x10\x0a\x00\x1f"
    "\xee\x03\xfd\x63\x5e\xbb\x5b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);
// The PNG signature and header chunk only: the framework's PNG filter never finishes on it.
const std::string kPngCut = kPng.substr(0, 33);
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
                          std::string(400, '\x11') + "\xff\xd9";
const std::string kPwgRaster = std::string("RaS2PwgRaster\0", 14) + std::string(1782, '\0');
const std::string kUrf = std::string("UNIRAST\0\0\0\0\1", 12) + std::string(32, '\0');
const std::string kText = "Plain text, not a document this printer takes.\n";
const std::string kPostScript = "%!PS-Adobe-3.0\n%%Pages: 1\nshowpage\n";

constexpr const char* kOctetStream = "application/octet-stream";

class DocumentFormats : public Service {
 protected:
  // A PDF printed now lands in the queue folder; it is then removed.
  void PdfStillPrints(const char* format) {
    // Pre-incrementing gives the first call seed 1 and each later call in the same test a new
    // seed, so successive PDFs are built from different seeds.
    const std::string data = MakePdf(4000, ++seed_);
    // ipptool exits with 0 only when every expectation in print-pdf.test passed, so a non-zero
    // code means the PDF submission itself failed.
    CommandResult res = Ipptool(kSignUri, IppFile("print-pdf.test"), {{"format", format}}, WriteDoc("next.pdf", data));
    ASSERT_EQ(res.exit_code, 0) << res.output;
    const fs::path folder = out() / "sign-myself";
    // Polls for up to 10000 until exactly one file ending in .pdf holds the submitted bytes. The
    // size() > 4 guard keeps the substr start in range for short names. On failure the file list
    // and the service log are printed.
    EXPECT_TRUE(WaitFor([&] {
      auto files = FilesIn(folder);
      return files.size() == 1 && files[0].size() > 4 && files[0].substr(files[0].size() - 4) == ".pdf" &&
             ReadTextFile(folder / files[0]) == data;
    }, 10000)) << testing::PrintToString(FilesIn(folder)) << Log();
    // Empties the folder so the next call's check for exactly one file is not thrown off by this
    // one.
    for (auto& f : FilesIn(folder)) fs::remove(folder / f);
  }
  // Shared by every PdfStillPrints call within one test, so each PDF in that test gets its own
  // seed.
  unsigned seed_ = 0;
};

// The format attributes of each queue listed in a response, with their values joined by ",", one
// entry per occurrence.
using Listed = std::map<std::string, std::vector<std::string>>;

// Walks the attributes in response order. A nameless attribute is the group separator, so in_queue
// resets and the next printer-group attribute opens a new Listed. A queue with none of the three
// format attributes still gets an empty entry, which keeps the entry count equal to the number of
// queues. Each occurrence appends its own joined string, so a repeated attribute shows as two
// values.
std::vector<Listed> FormatsListed(ipp_t* response) {
  std::vector<Listed> queues;
  bool in_queue = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    const char* name = ippGetName(a);
    if (!name) {  // the separator before the next queue
      in_queue = false;
      continue;
    }
    // Operation attributes at the head of the response are not in the printer group, so they are
    // skipped without opening a queue entry.
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    if (!in_queue) queues.emplace_back();
    in_queue = true;
    const std::string n = name;
    if (n != "document-format-supported" && n != "document-format-preferred" && n != "document-format-default")
      continue;
    std::string values;
    // For example, the values application/octet-stream and application/pdf become
    // "application/octet-stream,application/pdf".
    for (int i = 0; i < ippGetCount(a); i++) values += (i ? "," : "") + std::string(ippGetString(a, i, nullptr));
    queues.back()[n].push_back(values);
  }
  return queues;
}

TEST_F(DocumentFormats, QueuesPublishOnlyThePdfFormats) {
  Start();
  // Octet-stream is both supported and the default, while PDF alone is preferred. A request for
  // the full description must return all three attributes with exactly these values.
  const Listed all = {{"document-format-supported", {"application/octet-stream,application/pdf"}},
                      {"document-format-preferred", {"application/pdf"}},
                      {"document-format-default", {"application/octet-stream"}}};
  struct Row {
    std::vector<const char*> requested;  // none: the request names no requested-attributes
    Listed listed;
  };
  // The first three rows ask for the whole description and expect all three attributes. The last
  // two ask for one format attribute, alone or beside an unrelated name, and expect only that
  // attribute.
  const Row rows[] = {
      {{}, all},
      {{"all"}, all},
      {{"printer-description"}, all},
      {{"document-format-supported"}, {{"document-format-supported", all.at("document-format-supported")}}},
      {{"printer-name", "document-format-preferred"}, {{"document-format-preferred", all.at("document-format-preferred")}}},
  };
  for (const Row& r : rows) {
    // When a row names nothing, requested-attributes is left out of the request, so the first row
    // checks what the server sends by default.
    const auto fill = [&](ipp_t* request) {
      if (!r.requested.empty())
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(r.requested.size()), nullptr, r.requested.data());
    };
    // This builds the trace label, for example "requested-attributes printer-name
    // document-format-preferred" for the last row, or just "requested-attributes" for the first.
    std::string asked = "requested-attributes";
    for (const char* name : r.requested) asked += std::string(" ") + name;
    for (const std::string& queue : {kSignResource, QueueResource("Request_Signature_(Inkora)")}) {
      SCOPED_TRACE("Get-Printer-Attributes " + queue + " " + asked);
      IppReply reply = SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, queue, fill);
      ASSERT_EQ(reply.status, IPP_STATUS_OK) << cupsLastErrorString();
      EXPECT_EQ(FormatsListed(reply.response.get()), std::vector<Listed>{r.listed});
    }
    SCOPED_TRACE("Get-Printers " + asked);
    IppReply reply = SendIpp(Via::Tcp, IPP_OP_GET_PRINTERS, kSystemResource, fill);
    ASSERT_EQ(reply.status, IPP_STATUS_OK) << cupsLastErrorString();
    // Get-Printers answers for the whole system, so the test expects two queue entries, each equal
    // to the row's Listed.
    EXPECT_EQ(FormatsListed(reply.response.get()), std::vector<Listed>(2, r.listed));
  }
}

// Each row submits one non-PDF document through print-refused.test, which checks the refusal. The
// test then checks that nothing is left and that a PDF still prints afterwards.
TEST_F(DocumentFormats, DocumentsOtherThanPdfAreRefusedAtSubmission) {
  Start();
  struct Row {
    const char* what;
    const char* format;
    const std::string& data;
    // Passed to the test file as its fidelity variable, true or false.
    bool fidelity;
  };
  const Row rows[] = {
      {"JPEG", "image/jpeg", kJpeg, false},
      {"PNG", "image/png", kPng, false},
      {"Apple raster", "image/urf", kUrf, false},
      {"PWG raster", "image/pwg-raster", kPwgRaster, false},
      {"plain text", "text/plain", kText, false},
      {"PostScript", "application/postscript", kPostScript, false},
      {"JPEG bytes as octet-stream", kOctetStream, kJpeg, false},
      {"PNG bytes as octet-stream", kOctetStream, kPng, false},
      {"PWG raster bytes as octet-stream", kOctetStream, kPwgRaster, false},
      {"plain text as octet-stream", kOctetStream, kText, false},
      {"PNG cut after its header, as octet-stream", kOctetStream, kPngCut, false},
      {"PNG cut after its header", "image/png", kPngCut, false},
      // The framework's own check lets such a request through to job creation.
      {"JPEG with ipp-attribute-fidelity", "image/jpeg", kJpeg, true},
      {"PNG bytes as octet-stream with ipp-attribute-fidelity", kOctetStream, kPng, true},
  };
  // Gives each refused document its own file name: refused0, refused1 and so on. After the
  // increment, n also chooses the format of the follow-up PDF.
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::path doc = WriteDoc("refused" + std::to_string(n++), r.data);
    CommandResult res = Ipptool(kSignUri, IppFile("print-refused.test"),
                                {{"format", r.format}, {"fidelity", r.fidelity ? "true" : "false"}}, doc);
    EXPECT_EQ(res.exit_code, 0) << res.output;
    // Left() must be empty both after the refusal and after the following PDF.
    EXPECT_EQ(Left(), std::vector<std::string>());
    // n has already been incremented, so the first row (n == 1) follows with application/pdf and
    // the second with octet-stream, alternating. Both ways of submitting a real PDF must keep
    // working.
    PdfStillPrints(n % 2 ? "application/pdf" : kOctetStream);
    EXPECT_EQ(Left(), std::vector<std::string>());
  }
  // Only the PDFs became jobs that started.
  const std::string log = Log();
  // PdfStillPrints runs once per row and starts one job each time. Any refused document that
  // became a started job would push the count above std::size(rows).
  EXPECT_EQ(Occurrences(log, "Starting print job."), std::size(rows)) << log;
}

// Here the refusal comes at Send-Document, after the job already exists.
// send-document-refused.test checks that outcome, and a PDF must still print afterwards.
TEST_F(DocumentFormats, SendDocumentRefusedEndsItsJob) {
  Start();
  struct Row {
    const char* format;
    const std::string& data;
  };
  // One document typed as PNG, and one octet-stream document carrying plain text.
  for (const Row& r : {Row{"image/png", kPng}, Row{kOctetStream, kText}}) {
    SCOPED_TRACE(r.format);
    CommandResult res = Ipptool(kSignUri, IppFile("send-document-refused.test"), {{"format", r.format}},
                                WriteDoc("refused", r.data));
    EXPECT_EQ(res.exit_code, 0) << res.output;
    EXPECT_EQ(Left(), std::vector<std::string>());
    PdfStillPrints("application/pdf");
  }
}

// Every check lives in validate-job.test; exit code 0 means ipptool found all of its expectations
// met.
TEST_F(DocumentFormats, ValidateJobRefusesJpegAndTakesPdf) {
  Start();
  CommandResult res = Ipptool(kSignUri, IppFile("validate-job.test"));
  EXPECT_EQ(res.exit_code, 0) << res.output;
}

}  // namespace
