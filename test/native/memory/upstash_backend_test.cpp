/*
 * Runs the Upstash back-end against a scripted HTTP client, so no network is used. A test queues
 * the replies first, in the order the back-end will ask for them, then calls an operation and
 * compares its outcome, given as a short string, and the requests the client recorded. A put is
 * one pipeline request, a get is a single command, and delete, list and search read first and may
 * send a second request that depends on the first reply. The number of queued replies therefore
 * has to match the number of requests each call makes.
 */
#include "memory/backends/upstash_backend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../llm/stores/scripted_http_client.hpp"
#include "backend_outcomes.hpp"
#include "closed_spans.hpp"
#include "llm/llm_error.hpp"

namespace upstash_backend_test {

namespace {

using vornek::llm::HttpMethod;
using vornek::llm::LlmError;
using vornek::memory::entry_to_json;
using vornek::memory::StoredEntry;
using vornek::memory::UpstashBackend;
using vornek::memory::testing::Backend;
using vornek::memory::testing::BackendCalls;
using vornek::memory::testing::entry_with;
using vornek::memory::testing::nested_arrays;
using vornek::testing::ScriptedHttpClient;
using Headers = vornek::llm::HttpHeaders;

// Distinctive enough that finding it in an error message can only mean the token leaked there.
const std::string kToken = "tok-9f8e7d-secret";

// A JSON string's text, quotes included.
std::string quoted(const std::string& text) {
  // An entry is stored as JSON text inside a JSON command, so it is encoded twice: {"id":"a"}
  // travels as "{\"id\":\"a\"}".
  return nlohmann::json(text).dump();
}

class UpstashBackendTest : public ::testing::Test, public BackendCalls {
 protected:
  // Shared with the back-end that make builds, so a test can still queue replies and read requests
  // after the back-end exists. gtest creates a new fixture for each test, so no script carries
  // over to the next one.
  std::shared_ptr<ScriptedHttpClient> http = std::make_shared<ScriptedHttpClient>();

  Backend make(std::string url = "https://db.example", std::string token = kToken,
               std::string prefix = "vornek:memory:") {
    return std::make_shared<UpstashBackend>(std::move(url), std::move(token), std::move(prefix),
                                            http);
  }
  //! The bodies sent so far, in order.
  std::vector<std::string> bodies() const {
    // A request without a body still takes a place in the list, so indexes and counts here match
    // those of http->requests().
    std::vector<std::string> out;
    for (const auto& r : http->requests()) out.push_back(r.body.value_or("(none)"));
    return out;
  }
  void reply(const std::string& body) { http->push(200, body); }
};

}  // namespace

TEST_F(UpstashBackendTest, RequestsArePostsWithBearerAndJsonBodies) {
  // Both trailing slashes must go, otherwise the pipeline address below would contain extra ones.
  Backend b = make("https://db.example//");
  EXPECT_EQ(std::static_pointer_cast<UpstashBackend>(b)->url(), "https://db.example");
  StoredEntry e = entry_with("a", {});
  // A pipeline reply has one element per command, here SET and SADD.
  reply(R"([{"result":"OK"},{"result":1}])");
  EXPECT_EQ(put(b, e), "ok");
  reply(R"({"result":null})");
  EXPECT_EQ(get(b, "a"), "none");

  const auto requests = http->requests();
  // Stops before the indexing below if a request is missing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://db.example/pipeline");
  EXPECT_EQ(requests[1].url, "https://db.example");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, HttpMethod::Post);
    EXPECT_EQ(r.headers, (Headers{{"Authorization", "Bearer " + kToken},
                                  {"Content-Type", "application/json"}}));
    EXPECT_TRUE(r.query_params.empty());
  }
  // A put without bands is exactly two commands.
  EXPECT_EQ(*requests[0].body, R"([["SET","vornek:memory:entry:a",)" + quoted(*entry_to_json(e)) +
                                   R"(],["SADD","vornek:memory:ids","a"]])");
  EXPECT_EQ(*requests[1].body, R"(["GET","vornek:memory:entry:a"])");
}

