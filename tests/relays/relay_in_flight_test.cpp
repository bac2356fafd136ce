// Requests in flight: many at once each get their own answer; a server that
// goes quiet ends each relay's request by its own idle limit, one that is slow
// but never quiet does not; a reply above the relays' limit ends with an error
// answer, and huge replies hold up neither other transfers nor other answers.
#include "relays/relay_test_support.h"

#include "bridge/reply_limits.h"
#include "support/main_queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using bridge::kPageReplyLimitBytes;

TEST_F(RelayTest, FiftyRequestsInFlightAtOnceGetFiftyAnswersEachWithItsOwnId) {
  server_->setConcurrent(true);
  server_->setDefaultReply(Reply(200, "shared-reply"));
  server_->holdReplies();
  constexpr size_t kEach = 50;
  for (size_t i = 0; i < kEach; ++i) {
    postGet(json{{"id", "id-" + std::to_string(i)}, {"url", server_->url("/item/" + std::to_string(i))}});
    postToken(json{{"endpoint", server_->url("/token/" + std::to_string(i))}, {"body", "n=" + std::to_string(i)}});
  }
  // Every request has reached the server before any is answered.
  ASSERT_TRUE(server_->waitForRequests(2 * kEach, 15s)) << server_->requestCount();
  EXPECT_TRUE(view_->scripts.empty());
  server_->releaseReplies();
  ASSERT_TRUE(waitForAnswers(2 * kEach)) << view_->scripts.size();
  settle();
  EXPECT_FALSE(server_->heldTooLong());
  ASSERT_EQ(view_->scripts.size(), 2 * kEach);

  std::multiset<std::string> ids;
  size_t tokens = 0;
  for (size_t i = 0; i < view_->scripts.size(); ++i) {
    json got = answer(i);
    if (got[0] == "get") {
      EXPECT_EQ(got[2], "shared-reply") << got;
      ids.insert(got[1].get<std::string>());
    } else {
      EXPECT_EQ(got, json::array({"token", "shared-reply", nullptr}));
      ++tokens;
    }
  }
  std::multiset<std::string> expected;
  for (size_t i = 0; i < kEach; ++i) expected.insert("id-" + std::to_string(i));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(tokens, kEach);
  std::set<std::string> targets;
  for (const RecordedRequest& request : server_->requests()) targets.insert(request.target);
  EXPECT_EQ(targets.size(), 2 * kEach);
}

