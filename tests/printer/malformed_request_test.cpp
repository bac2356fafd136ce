// Requests that once killed the service: job templates and queue settings in a form the framework
// reads without a look, and document formats in capitals. Each is answered, nothing of a refused
// one is kept, and the next PDF prints byte-identical.
#include <gtest/gtest.h>

#include <functional>

#include "printer/ipp_wire.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

// Every request this file expects to be refused must get this status, whether it came over TCP or
// over the local socket.
constexpr int kRefused = IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES;

using Fill = std::function<void(IppWire&)>;

// Print-Job of DOCUMENT with the operation attributes, then the job group that `job` fills.
std::string PrintJob(const std::string& name, const std::string& document, const Fill& job,
                     const std::string& format = "application/pdf", const Fill& operation = {}) {
  // The operation attributes are all written before the job group, so a row can put a good value
  // in the operation group and a bad one in the job group; the document bytes follow the encoded
  // attributes in the same POST body.
  IppWire w(IPP_OP_PRINT_JOB);
  w.operation_group("printer-uri", QueueUri(kSignResource));
  w.string(IPP_TAG_NAME, "job-name", name);
  w.string(IPP_TAG_MIMETYPE, "document-format", format);
  // An empty Fill converts to false, so no extra operation attributes are written.
  if (operation) operation(w);
  w.group(IPP_TAG_JOB);
  // The job group is opened even when `job` is empty, so PdfStillPrints sends an empty job group
  // rather than none.
  if (job) job(w);
  return HttpPost(kSignResource, w.end() + document);
}

// Captures `members` by value, because the returned Fill runs after the caller's temporary lambda
// is gone.
Fill MediaCol(const Fill& members) {
  return [=](IppWire& w) {
    w.begin_collection("media-col");
    members(w);
    w.end_collection();
  };
}

// Dimensions are in hundredths of a millimetre, as IPP uses them, so 21000 by 29700 is A4.
Fill MediaSize(int x, int y) {
  return [=](IppWire& w) {
    // The member name travels in member(), so the collection value itself is begun with an empty
    // name, as IPP collection encoding requires.
    w.member("media-size").begin_collection("");
    w.member("x-dimension").integer(IPP_TAG_INTEGER, "", x);
    w.member("y-dimension").integer(IPP_TAG_INTEGER, "", y);
    w.end_collection();
  };
}

// seed_ is shared by PdfStillPrints and DocumentFormatsInCapitalsPrint, so every PDF sent in one
// test differs from the ones before it.
class MalformedRequests : public Service {
 protected:
  // A PDF printed now lands whole; it is then removed.
  void PdfStillPrints() {
    // A new seed for each check means a file left over from an earlier check cannot match `data`.
    const std::string data = MakePdf(3000, ++seed_);
    const std::string name = "Check" + std::to_string(seed_);
    // No job templates at all: only the operation attributes and an empty job group.
    const WireReply r = Exchange(Via::Tcp, PrintJob(name, data, {}));
    ASSERT_EQ(r.ipp_status, IPP_STATUS_OK) << Log();
    const fs::path folder = out() / "sign-myself";
    // The printed file starts with the job name, then the job id from the reply, then an
    // underscore, e.g. "Check1_3_" for the third job.
    EXPECT_TRUE(WaitPrinted(folder, name + "_" + std::to_string(JobIdOf(r)) + "_", data)) << Log();
    // Emptying the folder keeps the next WaitPrinted from seeing this check's file.
    for (auto& f : FilesIn(folder)) fs::remove(folder / f);
  }
  unsigned seed_ = 0;
};