// An empty token still sends the header, as "Bearer " with nothing after it. The prefix is used
// exactly as given, with no separator added: "p/" gives p/entry:a and p/ids.
TEST_F(UpstashBackendTest, EmptyTokenAndCustomPrefix) {
  Backend b = make("http://127.0.0.1:1/", "", "p/");
  reply(R"([{"result":"OK"},{"result":1},{"result":1},{"result":1}])");
  EXPECT_EQ(put(b, entry_with("a", {"B1", "B2"})), "ok");
  reply(R"({"result":["a"]})");
  // The id is still in the band's set but its entry is gone, so the search skips it and finds
  // nothing.
  reply(R"({"result":[null]})");
  EXPECT_EQ(search(b, {"B1"}, 5), "");
  reply(R"({"result":3})");
  EXPECT_EQ(len(b), "3");
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].headers[0],
            (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:1/pipeline");
  const std::string put_body = *requests[0].body;
  // The first 20 characters end just after the key's comma. The entry text that follows is left
  // out of this check, and the next one covers the rest up to the closing brackets, which also
  // proves that the band commands come last.
  EXPECT_EQ(put_body.substr(0, 20), R"([["SET","p/entry:a",)");
  EXPECT_NE(
      put_body.find(R"(["SADD","p/ids","a"],["SADD","p/bands:B1","a"],["SADD","p/bands:B2","a"]])"),
      std::string::npos);
  EXPECT_EQ(bodies()[1], R"(["SUNION","p/bands:B1"])");
  EXPECT_EQ(bodies()[2], R"(["MGET","p/entry:a"])");
  EXPECT_EQ(bodies()[3], R"(["SCARD","p/ids"])");
}

TEST_F(UpstashBackendTest, DeleteReadsTheStoredBandsAndSendsOnePipeline) {
  Backend b = make();
  StoredEntry stored = entry_with("a", {"x", "y", "z"});
  // Delete has to fetch the entry first, because the stored bands tell it which sets hold the id.
  // Three bands then make five commands: DEL, SREM on the id set and one SREM per band.
  reply(R"({"result":)" + quoted(*entry_to_json(stored)) + "}");
  reply(R"([{"result":1},{"result":1},{"result":1},{"result":1},{"result":1}])");
  EXPECT_EQ(remove(b, "a"), "true");
  ASSERT_EQ(bodies().size(), 2u);
  EXPECT_EQ(bodies()[1],
            R"([["DEL","vornek:memory:entry:a"],["SREM","vornek:memory:ids","a"],)"
            R"(["SREM","vornek:memory:bands:x","a"],["SREM","vornek:memory:bands:y","a"],)"
            R"(["SREM","vornek:memory:bands:z","a"]])");
  EXPECT_EQ(http->requests()[1].url, "https://db.example/pipeline");

  // A missing entry: one request and false.
  reply(R"({"result":null})");
  EXPECT_EQ(remove(b, "gone"), "false");
  EXPECT_EQ(bodies().size(), 3u);
}