TEST_F(RelayTest, AQuietServerEndsTheGetAfterTenSecondsAndThePostAfterSixty) {
  // The server reads each request and then says nothing for longer than either limit.
  server_->setConcurrent(true);
  server_->setDefaultReply({200, "OK", {}, "never", 120s, false});
  postGet(json{{"id", "quiet"}, {"url", server_->url("/slow-get")}});
  postToken(json{{"endpoint", server_->url("/slow-token")}, {"body", "a=b"}});
  ASSERT_TRUE(server_->waitForRequests(2, 15s));
  ASSERT_TRUE(waitForAnswers(2, 120s)) << view_->scripts.size();
  std::map<std::string, json> byRelay;
  for (size_t i = 0; i < 2; ++i) {
    json got = answer(i);
    byRelay[got[0]] = got;
  }
  // curl's words for an idle limit name the limit that ended the request.
  json get = byRelay["get"];
  ASSERT_TRUE(get[3].is_string()) << get;
  EXPECT_EQ(get[2], nullptr);
  EXPECT_NE(get[3].get<std::string>().find("the last 10 seconds"), std::string::npos) << get;
  json token = byRelay["token"];
  ASSERT_TRUE(token[2].is_string()) << token;
  EXPECT_EQ(token[1], nullptr);
  EXPECT_NE(token[2].get<std::string>().find("the last 60 seconds"), std::string::npos) << token;
  std::string log = logSinceStart();
  EXPECT_NE(log.find("] [httpGet] Error: " + get[3].get<std::string>() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [PostTokenHandler] Network error: " + token[2].get<std::string>() + "\n"), std::string::npos)
      << log;
}

constexpr const char* kTooLarge = "Reply body larger than 1048576 bytes";

TEST_F(RelayTest, EachRelayTakesAReplyOfTheLimitAndEndsALongerOneWithItsErrorAnswer) {
  static_assert(kPageReplyLimitBytes == 1048576);
  const std::string full(kPageReplyLimitBytes, 'a');
  TestHttpReply overByOne = Reply(200, full + "a");
  overByOne.noContentLength = true;  // found out only as the bytes come
  TestHttpReply announced = Reply(200, "a");
  announced.contentLength = 1ull << 40;  // refused on its head: the byte would come after either idle limit
  announced.pause = 120s;
  const std::map<std::string, TestHttpReply> replies = {{"/at-limit", Reply(200, full)},
                                                        {"/over-by-one", overByOne},
                                                        {"/announced-over", announced}};
  server_->setConcurrent(true);
  server_->setResponder([&](const RecordedRequest& request) {
    return replies.at(request.target.substr(request.target.find('/', 1)));
  });
  for (const auto& [path, reply] : replies) {
    postGet(json{{"id", path}, {"url", server_->url("/get" + path)}});
    postToken(json{{"endpoint", server_->url("/token" + path)}, {"body", "a=b"}});
  }
  ASSERT_TRUE(waitForAnswers(2 * replies.size(), 45s)) << view_->scripts.size();

  const std::string literal = "\"" + full + "\"";
  size_t taken = 0;
  std::vector<json> refused;
  for (const std::string& script : view_->scripts) {
    if (script.size() > kPageReplyLimitBytes) {
      // Too long for the page's stand-in: compared whole as text.
      EXPECT_TRUE(script == "window.inkora && window.inkora._onHttpGetResponse(\"\\/at-limit\", " + literal + ", null)" ||
                  script == "window.inkora && window.inkora._onTokenResponse(" + literal + ", null)")
          << script.substr(0, 80);
      ++taken;
    } else {
      refused.push_back(RunAnswerInPage(script));
    }
  }
  EXPECT_EQ(taken, 2u);
  std::multiset<std::string> refusedShapes;
  for (const json& got : refused) refusedShapes.insert(got.dump());
  EXPECT_EQ(refusedShapes, (std::multiset<std::string>{
                               json::array({"get", "/over-by-one", nullptr, kTooLarge}).dump(),
                               json::array({"get", "/announced-over", nullptr, kTooLarge}).dump(),
                               json::array({"token", nullptr, kTooLarge}).dump(),
                               json::array({"token", nullptr, kTooLarge}).dump(),
                           }));
  const std::string log = logSinceStart();
  for (const char* line : {"] [httpGet] Error: ", "] [PostTokenHandler] Network error: "}) {
    const std::string whole = line + std::string(kTooLarge) + "\n";
    size_t seen = 0;
    for (size_t at = log.find(whole); at != std::string::npos; at = log.find(whole, at + 1)) ++seen;
    EXPECT_EQ(seen, 2u) << whole << log;
  }
}

TEST_F(RelayTest, TokenAnswersArriveWhileHugeRepliesAreStillComingIn) {
  // A limit-sized reply whose last piece waits until the token round trips are
  // done, and one of twice the limit as fast as the machine sends it: every
  // token answer must reach the page while the first is still arriving.
  std::mutex mutex;
  std::condition_variable changed;
  bool roundTripsDone = false;
  TestHttpReply slow = Reply(200, std::string(kPageReplyLimitBytes, 'a'));
  slow.pause = 10ms;
  slow.pieceSize = kPageReplyLimitBytes / 16;
  slow.beforeLastPiece = [&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120s, [&] { return roundTripsDone; });
  };
  TestHttpReply huge = Reply(200, std::string(2 * kPageReplyLimitBytes, 'b'));
  huge.noContentLength = true;
  server_->setConcurrent(true);
  server_->setResponder([&](const RecordedRequest& request) {
    if (request.target == "/slow") return slow;
    if (request.target == "/huge") return huge;
    return Reply(200, "{\"access_token\":\"t\"}");
  });
  postGet(json{{"id", "slow"}, {"url", server_->url("/slow")}});
  postGet(json{{"id", "huge"}, {"url", server_->url("/huge")}});
  ASSERT_TRUE(server_->waitForRequests(2, 10s));

  auto answersTo = [&](const char* callback) {
    return std::count_if(view_->scripts.begin(), view_->scripts.end(), [&](const std::string& script) {
      return script.rfind(std::string("window.inkora && window.inkora.") + callback + "(", 0) == 0;
    });
  };
  constexpr int kRounds = 5;
  for (int round = 1; round <= kRounds; ++round) {
    postToken(json{{"endpoint", server_->url("/token")}, {"body", "grant_type=refresh_token"}});
    ASSERT_TRUE(PumpMainQueueUntil([&] { return answersTo("_onTokenResponse") == round; }, 60s)) << round;
  }
  // The slow reply is still coming in: only the huge one (refused) may have been answered.
  EXPECT_LE(answersTo("_onHttpGetResponse"), 1);
  {
    std::lock_guard lock(mutex);
    roundTripsDone = true;
  }
  changed.notify_all();

  ASSERT_TRUE(PumpMainQueueUntil([&] { return answersTo("_onHttpGetResponse") == 2; }, 60s));
  const std::string slowAnswer = "window.inkora && window.inkora._onHttpGetResponse(\"slow\", \"" + slow.body + "\", null)";
  for (const std::string& script : view_->scripts) {
    if (script.rfind("window.inkora && window.inkora._onHttpGetResponse(", 0) != 0) continue;
    if (script.size() > kPageReplyLimitBytes) {
      EXPECT_TRUE(script == slowAnswer) << script.substr(0, 80);
    } else {
      EXPECT_EQ(RunAnswerInPage(script), json::array({"get", "huge", nullptr, kTooLarge}));
    }
  }
  for (size_t i = 0; i < view_->scripts.size(); ++i) {
    if (view_->scripts[i].rfind("window.inkora && window.inkora._onTokenResponse(", 0) == 0) {
      EXPECT_EQ(answer(i), json::array({"token", "{\"access_token\":\"t\"}", nullptr}));
    }
  }
}

TEST_F(RelayTest, WhileTheRepliesBudgetIsSpentRepliesFailWithTheSizeErrorAndOtherMessagesAreAnswered) {
  const std::shared_ptr<platform::UrlReplyBudget> budget = bridge::pageReplyBudget();
  ASSERT_TRUE(PumpMainQueueUntil([&] { return budget->left() == budget->total(); }, 30s));
  ASSERT_TRUE(budget->take(budget->total()));
  server_->setConcurrent(true);
  server_->setDefaultReply(Reply(200, "small"));
  postGet(json{{"id", "spent"}, {"url", server_->url("/get")}});
  postToken(json{{"endpoint", server_->url("/token")}, {"body", "a=b"}});
  postGet(json{{"id", "bad"}, {"url", "not a url"}});
  ASSERT_TRUE(waitForAnswers(3)) << view_->scripts.size();
  const std::string spent = "Reply bodies in flight larger than 16777216 bytes";
  std::multiset<std::string> got;
  for (size_t i = 0; i < 3; ++i) got.insert(answer(i).dump());
  EXPECT_EQ(got, (std::multiset<std::string>{json::array({"get", "spent", nullptr, spent}).dump(),
                                             json::array({"token", nullptr, spent}).dump(),
                                             json::array({"get", "bad", nullptr, "Invalid URL"}).dump()}));
  budget->give(budget->total());

  // A reply holds its share until the page has its answer, then gives it back.
  postGet(json{{"id", "again"}, {"url", server_->url("/get")}});
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    held = budget->left() == budget->total() - 5;
    if (!held) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(held) << budget->left();
  ASSERT_TRUE(waitForAnswers(4));
  EXPECT_EQ(answer(3), json::array({"get", "again", "small", nullptr}));
  EXPECT_TRUE(PumpMainQueueUntil([&] { return budget->left() == budget->total(); }, 30s)) << budget->left();
}

TEST_F(RelayTest, AGetReplyThatTricklesIsNeverIdleForTenSecondsAndIsTaken) {
  // A byte every four seconds for twelve: slow, but never quiet for the limit.
  TestHttpReply trickle = Reply(200, "abc");
  trickle.pause = 4s;
  server_->enqueue(trickle);
  postGet(json{{"id", "trickle"}, {"url", server_->url("/trickle")}});
  ASSERT_TRUE(waitForAnswers(1, 30s));
  EXPECT_EQ(answer(0), json::array({"get", "trickle", "abc", nullptr}));
}

}  // namespace
