// The response cache: which calls reach the wrapped model, what comes back, and the key and
// digest that decide it; time comes from a clock the test moves.

#include "llm/cached_model.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/async_support.hpp"
#include "common/duration.hpp"
#include "common/sip_hash.hpp"
#include "event_capture.hpp"
#include "llm/content/content_part.hpp"
#include "runtime/task.hpp"
#include "scripted_model.hpp"

namespace cached_model_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek::llm;
using vornek::common::Duration;
using vornek::llm::testing::complete_once;
using vornek::llm::testing::EventCapture;
using vornek::llm::testing::request_saying;
using vornek::llm::testing::response_saying;
using vornek::llm::testing::ScriptedAnswer;
using vornek::llm::testing::ScriptedModel;
using vornek::llm::testing::ScriptedStreamAnswer;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

using Outcome = std::expected<ModelResponse, LlmError>;
using Json = nlohmann::json;

//! A steady clock that moves only when told.
struct TestClock {
  // Atomic because the cache may read the clock on a runtime thread while the test moves it from
  // its own. It starts above zero, and the tests rely only on differences.
  std::atomic<Duration::rep> ns{1'000'000'000};
  CachedModel::TimePoint now() const {
    return CachedModel::TimePoint(
        std::chrono::duration_cast<CachedModel::TimePoint::duration>(Duration(ns.load())));
  }
  void advance(Duration by) { ns.fetch_add(by.count()); }
};

// The returned function shares ownership of the clock, so the clock lasts as long as the cache
// that calls it.
CachedModel::Clock clock_of(const std::shared_ptr<TestClock>& clock) {
  return [clock] { return clock->now(); };
}

//! The requests of the tables, by name: "q" and then variants of it that differ in one field.
ModelRequest named_request(const std::string& name) {
  // The first character is the message text and what follows the colon names the variant:
  // "q:top_p" gives "q" and "top_p". A bare "q" leaves the variant empty, so none of the
  // conditions below applies. An unknown variant would silently give the plain request.
  ModelRequest r = request_saying(name.substr(0, 1));
  const std::string variant = name.size() > 2 ? name.substr(2) : "";
  // temperature and top_p get the same value on purpose: their bytes in the key are then equal,
  // which gives the tables two different requests with one key.
  if (variant == "temperature") r.temperature = 0.5f;
  if (variant == "top_p") r.top_p = 0.5f;
  if (variant == "max_tokens") r.max_tokens = 100;
  if (variant == "tools")
    r.tools.push_back(ToolDefinition{"search", "finds", Json::parse(R"({"type":"object"})")});
  if (variant == "format") r.response_format = Json::parse(R"({"type":"json_object"})");
  if (variant == "modalities") r.modalities = std::vector<std::string>{"text"};
  // "inner" is the id numbering_model gives its model, so this override names the model that would
  // be used anyway.
  if (variant == "model=inner") r.model = "inner";
  if (variant == "model=other") r.model = "other";
  if (variant == "choice=auto") r.tool_choice = Json("auto");
  if (variant == "choice=none") r.tool_choice = Json("none");
  if (variant == "image") r.image_config = Json::parse(R"({"size":"1024x1024"})");
  if (variant == "audio") r.audio_config = Json::parse(R"({"voice":"alloy"})");
  if (variant == "history")
    r.messages.push_back(ChatMessage{ChatRole::Assistant, MessageContent(std::string("ok"))});
  return r;
}

//! Answers call n of a request saying x with "x#n"; the calls listed in `failing` fail.
std::shared_ptr<ScriptedModel> numbering_model(std::vector<std::size_t> failing = {}) {
  return std::make_shared<ScriptedModel>(
      "inner", [failing](const ModelRequest& request, std::size_t call) -> ScriptedAnswer {
        // `failing` holds numbers of calls that reach the model, not of steps. A failed call uses
        // up its number and shows it as the timeout, so after failures 0 and 1 the next answer is
        // "q#2". A cache hit uses no number, which is why a repeated "q#0" must come from the
        // cache.
        for (std::size_t f : failing)
          if (f == call) return {std::unexpected(LlmError::timeout(call))};
        return {response_saying(request.messages.front().content.as_text().value_or("") + "#" +
                                std::to_string(call))};
      });
}

std::string shown(const Outcome& outcome) {
  return outcome ? outcome->content.value_or("") : "error: " + outcome.error().message();
}

// The complete line expected for a hit, with the key in decimal. The key is dereferenced
// unchecked, so the request must be one that has a key.
std::string hit_line(const ModelRequest& request) {
  return "DEBUG vornek_llm::cache cache hit key=" +
         std::to_string(request_cache_key(request, "inner")->key);
}

struct Step {
  Duration advance;     // moved on the clock before the call
  std::string request;  // a name for named_request
  std::string expect;   // the content (or "error: ...") that comes back
  bool hit;             // answered from the cache: the model is not called, an event is logged
};

// One cache with its settings and the calls made on it in order; the steps share the cache, the
// clock and the model, so each depends on those before it.
struct Scenario {
  const char* name;
  std::uint64_t ttl_seconds;
  std::size_t max_entries;
  CacheStrategy strategy;
  std::vector<std::size_t> failing;  // the model calls that fail
  std::vector<Step> steps;
};

}  // namespace

