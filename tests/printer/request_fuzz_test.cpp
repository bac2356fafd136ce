// A seeded, bounded mutation fuzzer against the real service: the printing operations over TCP
// and the queue administration on the local socket, with job templates and queue settings of any
// value tag, count and nesting, bit flips, wrong lengths, truncations and chunked framing. After
// every batch the service must be alive and print a PDF byte-identical.
//
// The same seed gives the same cases: INKORA_FUZZ_SEED and INKORA_FUZZ_CASES reproduce or extend
// a run. Left out on purpose, as they are met elsewhere: uploads that end before their declared
// length (cut-off uploads), and anything run concurrently (Delete-Printer racing jobs); queue
// administration keeps its operation code and the queue it names, so that no batch deletes,
// pauses or shuts down the queues it then checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "printer/ipp_wire.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

constexpr const char* kDriver = "pwg_common-300dpi-600dpi-srgb_8";
constexpr int kAnswerWaitMs = 1000;

// Parses the variable with base 0, so "0x1f" gives 31 and a leading zero means octal; an unset or
// empty variable gives the fallback, while text that is not a number gives 0.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

// Every random choice in the test comes from this one generator, so a seed fixes the whole run;
// adding, removing or reordering any draw changes every later case for the same seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  // Returns 0 for n of 0 without drawing, so an empty range does not move the sequence.
  size_t Below(size_t n) { return n ? static_cast<size_t>(g_() % n) : 0; }
  // Below(100) yields 0 to 99, so Chance(8) is true for 8 of the 100 values; Chance(0) is never
  // true and Chance(100) always.
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  // Both ends are included: Int(1, 4) is 1 + Below(4), so 1 to 4.
  int Int(int lo, int hi) { return lo + static_cast<int>(Below(static_cast<size_t>(hi - lo + 1))); }
  template <typename T, size_t N>
  const T& Pick(const T (&a)[N]) {
    return a[Below(N)];
  }
  // Each byte is the low 8 bits of its own 64-bit draw, so n bytes take n draws.
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g_());
    return s;
  }
  uint64_t Next() { return g_(); }

 private:
  std::mt19937_64 g_;
};

// Names the framework reads, and a few it does not.
const char* const kJobNames[] = {
    "copies", "finishings", "finishings-col", "media", "media-col", "orientation-requested", "output-bin",
    "page-ranges", "print-color-mode", "print-content-optimize", "print-darkness", "print-quality",
    "print-scaling", "print-speed", "printer-resolution", "sides", "job-hold-until", "job-hold-until-time",
    "job-impressions", "job-name", "job-priority", "job-sheets", "multiple-document-handling",
    "ipp-attribute-fidelity", "document-format", "document-name", "client-info", "compression",
    "job-account-id", "overrides", "x-vendor-thing", "MEDIA-COL", "Copies"};
// Member names for collections; AddMembers takes 80% of its members from here and the rest from
// the job names.
const char* const kMediaColMembers[] = {
    "media-size", "media-size-name", "media-bottom-margin", "media-left-margin", "media-right-margin",
    "media-top-margin", "media-left-offset", "media-top-offset", "media-source", "media-type", "media-tracking",
    "media-color", "x-dimension", "y-dimension", "media-key"};
// Attribute names for the queue settings sent with Create-Printer and Set-Printer-Attributes.
const char* const kPrinterNames[] = {
    "media-col-default", "media-col-ready", "media-default", "media-ready", "orientation-requested-default",
    "print-color-mode-default", "print-content-optimize-default", "print-darkness-default",
    "print-quality-default", "print-scaling-default", "print-speed-default", "printer-contact-col",
    "printer-darkness-configured", "printer-geo-location", "printer-location", "printer-organization",
    "printer-organizational-unit", "printer-resolution-default", "printer-wifi-ssid", "printer-wifi-password",
    "label-mode-configured", "label-tear-off-configured", "identify-actions-default", "printer-name"};
