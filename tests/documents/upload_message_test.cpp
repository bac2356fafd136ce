// Which messages and which paths the upload takes.
#include "documents/upload_test_support.h"
#include "support/main_queue.h"
#include "support/nested_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>

namespace {

using platform::ScriptValue;

// Each kind other than a string is tried with text that is valid JSON naming a path, so any reply
// or log line would mean the handler went by the text and not by the kind.
TEST_F(UploadTest, BodyThatIsNotAStringIsIgnoredSilently) {
  for (auto kind : {ScriptValue::Kind::Object, ScriptValue::Kind::Array, ScriptValue::Kind::Number,
                    ScriptValue::Kind::Null, ScriptValue::Kind::NoValue}) {
    handler_->didReceiveScriptMessage(ScriptValue{kind, R"({"path":"x"})"});
  }
  // Replies are queued rather than run during the message, so the queue is drained before checking
  // that none was run.
  DrainMainQueue();
  EXPECT_TRUE(view_->scripts.empty());
  // No line with this tag at all, so not even a refusal is logged.
  EXPECT_EQ(logSinceStart().find("[uploadPrintedFile]"), std::string::npos);
}

TEST_F(UploadTest, MessagesWithoutTheRequiredMembersAreRefused) {
  std::string path = queueFile("doc.pdf", "%PDF");
  // Builds an otherwise valid message for the queued file, minus one member.
  auto without = [&](const char* key) {
    nlohmann::json m = message(path);
    m.erase(key);
    return m.dump();
  };
  // Builds an otherwise valid message with one member replaced, for example "endpoint" set to the
  // number 8080.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json m = message(path);
    m[key] = std::move(value);
    return m.dump();
  };
  // The path the reply should carry: the posted path when "path" is a usable string, else empty,
  // as for a missing "path" or "path": 5.
  struct Case {
    std::string body;
    std::string replyPath;
  };
  // Fifteen bodies: the first fourteen are refused, the last is accepted.
  const Case cases[] = {
      {"not json", ""},
      {"[1,2]", ""},
      {"\"just a string\"", ""},
      {"{\"path\":\"" + path + "\"", ""},  // cut short
      {with("endpoint", 8080), path},
      {with("path", 5), ""},
      {without("path"), ""},
      {without("endpoint"), path},
      {without("token"), path},
      {without("envelopeName"), path},
      {without("envelopeFlowType"), path},
      {with("token", "abc\ndef"), path},
      {with("token", "abc\rdef"), path},
      {with("token", std::string("abc\0def", 7)), path},
      {with("token", nlohmann::json::array({"a\nb"})), path},  // its text form holds an escape, not a line feed
  };
  // All bodies are posted before draining, so the replies come back in posting order.
  for (const Case& c : cases) post(c.body);
  DrainMainQueue();
  // The last case is accepted: the JSON text of ["a\nb"] holds no line feed.
  ASSERT_TRUE(waitForReplies(std::size(cases)));
  // i + 1 < size skips the last case, which is uploaded and not refused.
  for (size_t i = 0; i + 1 < std::size(cases); ++i)
    EXPECT_EQ(reply(i), (nlohmann::json{{"path", cases[i].replyPath}, {"error", "Missing required field"}}))
        << cases[i].body;
  EXPECT_EQ(server_->waitForRequests(1, std::chrono::seconds(20)), true);
  // The C++ literal is Bearer ["a\nb"] with a backslash and an n, so the token's JSON text goes
  // out verbatim in the header.
  EXPECT_EQ(server_->requests()[0].header("Authorization"), "Bearer [\"a\\nb\"]");
  std::string log = logSinceStart();
  size_t count = 0;
  // Advancing at past each match keeps a line from being counted twice; fourteen refusals should
  // give fourteen lines.
  for (size_t at = 0; (at = log.find("] [uploadPrintedFile] Invalid message -- missing required field\n", at)) !=
                      std::string::npos;
       ++at)
    ++count;
  EXPECT_EQ(count, std::size(cases) - 1);
}

// A parse failure and an unreadable file are both checked: neither reply runs while post runs, and
// both run on the drain.
TEST_F(UploadTest, RefusalsAreQueuedNotEvaluatedDuringTheMessage) {
  post("not json");
  post(message((base_ / "sign-myself" / "missing.pdf").string()));
  EXPECT_TRUE(view_->scripts.empty());
  DrainMainQueue();
  ASSERT_EQ(view_->scripts.size(), 2u);
  EXPECT_EQ(reply(1)["error"], "Cannot read file");
}