TEST_F(MalformedRequests, JobTemplatesTheFrameworkCannotReadAreRefused) {
  Start();
  const std::string pdf = SmallPdf("malformed");
  struct Row {
    const char* what;
    std::string request;
    const char* refused;  // the attribute named in the unsupported group
  };
  const Row rows[] = {
      {"media-col media-size as a keyword",
       PrintJob("Bad", pdf, MediaCol([](IppWire& w) {
                  // A keyword where media-size must be a collection.
                  w.member("media-size").string(IPP_TAG_KEYWORD, "", "iso_a4_210x297mm");
                })),
       "media-col"},
      {"media-col media-size as no-value",
       PrintJob("Bad", pdf, MediaCol([](IppWire& w) { w.member("media-size").value(IPP_TAG_NOVALUE, "", ""); })),
       "media-col"},
      {"media-col media-size with value tag 0xff",
       PrintJob("Bad", pdf, MediaCol([](IppWire& w) { w.member("media-size").value(0xff, "", "xyz"); })),
       "media-col"},
      {"media-col media-size-name with value tag 0xff",
       PrintJob("Bad", pdf, MediaCol([](IppWire& w) { w.member("media-size-name").value(0xff, "", "xyz"); })),
       "media-col"},
      {"media-col media-source as an integer",
       PrintJob("Bad", pdf,
                MediaCol([](IppWire& w) { w.member("media-source").integer(IPP_TAG_INTEGER, "", 5); })),
       "media-col"},
      {"media-col media-type as an integer",
       PrintJob("Bad", pdf, MediaCol([](IppWire& w) { w.member("media-type").integer(IPP_TAG_INTEGER, "", 5); })),
       "media-col"},
      {"media-col media-size without y-dimension",
       PrintJob("Bad", pdf, MediaCol([](IppWire& w) {
                  // The collection is closed with x-dimension alone.
                  w.member("media-size").begin_collection("");
                  w.member("x-dimension").integer(IPP_TAG_INTEGER, "", 21000);
                  w.end_collection();
                })),
       "media-col"},
      {"media-col media-size of zero width",
       PrintJob("Bad", pdf, MediaCol(MediaSize(0, 29700))), "media-col"},
      {"media-col media-size given twice, a keyword second",
       PrintJob("Bad", pdf, MediaCol([](IppWire& w) {
                  // A well-formed media-size comes first, so the service must still refuse the
                  // whole media-col when a second, keyword media-size follows it.
                  MediaSize(21000, 29700)(w);
                  w.member("media-size").string(IPP_TAG_KEYWORD, "", "iso_a4_210x297mm");
                })),
       "media-col"},
      {"media-col as a keyword", PrintJob("Bad", pdf, [](IppWire& w) {
         // The attribute itself is a keyword instead of a collection.
         w.string(IPP_TAG_KEYWORD, "media-col", "iso_a4_210x297mm");
       }),
       "media-col"},
      {"media-col with two values",
       PrintJob("Bad", pdf, [](IppWire& w) {
         MediaCol(MediaSize(21000, 29700))(w);
         // A value with an empty name, written after a finished media-col, adds a second value to
         // media-col.
         w.begin_collection("").member("media-size-name").string(IPP_TAG_KEYWORD, "", "iso_a4_210x297mm");
         w.end_collection();
       }),
       "media-col"},
      {"MEDIA-COL in capitals, media-size a keyword",
       PrintJob("Bad", pdf, [](IppWire& w) {
         // The refused name is reported as it was sent, in capitals.
         w.begin_collection("MEDIA-COL").member("media-size").string(IPP_TAG_KEYWORD, "", "x").end_collection();
       }),
       "MEDIA-COL"},
      {"a good media-col in the operation group, a bad one in the job group",
       PrintJob("Bad", pdf,
                MediaCol([](IppWire& w) { w.member("media-size").string(IPP_TAG_KEYWORD, "", "x"); }),
                "application/pdf", MediaCol(MediaSize(21000, 29700))),
       "media-col"},
      {"orientation-requested out of range, after a good one",
       PrintJob("Bad", pdf, [](IppWire& w) { w.integer(IPP_TAG_ENUM, "orientation-requested", 99); },
                "application/pdf", [](IppWire& w) { w.integer(IPP_TAG_ENUM, "orientation-requested", 3); }),
       "orientation-requested"},
      {"print-content-optimize as an integer",
       PrintJob("Bad", pdf, [](IppWire& w) { w.integer(IPP_TAG_INTEGER, "print-content-optimize", 1); }),
       "print-content-optimize"},
      {"page-ranges as an integer",
       PrintJob("Bad", pdf, [](IppWire& w) { w.integer(IPP_TAG_INTEGER, "page-ranges", 1); }), "page-ranges"},
      {"printer-resolution of zero dots",
       PrintJob("Bad", pdf, [](IppWire& w) { w.resolution("printer-resolution", 0, 0, IPP_RES_PER_INCH); }),
       "printer-resolution"},
      {"copies as a keyword",
       PrintJob("Bad", pdf, [](IppWire& w) { w.string(IPP_TAG_KEYWORD, "copies", "two"); }), "copies"},
      {"ipp-attribute-fidelity with two values",
       PrintJob("Bad", pdf, {}, "application/pdf",
                [](IppWire& w) { w.boolean("ipp-attribute-fidelity", true).boolean("", true); }),
       "ipp-attribute-fidelity"},
  };
  // Each row runs against the same running service, so a crash in any earlier row would fail every
  // later one.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const WireReply reply = Exchange(Via::Tcp, r.request);
    EXPECT_EQ(reply.ipp_status, kRefused);
    // Only the top-level attribute is named, never the member inside it that was wrong.
    EXPECT_EQ(UnsupportedNames(reply), std::vector<std::string>{r.refused});
    // A refused request must leave nothing in the spool folder.
    EXPECT_EQ(Left(), std::vector<std::string>());
    // Each refused row is followed by one good PDF, so the 19 rows should give exactly 19
    // "Starting print job." lines; a refused request that started a job would make the count
    // higher.
    PdfStillPrints();
  }
  // None of them became a job.
  EXPECT_EQ(Occurrences(Log(), "Starting print job."), std::size(rows)) << Log();
}