// Keyword and text values, some of them names no printer offers; also used as a wrong driver name
// and as the text of language-tagged values.
const char* const kKeywords[] = {"iso_a4_210x297mm", "na_letter_8.5x11in", "auto", "color", "monochrome",
                                 "one-sided", "two-sided-long-edge", "no_such_size", "main", "stationery",
                                 "mark", "none", "fit", "", "indefinite", "punch"};
// Value tags for AddValues, the last four given as raw byte values beside the named ones.
const uint8_t kTags[] = {
    IPP_TAG_INTEGER, IPP_TAG_BOOLEAN, IPP_TAG_ENUM, IPP_TAG_STRING, IPP_TAG_DATE, IPP_TAG_RESOLUTION,
    IPP_TAG_RANGE, IPP_TAG_BEGIN_COLLECTION, IPP_TAG_TEXTLANG, IPP_TAG_NAMELANG, IPP_TAG_TEXT, IPP_TAG_NAME,
    IPP_TAG_KEYWORD, IPP_TAG_URI, IPP_TAG_CHARSET, IPP_TAG_LANGUAGE, IPP_TAG_MIMETYPE, IPP_TAG_NOVALUE,
    IPP_TAG_UNKNOWN, IPP_TAG_UNSUPPORTED_VALUE, IPP_TAG_DELETEATTR, IPP_TAG_NOTSETTABLE, IPP_TAG_ADMINDEFINE,
    IPP_TAG_EXTENSION, 0xff, 0x80, 0x4a, 0x37};

// The value bytes that suit the tag most of the time, and anything now and then.
std::string ValueFor(Rng& rng, uint8_t tag) {
  // In 8 of 100 calls, whatever the tag, the value is 0 to 23 random bytes.
  if (rng.Chance(8)) return rng.Bytes(rng.Below(24));
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM: {
      const int32_t picks[] = {0, 1, 3, 4, 5, 7, 8, -1, 99, 999, 1000, 21000, 29700, INT32_MIN, INT32_MAX};
      // 70% from the table above, which holds the extremes of int32_t, and otherwise any 32-bit
      // value.
      return IppWire::Be32(rng.Chance(70) ? rng.Pick(picks) : static_cast<int32_t>(rng.Next()));
    }
    // One byte of 0, 1 or 2; 2 lies outside what an IPP boolean allows.
    case IPP_TAG_BOOLEAN: return std::string(1, static_cast<char>(rng.Below(3)));
    // Eleven bytes, the length of an IPP dateTime, with random contents.
    case IPP_TAG_DATE: return rng.Bytes(11);
    case IPP_TAG_RESOLUTION:
      return IppWire::Be32(rng.Int(-1, 700)) + IppWire::Be32(rng.Int(-1, 700)) +
             std::string(1, static_cast<char>(rng.Int(2, 5)));
    // Each bound is drawn on its own, so the lower one can exceed the upper one.
    case IPP_TAG_RANGE: return IppWire::Be32(rng.Int(-2, 10)) + IppWire::Be32(rng.Int(-2, 10));
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG: {
      // Built as IPP encodes it: a two-byte language length, the language, a two-byte text length,
      // then the text.
      const std::string lang = "en", text = rng.Pick(kKeywords);
      std::string v;
      v += static_cast<char>(0);
      v += static_cast<char>(lang.size());
      v += lang;
      v += static_cast<char>(text.size() >> 8);
      v += static_cast<char>(text.size());
      return v + text;
    }
    case IPP_TAG_BEGIN_COLLECTION:
    case IPP_TAG_NOVALUE:
    case IPP_TAG_UNKNOWN:
    case IPP_TAG_UNSUPPORTED_VALUE:
    case IPP_TAG_DELETEATTR:
      return "";
    default:
      return rng.Pick(kKeywords);
  }
}

// The loops test the size before adding, so a message can pass 64 KiB by the one attribute or
// member that was being written.
constexpr size_t kMaxMessage = 64 * 1024;