TEST_F(UpstashBackendTest, ListAndSearchRequestCounts) {
  Backend b = make();
  // No bands: nothing sent.
  EXPECT_EQ(search(b, {}, 3), "");
  EXPECT_EQ(bodies().size(), 0u);
  // Limit 0: the SUNION alone.
  reply(R"({"result":["a","b"]})");
  EXPECT_EQ(search(b, {"A"}, 0), "");
  EXPECT_EQ(bodies().size(), 1u);
  // Ten matching ids at limit 3: an MGET of exactly the first three.
  reply(R"({"result":["i0","i1","i2","i3","i4","i5","i6","i7","i8","i9"]})");
  // The limit is applied to the ids before the entries are fetched. The null for i1 is not made up
  // for by i3, so a search at limit 3 may return two entries although more ids matched.
  reply("{\"result\":[" + quoted(*entry_to_json(entry_with("i0", {"A"}))) + ",null," +
        quoted(*entry_to_json(entry_with("i2", {"A"}))) + "]}");
  EXPECT_EQ(search(b, {"A", "B"}, 3), "i0,i2");
  EXPECT_EQ(bodies()[1], R"(["SUNION","vornek:memory:bands:A","vornek:memory:bands:B"])");
  EXPECT_EQ(
      bodies()[2],
      R"(["MGET","vornek:memory:entry:i0","vornek:memory:entry:i1","vornek:memory:entry:i2"])");
  // A null result for SMEMBERS, SUNION or MGET is an empty list.
  reply(R"({"result":null})");
  EXPECT_EQ(list(b), "");
  reply(R"({"result":null})");
  EXPECT_EQ(search(b, {"A"}, 3), "");
  reply(R"({"result":["a"]})");
  reply(R"({"result":null})");
  EXPECT_EQ(list(b), "");
  // One request for limit 0, two for the ten ids, one each for the null SMEMBERS and the null
  // SUNION, and two for the list whose MGET is null: 1 + 2 + 1 + 1 + 2 = 7.
  EXPECT_EQ(bodies().size(), 7u);
}

TEST_F(UpstashBackendTest, RepliesOfTheWrongShape) {
  Backend b = make();
  struct Case {
    const char* reply;
    // A plain function pointer, which lambdas without captures convert to. They cannot hold the
    // fixture, so it is passed in as an argument.
    std::string (*call)(UpstashBackendTest&, Backend);
    std::string outcome;
  };
  auto get_a = [](UpstashBackendTest& t, Backend b) { return t.get(b, "a"); };
  auto list_all = [](UpstashBackendTest& t, Backend b) { return t.list(b); };
  auto count = [](UpstashBackendTest& t, Backend b) { return t.len(b); };
  const std::string be = "backend error: Upstash";
  // A reply may be an object or an array in the order result, error, which is why [5] counts as 5.
  // A missing result reads as null, and an error wins over a result in the same reply. Each case
  // must use up exactly one reply, or the next case would receive a leftover: the list cases fail
  // on the id list, before an MGET is sent.
  const Case cases[] = {
      {R"({"result":5})", get_a, be + ": expected string|null, got 5"},
      {R"({})", get_a, "none"},
      {R"(["v",null])", get_a, "serialization error: "},  // a text that is no entry
      {R"({"result":"x","error":"ERR boom"})", get_a, be + " command error: ERR boom"},
      {R"({"result":{"a":1}})", list_all, be + R"(: expected array, got {"a":1})"},
      {R"({"result":["a",null]})", list_all, be + ": unexpected null in string array"},
      {R"({"result":["a",7]})", list_all, be + ": expected string in array, got 7"},
      {R"({"result":5})", count, "5"},
      {R"([5])", count, "5"},
      {R"({"result":-1})", count, be + ": number -1 is not a valid u64"},
      {R"({"result":2.5})", count, be + ": number 2.5 is not a valid u64"},
      {R"({"result":"5"})", count, be + R"(: expected number, got "5")"},
      {R"({"result":5} x)", count, "serialization error: trailing characters at line 1 column 14"},
      {R"(5)", count,
       "serialization error: invalid type: integer `5`, expected struct UpstashReply"},
      {R"({"error":5})", count,
       "serialization error: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    reply(c.reply);
    const std::string got = c.call(*this, b);
    // Compares only as many characters as the case gives, so a case can leave out the end of a
    // long parser message.
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome);
  }
  // MGET elements are strings or null.
  reply(R"({"result":["a"]})");
  reply(R"({"result":[true]})");
  // This failure lies in the second request of list, so it needs two replies and cannot be a row
  // of the table.
  EXPECT_EQ(list(b), be + ": expected string|null in mget array, got true");
}