// In the row with two entries, "oldest" means stored first, not used last. a, b and c are stored
// at 1, 2 and 3 ns, so c evicts a. Then c is hit at 4 and b at 5, and storing a again at 6 evicts
// b although b was used more recently than c. So c is still a hit at 7, and b needs the model
// again.
TEST(CachedModel, CallsHitsAndEvictionTable) {
  // Created before the first call, at debug level, since the hit lines it has to catch are DEBUG
  // events.
  EventCapture events("debug");
  auto rt = make_runtime();
  // In nanoseconds this many seconds would overflow 64 bits, so a plain conversion could make
  // entries expire at once. The row using it moves the clock by 250 years, which still fits a
  // signed 64-bit count of nanoseconds (about 292 years).
  constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();
  const auto ns = 1ns;
  const Scenario scenarios[] = {
      {"identical requests within the time to live",
       60,
       10,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q", "q#0", false}, {30s, "q", "q#0", true}}},
      {"strategy None passes everything through",
       60,
       10,
       CacheStrategy::None,
       {},
       {{0s, "q", "q#0", false}, {0s, "q", "q#1", false}}},
      {"AnthropicEphemeral and Auto cache alike",
       60,
       10,
       CacheStrategy::AnthropicEphemeral,
       {},
       {{0s, "q", "q#0", false}, {0s, "q", "q#0", true}}},
      {"Auto", 60, 10, CacheStrategy::Auto, {}, {{0s, "q", "q#0", false}, {0s, "q", "q#0", true}}},
      {"every deciding field gets its own entry",
       60,
       100,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q", "q#0", false},
        {0s, "q:temperature", "q#1", false},
        {0s, "q:max_tokens", "q#2", false},
        {0s, "q:tools", "q#3", false},
        {0s, "q:format", "q#4", false},
        {0s, "q:modalities", "q#5", false},
        {0s, "q:model=other", "q#6", false},
        {0s, "r", "r#7", false},
        {0s, "q:history", "q#8", false},
        {0s, "q", "q#0", true},
        {0s, "q:temperature", "q#1", true},
        {0s, "q:max_tokens", "q#2", true},
        {0s, "q:tools", "q#3", true},
        {0s, "q:format", "q#4", true},
        {0s, "q:modalities", "q#5", true},
        {0s, "q:model=other", "q#6", true},
        {0s, "r", "r#7", true},
        {0s, "q:history", "q#8", true}}},
      {"an override equal to the inner id is the same request",
       60,
       10,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q", "q#0", false}, {0s, "q:model=inner", "q#0", true}}},
      // The key cannot tell these apart; the stored digest can. A differing digest is a miss
      // whose response then replaces the entry.
      {"temperature 0.5 and top_p 0.5 share a key, not an answer",
       60,
       10,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q:temperature", "q#0", false},
        {0s, "q:top_p", "q#1", false},
        {0s, "q:top_p", "q#1", true},
        {0s, "q:temperature", "q#2", false}}},
      {"two tool_choice values",
       60,
       10,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q:choice=auto", "q#0", false},
        {0s, "q:choice=none", "q#1", false},
        {0s, "q:choice=none", "q#1", true},
        {0s, "q", "q#2", false}}},
      {"image_config and audio_config count",
       60,
       10,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q", "q#0", false},
        {0s, "q:image", "q#1", false},
        {0s, "q:audio", "q#2", false},
        {0s, "q:audio", "q#2", true}}},
      {"an age of exactly the time to live is fresh, a nanosecond more is stale",
       10,
       10,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q", "q#0", false},
        {10s, "q", "q#0", true},
        {ns, "q", "q#1", false},
        {10s, "q", "q#1", true}}},
      {"time to live 0: stored, but stale a nanosecond later",
       0,
       10,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q", "q#0", false},
        {ns, "q", "q#1", false},
        {0s, "q", "q#1", true},
        {ns, "q", "q#2", false}}},
      {"time to live 2^64 - 1 seconds never expires",
       kForever,
       10,
       CacheStrategy::ContentHash,
       {},
       {{0s, "q", "q#0", false}, {std::chrono::hours(24 * 365 * 250), "q", "q#0", true}}},
      {"two entries: a third evicts the oldest",
       60,
       2,
       CacheStrategy::ContentHash,
       {},
       {{ns, "a", "a#0", false},
        {ns, "b", "b#1", false},
        {ns, "c", "c#2", false},
        {ns, "c", "c#2", true},
        {ns, "b", "b#1", true},
        {ns, "a", "a#3", false},
        {ns, "c", "c#2", true},
        {ns, "b", "b#4", false}}},
      {"storing a present key again evicts nothing",
       5,
       2,
       CacheStrategy::ContentHash,
       {},
       {{0s, "a", "a#0", false},
        {3s, "b", "b#1", false},
        {3s, "a", "a#2", false},
        {0s, "b", "b#1", true},
        {0s, "a", "a#2", true}}},
      {"max_entries 0 holds one entry",
       60,
       0,
       CacheStrategy::ContentHash,
       {},
       {{ns, "a", "a#0", false},
        {ns, "a", "a#0", true},
        {ns, "b", "b#1", false},
        {ns, "b", "b#1", true},
        {ns, "a", "a#2", false}}},
      {"errors are not stored",
       60,
       10,
       CacheStrategy::ContentHash,
       {0, 1},
       {{0s, "q", "error: timed out after 0ms", false},
        {0s, "q", "error: timed out after 1ms", false},
        {0s, "q", "q#2", false},
        {0s, "q", "q#2", true}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Each scenario gets a new clock, model and cache, so call numbers start at 0 again and no
    // entry carries over from the row before.
    auto clock = std::make_shared<TestClock>();
    auto inner = numbering_model(scenario.failing);
    auto cached = CachedModel::create(inner, scenario.ttl_seconds, scenario.max_entries,
                                      scenario.strategy, clock_of(clock));
    EXPECT_EQ(cached->model_id(), "inner");
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + step.request);
      // Advances add up over the steps. In the row that stores a again, with a time to live of 5
      // s, the clock stands at 6 s by the third step: a is 6 s old and is fetched anew, while b,
      // stored at 3 s, is 3 s old and still a hit.
      clock->advance(step.advance);
      const std::size_t calls_before = inner->calls();
      const Outcome outcome = value_of(*rt, complete_once(cached, named_request(step.request)));
      EXPECT_EQ(shown(outcome), step.expect);
      // Together with the text this tells a real hit from an answer that merely looks right: a hit
      // leaves the count alone, and a miss, even one that fails, raises it by one.
      EXPECT_EQ(inner->calls(), calls_before + (step.hit ? 0 : 1));
      const std::vector<std::string> expected_events =
          step.hit ? std::vector<std::string>{hit_line(named_request(step.request))}
                   : std::vector<std::string>{};
      // Checked at each step, so a hit has to log exactly one line with its own key and a miss
      // none; this needs take() to hand out the lines and leave the capture empty.
      EXPECT_EQ(events.take(), expected_events);
    }
  }
  rt.reset();
}