// One path per case, made by its own setup; accepted paths are uploaded.
struct PathCase {
  // Shown in failure messages only; paths come from make.
  std::string label;
  // Called with the test's temporary folder, in which it builds whatever the path needs.
  std::function<std::string(const std::filesystem::path& dir)> make;  // returns the path to post
  // True when the file must be uploaded and answered with ENV-1, false when it must get "Cannot
  // read file".
  bool accepted;
};

TEST_F(UploadTest, OnlyRegularFilesDirectlyInAQueueFolderAreTaken) {
  // Creates the parent folders first, so each case can write into base, home or a sub-folder.
  auto write = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "%PDF";
    return p.string();
  };
  const PathCase cases[] = {
      {"sign-myself", [&](auto d) { return write(d / "base/sign-myself/a.pdf"); }, true},
      {"request-signature", [&](auto d) { return write(d / "base/request-signature/b.pdf"); }, true},
      {"no extension tested", [&](auto d) { return write(d / "base/sign-myself/notes.txt"); }, true},
      {"into a queue through ..", [&](auto d) {
         // Every folder named in the path must exist, elsewhere included, for the .. steps to
         // resolve to request-signature/c.pdf.
         write(d / "base/request-signature/c.pdf");
         std::filesystem::create_directories(d / "elsewhere");
         return (d / "elsewhere/../base/sign-myself/../request-signature/c.pdf").string();
       }, true},
      {"link to a file of the same queue", [&](auto d) {
         write(d / "base/sign-myself/real.pdf");
         // The link and its target are in the same queue folder, so following it stays inside the
         // queue.
         std::filesystem::create_symlink(d / "base/sign-myself/real.pdf", d / "base/sign-myself/alias.pdf");
         return (d / "base/sign-myself/alias.pdf").string();
       }, true},
      {"missing", [&](auto d) { return (d / "base/sign-myself/none.pdf").string(); }, false},
      {"home folder", [&](auto d) { return write(d / "home/a.pdf"); }, false},
      {"base folder", [&](auto d) { return write(d / "base/a.pdf"); }, false},
      {"sub-folder", [&](auto d) { return write(d / "base/sign-myself/sub/a.pdf"); }, false},
      {"out of a queue through ..", [&](auto d) {
         // The path names sign-myself, but .. takes it back to the base folder, which is refused.
         write(d / "base/a.pdf");
         return (d / "base/sign-myself/../a.pdf").string();
       }, false},
      {"link pointing outside", [&](auto d) {
         write(d / "home/secret.pdf");
         std::filesystem::create_symlink(d / "home/secret.pdf", d / "base/sign-myself/link.pdf");
         return (d / "base/sign-myself/link.pdf").string();
       }, false},
      {"folder named x.pdf", [&](auto d) {
         std::filesystem::create_directories(d / "base/sign-myself/x.pdf");
         return (d / "base/sign-myself/x.pdf").string();
       }, false},
      {"fifo", [&](auto d) {
         // A named pipe with a .pdf name is not a regular file, so it must be refused.
         mkfifo((d / "base/sign-myself/pipe.pdf").c_str(), 0600);
         return (d / "base/sign-myself/pipe.pdf").string();
       }, false},
      {"queue folder itself", [&](auto d) { return (d / "base/sign-myself").string(); }, false},
      {"base folder itself", [&](auto d) { return (d / "base").string(); }, false},
      {"relative", [&](auto) { return std::string("sign-myself/a.pdf"); }, false},
      {"embedded NUL", [&](auto d) { return write(d / "base/sign-myself/n.pdf") + std::string("\0.x", 3); }, false},
  };
  // Replies do not come in posting order, so each path is kept with its expected outcome for
  // matching later.
  std::vector<std::pair<std::string, bool>> posted;
  for (const PathCase& c : cases) {
    std::string path = c.make(dir_.path());
    posted.push_back({path, c.accepted});
    post(message(path));
  }
  ASSERT_TRUE(waitForReplies(std::size(cases)));
  size_t acceptedCount = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Replies of refusals come first (queued at once); find each by its path.
    bool found = false;
    // Scans every reply for the one carrying this case's path; each case builds a different path.
    for (size_t r = 0; r < std::size(cases); ++r) {
      nlohmann::json record = reply(r);
      if (record["path"] != posted[i].first) continue;
      found = true;
      if (posted[i].second)
        EXPECT_EQ(record, (nlohmann::json{{"path", posted[i].first}, {"envelopeId", "ENV-1"}})) << cases[i].label;
      else
        EXPECT_EQ(record, (nlohmann::json{{"path", posted[i].first}, {"error", "Cannot read file"}})) << cases[i].label;
    }
    EXPECT_TRUE(found) << cases[i].label;
    // Five cases are accepted, so five requests should reach the server.
    acceptedCount += posted[i].second;
  }
  EXPECT_EQ(server_->requestCount(), acceptedCount);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "home/secret.pdf"));
  std::string log = logSinceStart();
  // A refusal is logged with the path as posted, ending in a line feed.
  EXPECT_NE(log.find("] [uploadPrintedFile] Cannot read file: " + (dir_.path() / "home/a.pdf").string() + "\n"),
            std::string::npos)
      << log;
}