// Declared ahead because AddValues and AddMembers call each other for nested collections.
void AddValues(Rng& rng, IppWire& w, const std::string& name, int depth);

// Collection members, now and then nested deeply or many.
void AddMembers(Rng& rng, IppWire& w, int depth) {
  // 5% of collections get 20 to 200 members and the rest 0 to 4, so empty collections occur.
  const int members = rng.Chance(5) ? rng.Int(20, 200) : rng.Int(0, 4);
  for (int i = 0; i < members && w.so_far().size() <= kMaxMessage; i++) {
    const char* member = rng.Chance(80) ? rng.Pick(kMediaColMembers) : rng.Pick(kJobNames);
    w.member(member);
    AddValues(rng, w, "", depth + 1);
  }
}

// One attribute (or, with an empty name, a collection member's value), of one or many values.
void AddValues(Rng& rng, IppWire& w, const std::string& name, int depth) {
  // The second Chance is drawn only when the first fails: 4% get 100 to 3000 values, 15% of the
  // rest 2 to 20, otherwise one.
  const int count = rng.Chance(4) ? rng.Int(100, 3000) : rng.Chance(15) ? rng.Int(2, 20) : 1;
  for (int i = 0; i < count; i++) {
    // Messages stay below this size; a name always gets its first value.
    if (i > 0 && w.so_far().size() > kMaxMessage) break;
    uint8_t tag = rng.Chance(85) ? rng.Pick(kTags) : static_cast<uint8_t>(rng.Below(256));
    // Deep nesting is asked for now and then; past a depth of 12 the collections stop.
    if (depth > 12 && tag == IPP_TAG_BEGIN_COLLECTION) tag = IPP_TAG_INTEGER;
    // At depths 0 to 2, 30% of values are made collections after the tag is picked; this cannot
    // undo the cap above, as the two depth ranges do not overlap.
    if (depth < 3 && rng.Chance(30)) tag = IPP_TAG_BEGIN_COLLECTION;
    // Only the first value carries the name; in IPP, a value with an empty name is one more value
    // of the attribute before it.
    const std::string value_name = i == 0 ? name : "";
    if (tag == IPP_TAG_BEGIN_COLLECTION) {
      w.begin_collection(value_name);
      AddMembers(rng, w, depth);
      // In 3% the collection is left open, so what follows is read as part of it.
      if (!rng.Chance(3)) w.end_collection();
    } else {
      w.value(tag, value_name, ValueFor(rng, tag));
    }
  }
}

// A media-col that is right but for one thing, now and then.
void AddMediaCol(Rng& rng, IppWire& w, const char* name) {
  w.begin_collection(name);
  // Seven outcomes, one of them right: 0 gives media-size random values, 1 an x-dimension of -5 to
  // 5, 2 no y-dimension, 3 an added media-size-name, 4 an added random member, 5 an integer
  // media-source, and 6 a plain 21000 by 29700 size.
  const int broken = rng.Int(0, 6);
  w.member("media-size");
  if (broken == 0) {
    AddValues(rng, w, "", 1);
  } else {
    w.begin_collection("");
    w.member("x-dimension").integer(IPP_TAG_INTEGER, "", broken == 1 ? rng.Int(-5, 5) : 21000);
    if (broken != 2) w.member("y-dimension").integer(IPP_TAG_INTEGER, "", 29700);
    w.end_collection();
  }
  if (broken == 3) w.member("media-size-name").string(IPP_TAG_KEYWORD, "", rng.Pick(kKeywords));
  if (broken == 4) {
    w.member(rng.Pick(kMediaColMembers));
    AddValues(rng, w, "", 1);
  }
  if (broken == 5) w.member("media-source").integer(IPP_TAG_INTEGER, "", 1);
  w.end_collection();
}

void AddJobTemplates(Rng& rng, IppWire& w) {
  // Zero to four attributes, names drawn with repeats, so duplicates happen.
  const int n = rng.Int(0, 4);
  for (int i = 0; i < n; i++) {
    if (rng.Chance(25))
      AddMediaCol(rng, w, "media-col");
    else
      AddValues(rng, w, rng.Pick(kJobNames), 0);
  }
}