// A hit hands out a copy: the caller may change it, the next hit is as stored.
TEST(CachedModel, AHitIsACopyOfTheWholeResponse) {
  auto rt = make_runtime();
  // Fills in finish reason, cost and usage as well as the text, so that a field lost on the way
  // into or out of the cache would break the equality below.
  ModelResponse full = response_saying("text", "gpt-x");
  full.finish_reason = "stop";
  full.cost = 0.5;
  full.usage = TokenUsage{.prompt_tokens = 1, .completion_tokens = 2, .total_tokens = 3};
  auto inner = ScriptedModel::always("inner", full);
  auto cached = CachedModel::create(inner, 60, 10, CacheStrategy::ContentHash);
  // A miss: this call returns the model's own response and stores it.
  EXPECT_EQ(*value_of(*rt, complete_once(cached, request_saying("q"))), full);
  Outcome first_hit = value_of(*rt, complete_once(cached, request_saying("q")));
  ASSERT_TRUE(first_hit);
  EXPECT_EQ(*first_hit, full);
  // Changes the caller's object only; if the hit shared its content with the stored entry, the
  // next call would return "changed".
  first_hit->content = "changed";
  EXPECT_EQ(*value_of(*rt, complete_once(cached, request_saying("q"))), full);
  // One call for three answers, so the second and third did come from the cache.
  EXPECT_EQ(inner->calls(), 1u);
  rt.reset();
}