TEST_F(UploadTest, LargeFilesOutsideTheQueueFoldersAreNeitherReadNorRemoved) {
  std::filesystem::path outside = home_ / "huge.pdf";
  int fd = open(outside.c_str(), O_WRONLY | O_CREAT, 0644);
  // Sets the size without writing any data, so the file is large without the test writing its
  // bytes.
  ASSERT_EQ(ftruncate(fd, 157286401), 0);
  close(fd);
  // The link puts the large file into a queue folder by name, so the outside path and the link are
  // both tried.
  std::filesystem::create_symlink(outside, base_ / "sign-myself" / "huge.pdf");
  post(message(outside.string()));
  post(message((base_ / "sign-myself" / "huge.pdf").string()));
  DrainMainQueue();
  ASSERT_EQ(view_->scripts.size(), 2u);
  EXPECT_EQ(reply(0)["error"], "Cannot read file");
  EXPECT_EQ(reply(1)["error"], "Cannot read file");
  // A refusal here shows no alert, only a reply to the page.
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(std::filesystem::exists(outside));
  // The link is still there as a link: refusing it neither removes it nor follows it to delete its
  // target.
  EXPECT_TRUE(std::filesystem::is_symlink(base_ / "sign-myself" / "huge.pdf"));
}

// The user made a queue folder a link to a folder of their own; the printer refuses that link.
TEST_F(UploadTest, NothingIsReadThroughAQueueFolderThatIsALink) {
  const std::filesystem::path documents = home_ / "Documents";
  MakeQueueFolderALink(base_ / "sign-myself", documents);
  // One path goes through the linked queue folder and one points straight into the folder it links
  // to; both must be refused.
  const std::string refused[] = {(base_ / "sign-myself" / "Contract.pdf").string(), (documents / "Scan.PDF").string()};
  for (const std::string& path : refused) post(message(path));
  // Last, from the other folder: once it is answered, any upload of the others would have been sent.
  const std::string accepted = queueFile("real.pdf", "%PDF", "request-signature");
  post(message(accepted));
  ASSERT_TRUE(waitForReplies(3));
  for (size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(reply(i), (nlohmann::json{{"path", refused[i]}, {"error", "Cannot read file"}}));
  EXPECT_EQ(reply(2), (nlohmann::json{{"path", accepted}, {"envelopeId", "ENV-1"}}));
  // Only the file from request-signature reaches the server.
  EXPECT_EQ(server_->requestCount(), 1u);
  const std::string log = logSinceStart();
  for (const std::string& path : refused) {
    const std::string line = "] [uploadPrintedFile] Cannot read file: " + path + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // find and rfind give the same offset only when the line occurs exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "once: " << path;
  }
}

TEST_F(UploadTest, BaseFolderReachedThroughASymbolicLinkIsAccepted) {
  std::filesystem::create_symlink(base_, dir_.path() / "base-link");
  // The setting now names the link, so the queue folders are reached through it, while path still
  // points through the real folder.
  setenv("INKORA_OUTPUT_DIR", (dir_.path() / "base-link").c_str(), 1);
  std::string path = queueFile("a.pdf", "%PDF");
  std::string viaLink = (dir_.path() / "base-link" / "sign-myself" / "a.pdf").string();
  post(message(path));
  post(message(viaLink));
  ASSERT_TRUE(waitForReplies(2));
  EXPECT_EQ(server_->requestCount(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(reply(i).contains("envelopeId"));
}

TEST_F(UploadTest, PathWithQuotesAndBackslashesReachesThePageExactly) {
  // In C++ this holds backslash-n as two characters, not a line feed, along with quotes and
  // backslashes.
  const std::string name = "it's a \\ \"quoted\" \\' name\\n.pdf";
  std::string path = queueFile(name, "%PDF");
  // This name holds a real line feed, which the reply must carry without breaking the page's
  // script.
  std::string missing = (base_ / "sign-myself" / "gone \\' \"x\" \n.pdf").string();
  post(message(path));
  post(message(missing));
  ASSERT_TRUE(waitForReplies(2));
  bool sawPath = false, sawMissing = false;
  for (size_t i = 0; i < 2; ++i) {
    // Runs the queued script as the page would and returns what the page's callback got and
    // parsed.
    PageCall call = RunInPage(view_->scripts[i]);
    ASSERT_TRUE(call.called);
    if (call.parsedByPage["path"] == path) sawPath = call.parsedByPage["envelopeId"] == "ENV-1";
    if (call.parsedByPage["path"] == missing) sawMissing = call.parsedByPage["error"] == "Cannot read file";
    // Even for the name holding a line feed, the text handed to the page must escape it.
    EXPECT_EQ(call.argument.find('\n'), std::string::npos) << "the record's text holds no line break";
  }
  EXPECT_TRUE(sawPath);
  EXPECT_TRUE(sawMissing);
}

}  // namespace

namespace {

TEST_F(UploadTest, EntrySwappedAfterTheMessageCannotChangeWhatIsSent) {
  std::string path = queueFile("swap.pdf", "%PDF-original");
  std::ofstream(home_ / "secret.txt") << "SECRET";
  post(message(path));
  // The file was opened while the message was handled; what the name points at now does not matter.
  std::filesystem::remove(path);
  // The name now links to a file outside the queue, after the message was handled but before the
  // upload ends.
  std::filesystem::create_symlink(home_ / "secret.txt", path);
  ASSERT_TRUE(waitForReplies(1));
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body carries the bytes of the file that was opened when the message came.
  EXPECT_NE(requests[0].body.find("\r\n\r\n%PDF-original\r\n--Boundary-"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("SECRET"), std::string::npos);
  // The name stands for another entry now: the page is not told the file it names went.
  EXPECT_EQ(reply(0), (nlohmann::json{{"path", path}, {"error", "File changed during upload"}}));
}

}  // namespace

namespace {

TEST_F(UploadTest, DeeplyNestedBodiesCountAsTextThatDoesNotParse) {
  std::string path = queueFile("deep.pdf", "%PDF");
  struct Case {
    // For example, depth 10 gives a token nested 9 deep, as the object around it adds one level.
    size_t depth;  // of the whole body: the message object around a nested token
    bool parses;
  };
  // 500 levels still parse, while 5000 and more make the whole body fail as unparsable text.
  const Case cases[] = {{10, true}, {500, true}, {5000, false}, {1000000, false}};
  size_t replies = 0, requests = 0;
  for (bool objects : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.depth << (objects ? " objects" : " arrays"));
      nlohmann::json m = message(path);
      m.erase("token");
      std::string body = m.dump();
      std::string token = NestedJsonText(c.depth - 1, objects);
      // size() - 1 is the closing brace of the dumped object, so the token becomes its last
      // member.
      body.insert(body.size() - 1, ",\"token\":" + token);
      post(body);
      // Each body waits for its reply before the next is posted, so reply index replies - 1
      // belongs to this case.
      ASSERT_TRUE(waitForReplies(++replies));
      if (c.parses) {
        EXPECT_EQ(reply(replies - 1), (nlohmann::json{{"path", path}, {"envelopeId", "ENV-1"}}));
        ASSERT_EQ(server_->requestCount(), ++requests);
        // A token that parses is sent as its JSON text after "Bearer ", unchanged.
        EXPECT_EQ(server_->requests().back().header("Authorization"), "Bearer " + token);
      } else {
        // The body does not parse at all, so no path can be read from it and the reply carries an
        // empty one.
        EXPECT_EQ(reply(replies - 1), (nlohmann::json{{"path", ""}, {"error", "Missing required field"}}));
        EXPECT_EQ(server_->requestCount(), requests);
      }
    }
  }
}

}  // namespace