void AddPrinterSettings(Rng& rng, IppWire& w) {
  // At least one setting, so every Set-Printer-Attributes carries something to change.
  const int n = rng.Int(1, 4);
  for (int i = 0; i < n; i++) {
    if (rng.Chance(25))
      AddMediaCol(rng, w, rng.Chance(50) ? "media-col-default" : "media-col-ready");
    else
      AddValues(rng, w, rng.Pick(kPrinterNames), 0);
  }
}

// Byte-level mutations of an encoded message, from `keep` bytes on.
std::string Mutate(Rng& rng, std::string bytes, size_t keep, std::string* what) {
  // Bytes before `keep` never change; a message no longer than that comes back as it is, with
  // nothing added to `what`.
  if (bytes.size() <= keep) return bytes;
  const int rounds = rng.Int(1, 4);
  // A cut or erase can bring the message down to `keep`, which ends the rounds early.
  for (int r = 0; r < rounds && bytes.size() > keep; r++) {
    const size_t at = keep + rng.Below(bytes.size() - keep);
    switch (rng.Below(6)) {
      case 0:
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << rng.Below(8)));
        *what += " flip@" + std::to_string(at);
        break;
      case 1:
        bytes[at] = static_cast<char>(rng.Below(256));
        *what += " byte@" + std::to_string(at);
        break;
      case 2:
        bytes.resize(at);
        *what += " cut@" + std::to_string(at);
        break;
      case 3:
        bytes.insert(at, rng.Bytes(rng.Int(1, 8)));
        *what += " insert@" + std::to_string(at);
        break;
      case 4:
        // A length field: any two bytes read as one.
        if (at + 1 < bytes.size()) {
          // Half the time the largest value, 0xffff, so a length points far past the message's
          // end.
          const uint16_t v = rng.Chance(50) ? 0xffff : static_cast<uint16_t>(rng.Below(0x10000));
          bytes[at] = static_cast<char>(v >> 8);
          bytes[at + 1] = static_cast<char>(v);
          *what += " length@" + std::to_string(at);
        }
        break;
      default:
        bytes.erase(at, std::min<size_t>(rng.Int(1, 16), bytes.size() - at));
        *what += " erase@" + std::to_string(at);
        break;
    }
  }
  return bytes;
}

// The HTTP framing: Content-Length, or chunks of random sizes; every body is sent whole.
std::string Frame(Rng& rng, const std::string& resource, const std::string& body, std::string* what) {
  // 70% use Content-Length; the rest get one to five chunk sizes, each 1 to 9 or 10 to 5000 bytes.
  if (rng.Chance(70)) return HttpPost(resource, body);
  std::vector<size_t> chunks;
  for (int i = rng.Int(1, 5); i > 0; i--) chunks.push_back(rng.Chance(50) ? rng.Int(1, 9) : rng.Int(10, 5000));
  *what += " chunked";
  return HttpPost(resource, body, chunks);
}