TEST_F(UpstashBackendTest, StatusTransportAndPipelineFailures) {
  Backend b = make();
  // The byte 0xff is not valid UTF-8, so the message must carry the replacement character U+FFFD,
  // bytes EF BF BD, in its place.
  http->push(401, "bad \xff token");
  EXPECT_EQ(get(b, "a"), "backend error: Upstash 401 error: bad \xEF\xBF\xBD token");
  http->push(std::unexpected(LlmError::request("connection refused")));
  const std::string transport = get(b, "a");
  EXPECT_EQ(transport.substr(0, 35), "backend error: Upstash HTTP error: ");
  EXPECT_NE(transport.find("connection refused"), std::string::npos);

  // The second of three replies failed: its error is the put's; nothing is sent to undo.
  reply(R"([{"result":"OK"},{"error":"WRONGTYPE no"},{"error":"later"}])");
  EXPECT_EQ(put(b, entry_with("a", {"A"})), "backend error: Upstash pipeline error: WRONGTYPE no");
  // Two gets and one put: a failed pipeline sends no further request, so the SET that succeeded
  // stays in place.
  EXPECT_EQ(bodies().size(), 3u);
  // A pipeline's reply is a list of replies.
  reply(R"({"result":[]})");
  const std::string not_a_list = put(b, entry_with("a", {}));
  EXPECT_EQ(not_a_list.substr(0, 20), "serialization error:");
  EXPECT_NE(not_a_list.find("expected a sequence"), std::string::npos) << not_a_list;
}

// Server text can reach a message in three ways, each tried once: the body of a failed status, the
// error of a single command and the error inside a pipeline.
TEST_F(UpstashBackendTest, TheTokenIsInNoMessage) {
  Backend b = make();
  http->push(403, "token " + kToken + " is not allowed");
  http->push(200, R"({"error":"bad token )" + kToken + R"("})");
  http->push(200, R"([{"error":"bad token )" + kToken + R"("}])");
  // Braced initializers are evaluated from left to right, so the calls take the three replies in
  // the order they were queued.
  const std::string messages[] = {get(b, "a"), get(b, "a"), put(b, entry_with("a", {}))};
  for (const std::string& m : messages) EXPECT_EQ(m.find(kToken), std::string::npos) << m;
  EXPECT_EQ(messages[0], "backend error: Upstash 403 error: token [redacted] is not allowed");
}

TEST_F(UpstashBackendTest, TooDeepMetadataIsRefusedUnsent) {
  Backend b = make();
  StoredEntry deep = entry_with("deep", {"A"});
  // 127 arrays plus the entry itself make 128 levels, one more than can be read back.
  deep.metadata = nested_arrays(127);
  EXPECT_EQ(put(b, deep), "serialization error: recursion limit exceeded");
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(UpstashBackendTest, EachOperationRunsInASpanNamedAfterIt) {
  Backend b = make();
  auto lines = std::make_shared<std::vector<std::string>>();
  {
    // The guard's block ends before the lines are compared, so recording covers just these six
    // calls.
    auto guard = vornek::memory::testing::record_closed_spans(lines);
    reply(R"([{"result":"OK"},{"result":1}])");
    EXPECT_EQ(put(b, entry_with("a", {})), "ok");
    reply(R"({"result":null})");
    EXPECT_EQ(get(b, "b"), "none");
    reply(R"({"result":null})");
    EXPECT_EQ(remove(b, "c"), "false");
    reply(R"({"result":[]})");
    EXPECT_EQ(list(b), "");
    reply(R"({"result":0})");
    EXPECT_EQ(len(b), "0");
    EXPECT_EQ(search(b, {}, 7), "");
  }
  const std::string t = "INFO vornek_memory_valkey::upstash: ";
  // The whole list is compared, so an extra span would fail the test too. The read inside delete
  // adds no line of its own, and the search without bands has a span although it sends nothing.
  EXPECT_EQ(*lines,
            (std::vector<std::string>{t + "put id=a", t + "get id=b", t + "delete id=c", t + "list",
                                      t + "len", t + "search_by_bands limit=7"}));
}

}  // namespace upstash_backend_test