namespace {

// Reads a stream to its end and joins the deltas. If opening fails, the error's message is
// returned in place of text; an item that holds no chunk adds nothing, and reading goes on until
// next() gives an empty result.
Awaitable<std::string> stream_once(std::shared_ptr<CompletionModel> model, ModelRequest request) {
  auto opening = model->stream(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return opened.error().message();
  std::string seen;
  for (;;) {
    auto next = (*opened)->next();
    auto item = co_await std::move(next);
    if (!item) break;
    if (*item) seen += (*item)->delta.value_or("");
  }
  co_return seen;
}

}  // namespace

TEST(CachedModel, StreamsNeitherReadNorFillTheCache) {
  EventCapture events("debug");
  auto rt = make_runtime();
  // Two scripts, one for complete and one for streams, but a single call counter: after "q#0" the
  // first stream is "s1". The numbers therefore show the order in which calls reached the model,
  // whatever their kind.
  auto inner = std::make_shared<ScriptedModel>(
      "inner",
      [](const ModelRequest& request, std::size_t call) {
        return ScriptedAnswer{response_saying(
            request.messages.front().content.as_text().value_or("") + "#" + std::to_string(call))};
      },
      [](const ModelRequest&, std::size_t call) -> ScriptedStreamAnswer {
        return std::vector<CompletionStreamItem>{StreamChunk{.delta = "s" + std::to_string(call)}};
      });
  auto cached = CachedModel::create(inner, 60, 10, CacheStrategy::ContentHash);
  EXPECT_EQ(shown(value_of(*rt, complete_once(cached, request_saying("q")))), "q#0");
  // Cached for complete, yet every stream reaches the model.
  EXPECT_EQ(value_of(*rt, stream_once(cached, request_saying("q"))), "s1");
  EXPECT_EQ(value_of(*rt, stream_once(cached, request_saying("q"))), "s2");
  // A streamed request left nothing behind for complete.
  EXPECT_EQ(value_of(*rt, stream_once(cached, request_saying("r"))), "s3");
  EXPECT_EQ(shown(value_of(*rt, complete_once(cached, request_saying("r")))), "r#4");
  // And the complete entry is still there.
  EXPECT_EQ(shown(value_of(*rt, complete_once(cached, request_saying("q")))), "q#0");
  // The calls are q#0, s1, s2, s3 and r#4; the last request for "q" was a hit and adds none. It is
  // also the only one that logs a line.
  EXPECT_EQ(inner->calls(), 5u);
  EXPECT_EQ(events.take(), std::vector<std::string>{hit_line(request_saying("q"))});
  rt.reset();
}

// Messages without a JSON text (a file path that is not UTF-8) give no key: such a request goes
// to the model every time and nothing is stored for it.
TEST(CachedModel, ARequestWithoutJsonTextBypassesTheCache) {
  auto rt = make_runtime();
  auto inner = ScriptedModel::always("inner", response_saying("fresh"));
  auto cached = CachedModel::create(inner, 60, 10, CacheStrategy::ContentHash);
  ModelRequest unwritable;
  unwritable.messages.push_back(
      ChatMessage{ChatRole::User, MessageContent(ImageContent{FileSource{"/tmp/\xff.png"}})});
  // Both functions report the missing JSON text by an absent result, which the cache has to check
  // before it looks anything up.
  EXPECT_FALSE(request_cache_key(unwritable, "inner"));
  EXPECT_FALSE(cache_key_input(unwritable, "inner"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(shown(value_of(*rt, complete_once(cached, unwritable))), "fresh");
  }
  // The model gives the same text each time, so the count is what shows that none of the three
  // answers came from the cache.
  EXPECT_EQ(inner->calls(), 3u);
  rt.reset();
}

namespace {

// Writes the lowest byte first: 0x3F000000 with count 4 becomes 00 00 00 3F. The count may be at
// most 8, because a shift by 64 bits or more is undefined.
std::string le_bytes(std::uint64_t value, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

// The key is fed exactly the listed pieces, in order, each text ended by 0xFF.
TEST(CacheKey, BytesFedToTheKey) {
  ModelRequest full = request_saying("hi");
  full.model = "m2";
  full.temperature = 0.5f;  // 0x3F000000
  full.max_tokens = 7;
  full.top_p = 0.25f;  // 0x3E800000
  full.tools.push_back(ToolDefinition{"t", "d", Json::object()});
  full.response_format = Json::parse(R"({"type":"json_object"})");
  full.modalities = std::vector<std::string>{"text", "audio"};
  full.tool_choice = Json("auto");  // takes no part in the key
  const std::string messages = *ChatMessage::serialize_json(full.messages);
  // Pins the message text first, so that a change in serialisation is reported here and not as a
  // mismatch of long byte strings.
  ASSERT_EQ(messages, R"([{"role":"user","content":"hi"}])");
  // Texts end in 0xFF, a byte that does not occur in UTF-8, so neighbouring texts cannot run
  // together. Numbers have a fixed width and need no end mark, and the modalities are led by their
  // count as eight bytes. The literals are split after \xFF because a hex escape takes in the hex
  // digits that follow: "\xFFaudio" would swallow the a.
  const std::string expected =
      std::string("m2\xFF") + messages + "\xFF" + le_bytes(0x3F000000, 4) + le_bytes(7, 4) +
      le_bytes(0x3E800000, 4) + R"([{"name":"t","description":"d","parameters":{}}])" + "\xFF" +
      R"({"type":"json_object"})" + "\xFF" + le_bytes(2, 8) + "text\xFF" + "audio\xFF";
  EXPECT_EQ(cache_key_input(full, "inner"), expected);
  const auto key = request_cache_key(full, "inner");
  ASSERT_TRUE(key);
  // Hashes the bytes written out above instead of calling the code under test twice, so a change
  // of the input or of the hash function fails here.
  EXPECT_EQ(key->key,
            vornek::common::sip_hash_1_3_zero_key(
                {reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()}));

  // Without the optional fields: the model name comes from the inner model, nothing else is fed.
  const ModelRequest bare = request_saying("hi");
  // An absent field leaves no mark at all. That is why a request with just temperature 0.5 and one
  // with just top_p 0.5 feed the same bytes, and why the digest has to tell them apart.
  EXPECT_EQ(cache_key_input(bare, "inner"), std::string("inner\xFF") + messages + "\xFF");
}

// Which requests share a key, and which of those share a digest as well.
TEST(CacheKey, KeyAndDigestTable) {
  struct Row {
    const char* a;
    const char* b;
    // The digest is the finer of the two: rows with different keys have different digests too,
    // while tool_choice, image_config and audio_config change the digest alone.
    bool same_key;
    bool same_digest;
  };
  const Row rows[] = {
      {"q", "q", true, true},
      {"q", "q:model=inner", true, true},
      {"q", "q:model=other", false, false},
      {"q:temperature", "q:top_p", true, false},
      {"q:temperature", "q:max_tokens", false, false},
      {"q", "q:choice=auto", true, false},
      {"q:choice=auto", "q:choice=none", true, false},
      {"q", "q:image", true, false},
      {"q", "q:audio", true, false},
      {"q", "q:tools", false, false},
      {"q", "q:format", false, false},
      {"q", "q:modalities", false, false},
      {"q", "r", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    const auto a = request_cache_key(named_request(row.a), "inner");
    const auto b = request_cache_key(named_request(row.b), "inner");
    // Stops the test if either request has no key, since both are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->key == b->key, row.same_key);
    EXPECT_EQ(a->digest == b->digest, row.same_digest);
  }
  // An empty modality list is not an absent one, in the key and in the digest.
  ModelRequest empty_list = request_saying("q");
  empty_list.modalities = std::vector<std::string>{};
  // An empty list still feeds its count, eight zero bytes by the layout in BytesFedToTheKey, where
  // an absent list feeds nothing.
  EXPECT_NE(request_cache_key(empty_list, "inner")->key,
            request_cache_key(request_saying("q"), "inner")->key);
}

// Eight threads look up and store at once, on a cache smaller than the set of requests, so that
// entries are evicted and replaced all the time: every answer must be the one for its request.
TEST(CachedModel, EightThreadsHitAndStoreAtOnce) {
  // One runtime thread for each worker: the workers hold their threads while they wait for one
  // another below, so with fewer threads some would not start until the others gave up.
  auto rt = make_runtime(8);
  auto inner = std::make_shared<ScriptedModel>("inner", [](const ModelRequest& request,
                                                           std::size_t) {
    return ScriptedAnswer{response_saying(request.messages.front().content.as_text().value_or(""))};
  });
  inner->keep_requests = false;
  // Five entries for the eight tags k0 to k7, so storing keeps pushing out entries that other
  // workers are about to ask for. The hour to live rules out expiry as a cause of misses.
  auto cached = CachedModel::create(inner, 3600, 5, CacheStrategy::ContentHash);
  constexpr int kThreads = 8;
  constexpr int kCalls = 400;
  std::atomic<int> wrong{0};
  std::atomic<int> started{0};
  // Takes what it needs as parameters, which the coroutine keeps in its frame; captures would live
  // in the lambda object instead. The two counters are passed by pointer and remain valid because
  // the test waits for the tasks before it returns.
  auto worker = [](std::shared_ptr<CachedModel> model, int thread, std::atomic<int>* wrong,
                   std::atomic<int>* started) -> Awaitable<void> {
    started->fetch_add(1);
    // Start together (for at most a second), so that the calls really overlap.
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    while (started->load() < kThreads && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    for (int i = 0; i < kCalls; ++i) {
      // Thread 2 in round 5 asks for (6 + 5) % 8 = 3, so "k3". In any one round the eight threads
      // start from different offsets and ask for eight different tags, yet each thread goes
      // through all of them.
      const std::string tag = "k" + std::to_string((thread * 3 + i) % 8);
      auto call = model->complete(request_saying(tag));
      Outcome outcome = co_await std::move(call);
      // Only counts the mismatch; the check follows on the test's thread once the workers are
      // done. The content equals the request's tag, so an answer stored for another request is
      // noticed.
      if (!outcome || outcome->content != tag) wrong->fetch_add(1);
    }
  };
  std::vector<vornek::runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < kThreads; ++t) {
    tasks.push_back(vornek::runtime::spawn(*rt, worker(cached, t, &wrong, &started)));
  }
  for (auto& task : tasks) EXPECT_TRUE(vornek::runtime::testing::finish(task, 60s).has_value());
  EXPECT_EQ(wrong.load(), 0);
  // Some calls were answered from the cache, and some had to reach the model.
  EXPECT_GT(inner->calls(), 0u);
  // There are 8 * 400 = 3200 requests; fewer calls than that prove that some answers came from the
  // cache.
  EXPECT_LT(inner->calls(), std::size_t{kThreads * kCalls});
  rt.reset();
}

}  // namespace cached_model_test