class RequestFuzz : public Service {
 protected:
  // One fuzzed request and its answer. Some mutations leave the service reading on for a body it
  // will not get (it answers once the client leaves): the wait for an answer is short.
  WireReply Send(Via via, const std::string& http) { return Exchange(via, http, kAnswerWaitMs); }
  // One case; its description goes to `what`.
  void RunCase(Rng& rng, std::string* what) {
    const std::string pdf = SmallPdf("fuzz");
    // Drawn before the operation, so it applies to whichever case follows.
    const bool mutate = rng.Chance(60);
    // Eight outcomes: 0 and 1 both give Print-Job, so it is picked twice as often; 7 goes to queue
    // administration.
    switch (rng.Below(8)) {
      case 0:
      case 1: {
        *what = "Print-Job";
        // Request id of 1 to 1000 in place of the default.
        IppWire w(IPP_OP_PRINT_JOB, rng.Int(1, 1000));
        w.operation_group("printer-uri", QueueUri(kSignResource)).string(IPP_TAG_NAME, "job-name", "Fuzz");
        w.string(IPP_TAG_MIMETYPE, "document-format", rng.Chance(80) ? "application/pdf" : "application/octet-stream");
        w.group(IPP_TAG_JOB);
        AddJobTemplates(rng, w);
        std::string ipp = w.end();
        // A `keep` of 0 lets even the version, operation and request id change.
        if (mutate) ipp = Mutate(rng, ipp, 0, what);
        Send(Via::Tcp, Frame(rng, kSignResource, ipp + pdf, what));
        break;
      }
      case 2: {
        *what = "Create-Job + Send-Document";
        IppWire create(IPP_OP_CREATE_JOB);
        create.operation_group("printer-uri", QueueUri(kSignResource)).string(IPP_TAG_NAME, "job-name", "FuzzLater");
        create.group(IPP_TAG_JOB);
        if (rng.Chance(50)) AddJobTemplates(rng, create);
        // Create-Job is sent unmutated, so it usually returns a job id; 0 means none came, and
        // Send-Document then names a guessed job from 1 to 50.
        const int id = JobIdOf(Exchange(Via::Tcp, HttpPost(kSignResource, create.end()), kAnswerWaitMs));
        IppWire send(IPP_OP_SEND_DOCUMENT);
        send.operation_group("printer-uri", QueueUri(kSignResource));
        send.integer(IPP_TAG_INTEGER, "job-id", id ? id : rng.Int(1, 50));
        send.string(IPP_TAG_MIMETYPE, "document-format", "application/pdf").boolean("last-document", true);
        send.group(IPP_TAG_JOB);
        AddJobTemplates(rng, send);
        std::string ipp = send.end();
        if (mutate) ipp = Mutate(rng, ipp, 0, what);
        Send(Via::Tcp, Frame(rng, kSignResource, ipp + pdf, what));
        // The created job is cancelled whether or not the Send-Document was taken.
        if (id)
          SendIpp(Via::Tcp, IPP_OP_CANCEL_JOB, kSignResource,
                  [&](ipp_t* q) { ippAddInteger(q, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id); });
        break;
      }
      case 3: {
        *what = "Validate-Job";
        IppWire w(IPP_OP_VALIDATE_JOB);
        w.operation_group("printer-uri", QueueUri(kSignResource));
        // document-format half the time, with values of any tag and count.
        if (rng.Chance(50)) AddValues(rng, w, "document-format", 0);
        w.group(IPP_TAG_JOB);
        AddJobTemplates(rng, w);
        std::string ipp = w.end();
        if (mutate) ipp = Mutate(rng, ipp, 0, what);
        Send(Via::Tcp, Frame(rng, kSignResource, ipp, what));
        break;
      }
      case 4: {
        *what = "Get-Jobs";
        IppWire w(IPP_OP_GET_JOBS);
        w.operation_group("printer-uri", QueueUri(kSignResource));
        const char* const names[] = {"which-jobs", "limit", "my-jobs", "requested-attributes", "first-index"};
        // Zero to three attributes from the list; a name can appear more than once.
        for (int i = rng.Int(0, 3); i > 0; i--) AddValues(rng, w, rng.Pick(names), 0);
        std::string ipp = w.end();
        if (mutate) ipp = Mutate(rng, ipp, 0, what);
        Send(Via::Tcp, Frame(rng, kSignResource, ipp, what));
        break;
      }
      case 5: {
        *what = "Get-Printer-Attributes";
        IppWire w(IPP_OP_GET_PRINTER_ATTRIBUTES);
        w.operation_group("printer-uri", QueueUri(kSignResource));
        const char* const names[] = {"requested-attributes", "document-format", "first-index", "printer-id"};
        for (int i = rng.Int(0, 3); i > 0; i--) AddValues(rng, w, rng.Pick(names), 0);
        std::string ipp = w.end();
        if (mutate) ipp = Mutate(rng, ipp, 0, what);
        Send(Via::Tcp, Frame(rng, kSignResource, ipp, what));
        break;
      }
      case 6: {
        *what = "Cancel-Job";
        IppWire w(IPP_OP_CANCEL_JOB);
        w.operation_group("printer-uri", QueueUri(kSignResource));
        // 70% an integer id from -1 to 60, the rest a job-id of any tag and count.
        if (rng.Chance(70))
          w.integer(IPP_TAG_INTEGER, "job-id", rng.Int(-1, 60));
        else
          AddValues(rng, w, "job-id", 0);
        std::string ipp = w.end();
        if (mutate) ipp = Mutate(rng, ipp, 0, what);
        Send(Via::Tcp, Frame(rng, kSignResource, ipp, what));
        break;
      }
      default:
        Administer(rng, mutate, what);
        break;
    }
  }

