// Requests in flight: many at once each get their own answer, and a server
// that goes quiet ends each relay's request by its own idle limit.
#include "relays/relay_test_support.h"

#include <map>
#include <set>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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

}  // namespace