// What clients send is still taken.
TEST_F(MalformedRequests, WellFormedJobTemplatesPrint) {
  Start();
  const std::string data = MakePdf(2500, 77);
  // Every job template here is a well-formed value a client may send; all of them together must
  // still print byte-identical.
  const WireReply r = Exchange(Via::Tcp, PrintJob("Good", data, [](IppWire& w) {
    MediaCol([](IppWire& m) {
      MediaSize(21000, 29700)(m);
      m.member("media-source").string(IPP_TAG_KEYWORD, "", "main");
      m.member("media-type").string(IPP_TAG_KEYWORD, "", "stationery");
      // All four margins are 423.
      for (const char* margin : {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"})
        m.member(margin).integer(IPP_TAG_INTEGER, "", 423);
    })(w);
    w.integer(IPP_TAG_INTEGER, "copies", 1).integer(IPP_TAG_ENUM, "orientation-requested", IPP_ORIENT_PORTRAIT);
    w.string(IPP_TAG_KEYWORD, "print-color-mode", "color").string(IPP_TAG_KEYWORD, "sides", "one-sided");
    w.integer(IPP_TAG_ENUM, "print-quality", IPP_QUALITY_NORMAL);
    // 300 by 300 dots per inch, unlike the zero-dot resolution refused above.
    w.resolution("printer-resolution", 300, 300, IPP_RES_PER_INCH);
  }));
  EXPECT_EQ(r.ipp_status, IPP_STATUS_OK) << Log();
  EXPECT_TRUE(WaitPrinted(out() / "sign-myself", "Good_" + std::to_string(JobIdOf(r)) + "_", data)) << Log();
}

// The framework checks none of a Send-Document's job templates.
TEST_F(MalformedRequests, SendDocumentJobTemplatesAreCheckedToo) {
  // Templates arrive on Send-Document instead of Print-Job, so the service has to check them on
  // this path too.
  Start();
  struct Row {
    const char* what;
    Fill job;
  };
  const Row rows[] = {
      {"media-size-name the media table does not know",
       MediaCol([](IppWire& w) { w.member("media-size-name").string(IPP_TAG_KEYWORD, "", "no_such_size"); })},
      {"media-col media-size as a keyword",
       MediaCol([](IppWire& w) { w.member("media-size").string(IPP_TAG_KEYWORD, "", "iso_a4_210x297mm"); })},
      {"orientation-requested out of range", [](IppWire& w) { w.integer(IPP_TAG_ENUM, "orientation-requested", 99); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Create-Job carries no document; the job waits for the Send-Document below.
    IppWire create(IPP_OP_CREATE_JOB);
    create.operation_group("printer-uri", QueueUri(kSignResource)).string(IPP_TAG_NAME, "job-name", "Later");
    const WireReply made = Exchange(Via::Tcp, HttpPost(kSignResource, create.end()));
    ASSERT_EQ(made.ipp_status, IPP_STATUS_OK);
    IppWire send(IPP_OP_SEND_DOCUMENT);
    send.operation_group("printer-uri", QueueUri(kSignResource));
    send.integer(IPP_TAG_INTEGER, "job-id", JobIdOf(made));
    send.string(IPP_TAG_MIMETYPE, "document-format", "application/pdf").boolean("last-document", true);
    send.group(IPP_TAG_JOB);
    // The bad templates go into the Send-Document's job group, after last-document is set.
    r.job(send);
    const WireReply sent = Exchange(Via::Tcp, HttpPost(kSignResource, send.end() + SmallPdf("later")));
    EXPECT_EQ(sent.ipp_status, kRefused);
    // The count stays 0 in every row because PdfStillPrints has not run yet in this test.
    EXPECT_EQ(Occurrences(Log(), "Starting print job."), 0u) << Log();
    // Each created job is canceled, so none waits into the next row or into the final PDF check.
    IppReply canceled = SendIpp(Via::Tcp, IPP_OP_CANCEL_JOB, kSignResource, [&](ipp_t* q) {
      ippAddInteger(q, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", JobIdOf(made));
    });
    EXPECT_EQ(canceled.status, IPP_STATUS_OK);
  }
  PdfStillPrints();
}

// Create-Printer and Set-Printer-Attributes on the local socket: the framework goes on reading a
// queue setting that it has just found in the wrong form.
TEST_F(MalformedRequests, QueueSettingsTheFrameworkCannotReadAreRefused) {
  Start();
  // Builds a Set-Printer-Attributes request for the sign queue whose printer group `printer_group`
  // fills.
  const auto set = [](const Fill& printer_group) {
    IppWire w(IPP_OP_SET_PRINTER_ATTRIBUTES);
    w.operation_group("printer-uri", QueueUri(kSignResource)).group(IPP_TAG_PRINTER);
    printer_group(w);
    return HttpPost(kSignResource, w.end());
  };
  const auto ready_media = [](int count) {
    return [=](IppWire& w) {
      for (int i = 0; i < count; i++) {
        // Only the first value carries the name; the later ones have empty names, so `count`
        // values all belong to one media-col-ready attribute.
        w.begin_collection(i ? "" : "media-col-ready").member("media-size-name");
        w.string(IPP_TAG_KEYWORD, "", "iso_a4_210x297mm").end_collection();
      }
    };
  };
  struct Row {
    const char* what;
    std::string request;
    const char* refused;
  };
  const Row rows[] = {
      {"printer-geo-location as an integer",
       set([](IppWire& w) { w.integer(IPP_TAG_INTEGER, "printer-geo-location", 7); }), "printer-geo-location"},
      {"media-col-default media-size as a keyword", set([](IppWire& w) {
         w.begin_collection("media-col-default").member("media-size").string(IPP_TAG_KEYWORD, "", "x");
         w.end_collection();
       }),
       "media-col-default"},
      {"40 media-col-ready values", set(ready_media(40)), "media-col-ready"},
      {"40 media-ready values", set([](IppWire& w) {
         w.string(IPP_TAG_KEYWORD, "media-ready", "iso_a4_210x297mm");
         // Starts at 1 because the first value is written above, giving 40 values in all.
         for (int i = 1; i < 40; i++) w.string(IPP_TAG_KEYWORD, "", "iso_a4_210x297mm");
       }),
       "media-ready"},
      {"orientation-requested-default out of range",
       set([](IppWire& w) { w.integer(IPP_TAG_ENUM, "orientation-requested-default", 1000); }),
       "orientation-requested-default"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Queue settings are sent over the local socket, where Create-Printer and
    // Set-Printer-Attributes are taken.
    const WireReply reply = Exchange(Via::LocalSocket, r.request);
    EXPECT_EQ(reply.ipp_status, kRefused);
    EXPECT_EQ(UnsupportedNames(reply), std::vector<std::string>{r.refused});
  }
  // A well-formed setting is still taken.
  EXPECT_EQ(Exchange(Via::LocalSocket, set(ready_media(2))).ipp_status, IPP_STATUS_OK) << Log();
  // Shows the service still prints after the refused settings and after the accepted two-value
  // media-col-ready.
  PdfStillPrints();
}

// The format is spelt in lower case before the framework looks at it; the old string is not read
// once it is replaced (a sanitizer build showed it).
TEST_F(MalformedRequests, DocumentFormatsInCapitalsPrint) {
  Start();
  // Each spelling must be accepted and its document printed unchanged, the octet-stream one as
  // well.
  for (const char* format : {"APPLICATION/PDF", "Application/Pdf", "APPLICATION/OCTET-STREAM"}) {
    SCOPED_TRACE(format);
    // Uses the fixture's seed, so the PdfStillPrints call at the end gets the next seed and a
    // different PDF.
    const std::string data = MakePdf(2000, ++seed_);
    const WireReply r = Exchange(Via::Tcp, PrintJob("Caps", data, {}, format));
    ASSERT_EQ(r.ipp_status, IPP_STATUS_OK) << Log();
    const fs::path folder = out() / "sign-myself";
    EXPECT_TRUE(WaitPrinted(folder, "Caps_" + std::to_string(JobIdOf(r)) + "_", data)) << Log();
    // The folder is emptied after each format so the next WaitPrinted finds only its own file.
    for (auto& f : FilesIn(folder)) fs::remove(folder / f);
  }
  PdfStillPrints();
}

}  // namespace