  // Create-Printer, Set-Printer-Attributes and Delete-Printer of a queue of its own, on the
  // local socket. Mutations leave the message header (its operation) alone.
  void Administer(Rng& rng, bool mutate, std::string* what) {
    *what = "Create-Printer / Set-Printer-Attributes / Delete-Printer";
    // The counter grows even when creation fails, so each attempt gets a fresh name.
    const std::string name = "Fuzz" + std::to_string(++queues_);
    IppWire create(IPP_OP_CREATE_PRINTER);
    create.operation_group("system-uri", SystemUri());
    create.string(IPP_TAG_KEYWORD, "printer-service-type", "print");
    create.string(IPP_TAG_KEYWORD, "smi55357-driver", rng.Chance(85) ? kDriver : rng.Pick(kKeywords));
    // The queue writes its output into the sign-myself folder with a .pdf extension, among the
    // files CheckService removes.
    create.string(IPP_TAG_URI, "smi55357-device-uri", "file://" + (out() / "sign-myself").string() + "?ext=pdf");
    create.group(IPP_TAG_PRINTER).string(IPP_TAG_NAME, "printer-name", name);
    if (rng.Chance(50)) AddPrinterSettings(rng, create);
    std::string ipp = create.end();
    // Only half the mutating cases change Create-Printer, and the first 8 bytes, IPP's version,
    // operation and request id, always stay.
    if (mutate && rng.Chance(50)) ipp = Mutate(rng, ipp, 8, what);
    const WireReply made = Send(Via::LocalSocket, Frame(rng, kSystemResource, ipp, what));
    ipp_attribute_t* id = made.ipp ? ippFindAttribute(made.ipp.get(), "printer-id", IPP_TAG_INTEGER) : nullptr;
    // Without a printer-id in the answer no queue was made, so there is nothing to set or delete.
    if (!id) return;
    const std::string resource = QueueResource(name);
    IppWire set(IPP_OP_SET_PRINTER_ATTRIBUTES);
    set.operation_group("printer-uri", QueueUri(resource)).group(IPP_TAG_PRINTER);
    AddPrinterSettings(rng, set);
    std::string set_ipp = set.end();
    // Only the settings after the queue's URI change: a flip there would name another queue.
    if (mutate) {
      // A throwaway writer builds the same header and printer-uri group; its size plus the one
      // byte of the printer group tag is where the settings begin.
      const size_t settings_at = IppWire(0).operation_group("printer-uri", QueueUri(resource)).so_far().size() + 1;
      set_ipp = Mutate(rng, set_ipp, settings_at, what);
    }
    Send(Via::LocalSocket, Frame(rng, resource, set_ipp, what));
    // Deleted by id whatever the Set-Printer-Attributes answer was.
    DeleteQueue(ippGetInteger(id, 0));
  }

  void DeleteQueue(int id) {
    SendIpp(Via::LocalSocket, IPP_OP_DELETE_PRINTER, kSystemResource,
            [&](ipp_t* q) { ippAddInteger(q, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", id); });
  }

  // After a batch: queues other than the two are gone, and a PDF prints byte-identical.
  void CheckService(int batch, const std::string& cases) {
    // A service that has exited fails the test, which prints the batch's cases and the end of the
    // log.
    ASSERT_FALSE(service_->Exited()) << "the service ended in batch " << batch << ":\n" << cases << LogTail();
    IppReply printers = SendIpp(Via::LocalSocket, IPP_OP_GET_PRINTERS, kSystemResource);
    ASSERT_EQ(printers.status, IPP_STATUS_OK) << "batch " << batch << ":\n" << cases << LogTail();
    // Every queue with an id above 2 is deleted, including any that a failed Delete-Printer in
    // Administer left behind.
    for (ipp_attribute_t* a = ippFindAttribute(printers.response.get(), "printer-id", IPP_TAG_INTEGER); a;
         a = ippFindNextAttribute(printers.response.get(), "printer-id", IPP_TAG_INTEGER))
      if (ippGetInteger(a, 0) > 2) DeleteQueue(ippGetInteger(a, 0));

    // The document's arguments change with the batch number.
    const std::string data = MakePdf(5000, static_cast<unsigned>(batch) + 1);
    const std::string name = "Check" + std::to_string(batch);
    IppWire w(IPP_OP_PRINT_JOB);
    w.operation_group("printer-uri", QueueUri(kSignResource)).string(IPP_TAG_NAME, "job-name", name);
    w.string(IPP_TAG_MIMETYPE, "document-format", "application/pdf");
    // Sent without the short fuzz wait, unlike the fuzzed requests.
    const WireReply r = Exchange(Via::Tcp, HttpPost(kSignResource, w.end() + data));
    ASSERT_EQ(r.ipp_status, IPP_STATUS_OK) << "batch " << batch << ":\n" << cases << LogTail();
    const fs::path folder = out() / "sign-myself";
    // The file must start with the job name and the job id from the answer and hold the same
    // bytes, within 30 seconds.
    ASSERT_TRUE(WaitPrinted(folder, name + "_" + std::to_string(JobIdOf(r)) + "_", data, 30000))
        << "batch " << batch << ":\n" << cases << LogTail();
    // Clears every .pdf from both folders, so the next check finds none from this batch.
    for (const fs::path& f : {folder, out() / "request-signature"})
      for (auto& file : FilesIn(f))
        if (fs::path(file).extension() == ".pdf") fs::remove(f / file);
  }

  std::string LogTail() const {
    const std::string log = Log();
    // Only the last 6000 characters, or the whole log when shorter.
    return "\n--- service log (end) ---\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  // Counts Administer calls to give each created queue its own name.
  int queues_ = 0;
};

TEST_F(RequestFuzz, NoRequestStopsTheService) {
  const uint64_t seed = EnvNumber("INKORA_FUZZ_SEED", 20261217);
  // The case count comes from the environment as well, so a longer run with the same seed repeats
  // the shorter one's cases first.
  const int cases = static_cast<int>(EnvNumber("INKORA_FUZZ_CASES", 3000));
  constexpr int kBatch = 100;
  Start();
  Rng rng(seed);
  // Printing the seed and count lets a failed run be repeated exactly.
  std::cout << "fuzzing with INKORA_FUZZ_SEED=" << seed << " INKORA_FUZZ_CASES=" << cases << std::endl;
  std::ostringstream batch_cases;
  for (int i = 0; i < cases; i++) {
    std::string what;
    RunCase(rng, &what);
    batch_cases << "  case " << i << ": " << what << "\n";
    // With 250 cases, checks run after cases 99, 199 and 249, as batches 0, 1 and 2, since 249 /
    // 100 is 2.
    if ((i + 1) % kBatch == 0 || i + 1 == cases) {
      // The test stops at the first failed check, with the seed in the message.
      ASSERT_NO_FATAL_FAILURE(CheckService(i / kBatch, batch_cases.str())) << "seed " << seed;
      // The list of cases starts empty for each batch, so a failure shows only the cases since the
      // previous check.
      batch_cases.str("");
    }
  }
}

}  // namespace
