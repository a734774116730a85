// The memory front: what an add stores and asks of the model, how the two searches choose,
// score and order their hits, the metadata filter, and the failures.

#include "memory/memory.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../llm/event_capture.hpp"
#include "../runtime/async_support.hpp"
#include "../telemetry/test_support.hpp"
#include "common/uuid.hpp"
#include "memory_fakes.hpp"
#include "memory/fingerprint.hpp"
#include "telemetry/global.hpp"
#include "telemetry/layer.hpp"

namespace memory_test {

namespace {

using namespace vornek::memory;
using nlohmann::json;
using vornek::events::OwnedJson;
using vornek::events::SharedJson;
using vornek::llm::LlmError;
using vornek::llm::testing::EventCapture;
using vornek::memory::testing::FakeBackend;
using vornek::memory::testing::FakeEmbedder;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::telemetry::ScopedDefaultSubscriber;
using vornek::telemetry::testing::Journal;
using vornek::telemetry::testing::Lines;
using vornek::telemetry::testing::make_subscriber;

// Matches what FakeEmbedder reports as its dimensions and lies inside the range of 64 to 2048 that
// the codec's error message names.
constexpr std::size_t kDims = 128;

// The same seed gives the same vector again within a run, so tests can rebuild a vector in place
// of storing it. Independent normal components favour no direction; scale sets the spread of each
// component.
std::vector<float> gaussian(std::uint64_t seed, std::size_t dims, float scale) {
  std::mt19937_64 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dims);
  for (float& x : v) x = normal(generator) * scale;
  return v;
}

// Scales the vector to length 1. The squares are summed in double to limit rounding. A vector of
// zeros would divide by zero, so callers must pass something else.
std::vector<float> normalised(std::vector<float> v) {
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Runs over the length of a, so b must be at least as long, and neither may be all zeros. The
// result is 1 for equal directions and near 0 for unrelated ones.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// Texts the test planted get their own vectors; "ten dims" gets a vector the codec refuses; any
// other text a random direction of its own.
class Vectors {
 public:
  // The text must be planted before the model is asked for it, and must match to the letter;
  // setting it again replaces the vector.
  void set(std::string text, std::vector<float> vector) {
    table_[std::move(text)] = std::move(vector);
  }
  std::vector<float> of(const std::string& text) const {
    // Planted texts come first, so a test could even give "ten dims" a vector of its own.
    if (const auto found = table_.find(text); found != table_.end()) return found->second;
    if (text == "ten dims") return std::vector<float>(10, 0.5f);
    // Seeding with the hash of the text makes repeated calls agree, so a test can call of() again
    // to work out which encoding the memory should have stored.
    return gaussian(std::hash<std::string>{}(text), kDims, 1.0f);
  }

 private:
  std::map<std::string, std::vector<float>> table_;
};

// Two memories over one backend: memory has a model, local has none. Members are initialised in
// the order written, and each later one uses the earlier ones. The model's function holds its own
// reference to vectors, so vectors planted through the fixture after construction are still seen.
struct Fixture {
  std::shared_ptr<Vectors> vectors = std::make_shared<Vectors>();
  std::shared_ptr<FakeEmbedder> model = std::make_shared<FakeEmbedder>(
      [vectors = vectors](const std::string& text) { return vectors->of(text); });
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<Memory> memory = Memory::create(model, backend);
  std::shared_ptr<Memory> local = Memory::local(backend);
};

// An empty id asks the memory to make one, and metadata left out is JSON null, which differs from
// an empty object when filtering.
MemoryEntry entry(std::string id, std::string text, json metadata = nullptr) {
  return MemoryEntry{std::move(id), std::move(text), SharedJson(std::move(metadata))};
}

// Success becomes the text "no error", so an operation that should have failed shows up as a plain
// mismatch of messages.
template <class T>
std::string error_of(const std::expected<T, MemoryError>& outcome) {
  return outcome ? "no error" : outcome.error().message();
}

std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const SearchResult& r : results) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> memory_events(EventCapture& events) {
  std::vector<std::string> lines;
  for (std::string& line : events.take()) {
    // The spaces around the target keep longer targets that merely begin or end with it from
    // matching. take() has already emptied the capture, so lines dropped here are gone.
    if (line.find(" vornek_memory::memory ") != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

std::string upper(std::string text) {
  // toupper is only defined for unsigned char values and EOF, hence the cast before the call.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Writes the memory front's spans ("span LEVEL name fields") and events ("event LEVEL message
// fields in=span"); other targets are left out.
class MemoryLineLayer : public vornek::telemetry::Layer {
 public:
  explicit MemoryLineLayer(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void on_new_span(const vornek::telemetry::NewSpan& span, vornek::telemetry::SpanId,
                   const vornek::telemetry::Context&) override {
    if (span.metadata.target != Memory::kTarget) return;
    journal_->add("span " + level_of(span.metadata) + " " + std::string(span.metadata.name) +
                  shown(span.fields));
  }
  void on_event(const vornek::telemetry::Event& event,
                const vornek::telemetry::Context& context) override {
    if (event.metadata.target != Memory::kTarget) return;
    // Looks up the span the event was emitted in, so the journal shows whether the closing event
    // came while its span was still current. Without a span the line ends in "in=-".
    const auto span = context.span(event.span);
    journal_->add("event " + level_of(event.metadata) + " " + std::string(event.message) +
                  shown(event.fields) + " in=" + (span ? std::string(span->name()) : "-"));
  }

 private:
  static std::string level_of(const vornek::telemetry::Metadata& metadata) {
    return std::string(vornek::telemetry::level_name(metadata.level));
  }
  // Renders text in quotes and unsigned integers in decimal. Any other kind becomes "?", so a
  // field whose type changes breaks the expected lines instead of slipping through.
  static std::string shown(std::span<const vornek::telemetry::Field> fields) {
    std::string out;
    for (const vornek::telemetry::Field& f : fields) {
      out += " " + std::string(f.name) + "=";
      if (f.value.kind() == vornek::telemetry::FieldValue::Kind::Text) {
        out += "\"" + std::string(f.value.as_text()) + "\"";
      } else if (f.value.kind() == vornek::telemetry::FieldValue::Kind::UInt) {
        out += std::to_string(f.value.as_uint());
      } else {
        out += "?";
      }
    }
    return out;
  }
  std::shared_ptr<Journal> journal_;
};

EncodedEmbedding encoded(const std::vector<float>& vector) {
  auto made = encode_embedding(vector);
  EXPECT_TRUE(made) << error_of(made);
  // After a recorded failure the test goes on with an empty encoding, which keeps value() from
  // throwing.
  return made.value_or(EncodedEmbedding{});
}

}  // namespace

TEST(MetadataMatches, FilterTable) {
  struct Row {
    const char* metadata;
    const char* filter;
    bool matches;
  };
  // An object filter asks for a subset: each of its keys must be there and match, at each nested
  // object level, while extra keys in the metadata are ignored. Other values must be equal, and an
  // integer never equals a float, so 1 and 1.0 differ. An empty object matches objects but not a
  // string. 18446744073709551615 is 2^64 - 1, which has the same 64 bits as -1, so comparing the
  // bits alone would wrongly match them.
  const Row rows[] = {
      {R"({"a":1,"b":2})", R"({"a":1})", true},
      {R"({"a":1.0})", R"({"a":1})", false},
      {R"({"a":[1]})", R"({"a":1})", false},
      {"null", R"({"a":1})", false},
      {R"({"t":["x","y"]})", R"({"t":["x"]})", false},
      {R"({"t":["x"]})", R"({"t":["x"]})", true},
      {R"({"a":1})", "{}", true},
      {R"("s")", "{}", false},
      {R"("s")", R"("s")", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"18446744073709551615", "-1", false},
      {"null", "null", true},
      {"{}", "null", false},
      {"true", "1", false},
      {R"({"n":{"a":1,"b":2}})", R"({"n":{"a":1}})", true},
      {R"({"n":{"a":1}})", R"({"n":{"a":1,"b":2}})", false},
      // Inside arrays objects compare whole, not as filters.
      {R"([{"a":1,"b":2}])", R"([{"a":1}])", false},
      {R"([{"a":1}])", R"([{"a":1}])", true},
      {R"([{"a":1.5}])", R"([{"a":1.5}])", true},
      {R"([{"a":1.0}])", R"([{"a":1}])", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.metadata) + " / " + row.filter);
    EXPECT_EQ(metadata_matches(json::parse(row.metadata), json::parse(row.filter)), row.matches);
  }
  // A value built in C++ holds a signed integer where the reader holds an unsigned one: both
  // are the integer 1.
  EXPECT_TRUE(metadata_matches(json{{"a", 1}}, json::parse(R"({"a":1})")));
  // The same with the sides swapped and inside an array, where values are compared whole.
  EXPECT_TRUE(metadata_matches(json::parse(R"({"a":[1]})"), json{{"a", json::array({1})}}));
}

TEST(Memory, AddEmbedsOnceAndStoresEveryEncoding) {
  auto rt = make_runtime();
  Fixture f;
  std::vector<MemoryEntry> entries;
  entries.push_back(entry("", "first text", json{{"k", 1}}));
  entries.push_back(entry("keep-me", "second text"));
  entries.push_back(entry("", "third text", "plain"));
  // Remembers the address of the JSON value before the entry is moved away; finding the same
  // address in the stored entry proves that the value was shared all the way.
  const json* first_metadata = &entries[0].metadata.get();
  const auto ids = value_of(*rt, f.memory->add(std::move(entries)));
  ASSERT_TRUE(ids) << error_of(ids);
  // One call carries all three texts in entry order, so the vectors can be matched to the entries
  // by position.
  EXPECT_EQ(f.model->calls(),
            (std::vector<std::vector<std::string>>{{"first text", "second text", "third text"}}));
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ((*ids)[1], "keep-me");
  // Only the entries with an empty id get a new one. Printing the parsed UUID must give back the
  // same text, which rules out other spellings such as upper case or braces.
  for (const std::string& id : {(*ids)[0], (*ids)[2]}) {
    const auto parsed = vornek::common::Uuid::parse(id);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(parsed->version(), 4);
    EXPECT_EQ(parsed->to_string(), id);  // 36 lower-case characters
  }
  EXPECT_NE((*ids)[0], (*ids)[2]);

  const std::vector<StoredEntry> stored = f.backend->entries();
  ASSERT_EQ(stored.size(), 3u);
  const char* texts[] = {"first text", "second text", "third text"};
  const json metadata[] = {json{{"k", 1}}, nullptr, "plain"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    // Encodes the vector again outside the memory. This works because of() gives the same vector
    // for the same text.
    const EncodedEmbedding expected = encoded(f.vectors->of(texts[i]));
    EXPECT_EQ(stored[i].id, (*ids)[i]);
    EXPECT_EQ(stored[i].text, texts[i]);
    EXPECT_EQ(stored[i].zarn, expected.zarn);
    EXPECT_EQ(stored[i].simhash_hex, expected.simhash_hex);
    EXPECT_EQ(stored[i].bands, expected.bands);
    EXPECT_EQ(stored[i].text_simhash, text_simhash(texts[i]));
    EXPECT_EQ(stored[i].metadata.get(), metadata[i]);
  }
  EXPECT_EQ(&stored[0].metadata.get(), first_metadata);  // handed on, never copied

  // get answers the stored entry, null metadata included; a second add of an id replaces it.
  const auto got = value_of(*rt, f.memory->get("keep-me"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, stored[1]);
  std::vector<MemoryEntry> again;
  again.push_back(entry("keep-me", "second text, changed"));
  ASSERT_TRUE(value_of(*rt, f.memory->add(std::move(again))));
  // The count stays at 3 because the known id was replaced and not added.
  EXPECT_EQ(*value_of(*rt, f.memory->count()), 3u);
  EXPECT_EQ((*value_of(*rt, f.memory->get("keep-me")))->text, "second text, changed");
  // The first call removes the entry, the second finds nothing and answers false without an error.
  EXPECT_EQ(value_of(*rt, f.memory->remove("keep-me")), true);
  EXPECT_EQ(value_of(*rt, f.memory->remove("keep-me")), false);
  // Lets go of the runtime while the fixture still exists; by plain reverse destruction the
  // fixture would go first.
  rt.reset();
}

TEST(Memory, AnEmptyAddStillAsksTheModelOnce) {
  auto rt = make_runtime();
  Fixture f;
  const auto ids = value_of(*rt, f.memory->add({}));
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // One call with an empty list of texts, as opposed to no call at all.
  EXPECT_EQ(f.model->calls(), std::vector<std::vector<std::string>>{{}});
  // Since the call is made even for no entries, a failing model fails an empty add as well.
  f.model->fail_with(LlmError::request("reset"));
  EXPECT_EQ(error_of(value_of(*rt, f.memory->add({}))),
            "embedding model error: request failed: reset");
  rt.reset();
}

// A model that fails or answers too few vectors fails the add before anything is stored; a
// vector the codec refuses fails it at that entry, after the ones before were stored.
TEST(Memory, AddFailuresTable) {
  auto rt = make_runtime();
  // stored is expected both as the number of put calls and as the number of entries kept, so a row
  // also shows that no put was tried beyond those that succeeded.
  struct Row {
    const char* name;
    std::function<void(FakeEmbedder&)> arrange;
    std::vector<std::string> texts;
    std::string error;
    std::size_t stored;
  };
  // A model that answers one vector for two texts is caught by comparing the counts before the
  // first put, so nothing is stored. In the last row the count is right: "a" is stored, "ten dims"
  // yields 10 components and is refused, and "c" is never reached, which leaves one entry.
  const Row rows[] = {
      {"model error",
       [](FakeEmbedder& m) { m.fail_with(LlmError::request("reset")); },
       {"a", "b"},
       "embedding model error: request failed: reset",
       0},
      {"too few vectors",
       [](FakeEmbedder& m) { m.answer_at_most(1); },
       {"a", "b"},
       "embedding model error: embedding model returned 1 vectors for 2 texts",
       0},
      {"no vectors",
       [](FakeEmbedder& m) { m.answer_at_most(0); },
       {"a"},
       "embedding model error: embedding model returned 0 vectors for 1 texts",
       0},
      {"a vector of 10 components",
       [](FakeEmbedder&) {},
       {"a", "ten dims", "c"},
       "ZARN error: Invalid dimension: got 10, expected range (64, 2048)",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, because a failure set on the model would otherwise last into the
    // next one.
    Fixture f;
    row.arrange(*f.model);
    std::vector<MemoryEntry> entries;
    for (const std::string& text : row.texts) entries.push_back(entry("", text));
    EXPECT_EQ(error_of(value_of(*rt, f.memory->add(std::move(entries)))), row.error);
    EXPECT_EQ(f.backend->calls("put"), row.stored);
    EXPECT_EQ(f.backend->entries().size(), row.stored);
  }
  // A back-end failure ends the add at that entry, keeping what was put before.
  Fixture f;
  // Lets one call pass and fails the next, so "x" is stored, the put of "y" fails and "z" is not
  // tried. The failed attempt counts too, hence two puts for one entry.
  f.backend->fail_next({MemoryError::backend("full")}, 1);
  EXPECT_EQ(
      error_of(value_of(*rt, f.memory->add({entry("x", "a"), entry("y", "b"), entry("z", "c")}))),
      "backend error: full");
  ASSERT_EQ(f.backend->entries().size(), 1u);
  EXPECT_EQ(f.backend->entries()[0].id, "x");
  EXPECT_EQ(f.backend->calls("put"), 2u);
  // So does one in a later chunk of a large add, whose entries are fingerprinted in parallel:
  // the entries before it are kept in order, and none after it is put.
  Fixture large;
  // Puts 0 to 149 succeed and the one for e150 fails, giving 150 entries and 151 calls. A put for
  // any later entry, whose fingerprint may already be done, would raise the count.
  large.backend->fail_next({MemoryError::backend("full")}, 150);
  std::vector<MemoryEntry> many;
  for (int i = 0; i < 400; ++i) many.push_back(entry("e" + std::to_string(i), "text " + std::to_string(i)));
  EXPECT_EQ(error_of(value_of(*rt, large.memory->add(std::move(many)))), "backend error: full");
  ASSERT_EQ(large.backend->entries().size(), 150u);
  // Checks position as well as presence: entries worked on in parallel must still be stored in the
  // order they were given.
  for (std::size_t i = 0; i < 150; ++i) EXPECT_EQ(large.backend->entries()[i].id, "e" + std::to_string(i));
  EXPECT_EQ(large.backend->calls("put"), 151u);
  rt.reset();
}

TEST(Memory, LocalMemoryStoresTextSimhashesAndSearchesLocallyOnly) {
  auto rt = make_runtime();
  Fixture f;
  std::vector<MemoryEntry> entries;
  entries.push_back(entry("a", "hello world"));
  entries.push_back(entry("b", "something else entirely"));
  ASSERT_TRUE(value_of(*rt, f.local->add(std::move(entries))));
  // Without a model there is no vector to encode, so the three fields derived from one stay empty
  // and only the SimHash of the text is filled in.
  for (const StoredEntry& stored : f.backend->entries()) {
    EXPECT_FALSE(stored.zarn);
    EXPECT_FALSE(stored.simhash_hex);
    EXPECT_TRUE(stored.bands.empty());
    EXPECT_EQ(stored.text_simhash, text_simhash(stored.text));
  }
  // The same entries could be searched locally, but search() does not switch to that by itself: it
  // reports the missing model.
  EXPECT_EQ(error_of(value_of(*rt, f.local->search("hello", 3))),
            "no embedding model configured \u2014 use Memory::new() instead of Memory::local()");
  const auto found = value_of(*rt, f.local->search_local("hello world", 3));
  ASSERT_TRUE(found) << error_of(found);
  // The limit is an upper bound and there is no minimum score, so the unrelated entry is returned
  // as well.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "a");
  EXPECT_EQ((*found)[0].score, 1.0);
  EXPECT_TRUE(f.model->calls().empty());
  rt.reset();
}

// Limit 0 answers at once: no model call, no back-end call, no failure for a missing model.
TEST(Memory, LimitZeroTouchesNothing) {
  EventCapture events("debug");
  auto rt = make_runtime();
  Fixture f;
  // Runs with and without a model, since the memory without one would fail a search with any other
  // limit.
  for (const auto& memory : {f.memory, f.local}) {
    const auto searched = value_of(*rt, memory->search("q", 0, OwnedJson(json::object())));
    ASSERT_TRUE(searched) << error_of(searched);
    EXPECT_TRUE(searched->empty());
    const auto local = value_of(*rt, memory->search_local("q", 0));
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->empty());
  }
  EXPECT_TRUE(f.model->calls().empty());
  EXPECT_EQ(f.backend->total_calls(), 0u);
  // Not even the closing event of a search is logged.
  EXPECT_TRUE(memory_events(events).empty());
  rt.reset();
}

TEST(Memory, SearchFailuresTable) {
  auto rt = make_runtime();
  struct Row {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string query;
    std::string error;
  };
  // The rows follow a search from start to end: asking the model, checking that it answered a
  // vector, encoding that vector, looking up bands and listing. Each row breaks one step and
  // expects that step's error unchanged.
  const Row rows[] = {
      {"model error", [](Fixture& f) { f.model->fail_with(LlmError::request("reset")); }, "q",
       "embedding model error: request failed: reset"},
      {"no vector", [](Fixture& f) { f.model->answer_at_most(0); }, "q",
       "embedding model error: embedding model returned no vectors"},
      {"a query of 10 components", [](Fixture&) {}, "ten dims",
       "ZARN error: Invalid dimension: got 10, expected range (64, 2048)"},
      {"band look-up fails",
       [](Fixture& f) { f.backend->fail_next({MemoryError::backend("down")}); }, "q",
       "backend error: down"},
      {"list fails after an empty band look-up",
       [](Fixture& f) {
         // An empty answer from the band look-up makes the search fall back to list(). The failure
         // is set to let one call pass, so the look-up succeeds and the listing is what fails.
         f.backend->script_bands({});
         f.backend->fail_next({MemoryError::backend("list down")}, 1);
       },
       "q", "backend error: list down"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.arrange(f);
    EXPECT_EQ(error_of(value_of(*rt, f.memory->search(row.query, 4))), row.error);
  }
  rt.reset();
}

// Three topics of five texts, each a topic's centre plus a little noise: a query near a topic
// finds its five texts first, and a stored text finds itself first with score 1.
TEST(Memory, SearchFindsTheQuerysTopicFirst) {
  auto rt = make_runtime();
  Fixture f;
  const char* topics[] = {"A", "B", "C"};
  std::vector<MemoryEntry> entries;
  for (std::uint64_t t = 0; t < 3; ++t) {
    // Each topic has a seed of its own for its centre, so the three centres are unrelated
    // directions of length 1.
    const std::vector<float> centre = normalised(gaussian(100 + t, kDims, 1.0f));
    std::vector<std::vector<float>> members;
    for (std::uint64_t i = 0; i <= 5; ++i) {
      // Noise of 0.0005 in each of 128 components has a length of about 0.0005 * sqrt(128) =
      // 0.0057. Two members then differ by an angle whose cosine is about 1 - 0.0057 * 0.0057 =
      // 0.99997. The seeds go up in tens by topic and use at most six of each ten, so no noise is
      // repeated.
      members.push_back(gaussian(1000 + 10 * t + i, kDims, 0.0005f));
      for (std::size_t d = 0; d < kDims; ++d) members.back()[d] += centre[d];
    }
    for (const auto& a : members) {
      // Checks the premise before the memory is involved: if the vectors were further apart, a
      // missed neighbour would say nothing about the search.
      for (const auto& b : members) ASSERT_GT(cosine(a, b), 0.9999);
    }
    // Member 5 of each topic is its query, never stored.
    for (std::size_t i = 0; i <= 5; ++i) {
      const std::string id = std::string(topics[t]) + std::to_string(i);
      // Gives the query text the same kind of vector as the stored ones, so that it lies in its
      // topic without equalling any entry.
      const std::string text = i == 5 ? std::string("near ") + topics[t] : "text " + id;
      f.vectors->set(text, members[i]);
      if (i < 5) entries.push_back(entry(id, text, json{{"topic", topics[t]}}));
    }
  }
  ASSERT_TRUE(value_of(*rt, f.memory->add(std::move(entries))));

  const auto near_b = value_of(*rt, f.memory->search("near B", 5));
  ASSERT_TRUE(near_b) << error_of(near_b);
  std::vector<std::string> ids = ids_of(*near_b);
  // The order among the five is not part of the check, because neighbours this close can have
  // equal scores.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"B0", "B1", "B2", "B3", "B4"}));
  // The search asks for three times the limit as candidates: 3 * 5 = 15.
  EXPECT_EQ(f.backend->band_queries().back().second, 15u);

  // Texts this close often share all 128 bits: the stored text scores 1 and leads, possibly
  // tied with its neighbours, which then keep the back-end's order.
  const auto self = value_of(*rt, f.memory->search("text C3", 5));
  ASSERT_TRUE(self) << error_of(self);
  ASSERT_FALSE(self->empty());
  EXPECT_EQ((*self)[0].score, 1.0);
  // Found by id and not by position, as a neighbour tied at 1 may stand before it.
  const auto own = std::find_if(self->begin(), self->end(),
                                [](const SearchResult& hit) { return hit.id == "C3"; });
  ASSERT_NE(own, self->end());
  EXPECT_EQ(own->text, "text C3");
  EXPECT_EQ(own->score, 1.0);
  EXPECT_EQ(own->metadata.get(), (json{{"topic", "C"}}));
  for (const SearchResult& hit : *self) EXPECT_EQ(hit.id[0], 'C');

  const auto filtered =
      value_of(*rt, f.memory->search("near A", 5, OwnedJson(json{{"topic", "B"}})));
  // The candidates near A are all filtered out; the B entries were never candidates.
  ASSERT_TRUE(filtered);
  // The filter leaves nothing, and that is the answer: only an empty band look-up causes the
  // fall-back to all entries, not an empty result after filtering.
  EXPECT_TRUE(filtered->empty());
  rt.reset();
}

TEST(Memory, SearchLocalRanksSharedWordsFirst) {
  auto rt = make_runtime();
  Fixture f;
  std::vector<MemoryEntry> entries;
  // The two matching entries are neither first nor next to each other, so the order in which they
  // were added cannot produce the expected ranking.
  entries.push_back(entry("tax", "quarterly tax filing deadline approaches"));
  entries.push_back(entry("cats-1", "orange cats sleep on warm windows all day"));
  entries.push_back(entry("zebra", "zebra migration across the savanna plains"));
  entries.push_back(entry("cats-2", "the orange cats sleep on warm windows"));
  entries.push_back(entry("code", "compilers translate source programs"));
  ASSERT_TRUE(value_of(*rt, f.local->add(std::move(entries))));
  const auto found = value_of(*rt, f.local->search_local("orange cats sleep on warm windows", 5));
  ASSERT_TRUE(found) << error_of(found);
  ASSERT_EQ(found->size(), 5u);
  // Either of the two may lead, so only the pair is checked; the next line then asks for a clear
  // gap between them and the rest.
  std::vector<std::string> top = {(*found)[0].id, (*found)[1].id};
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"cats-1", "cats-2"}));
  EXPECT_GT((*found)[1].score, (*found)[2].score);
  // A text score is one minus the share of differing bits among 64, so a hit 10 bits away scores
  // 54/64 = 0.84375.
  for (const SearchResult& hit : *found) {
    // Whole 64ths.
    EXPECT_EQ(hit.score * 64, std::floor(hit.score * 64));
  }
  const auto filtered = value_of(*rt, f.local->search_local("orange cats sleep on warm windows", 5,
                                                            OwnedJson(json::object())));
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->empty());  // null metadata never matches an object filter
  rt.reset();
}

// Entries added without a model have no bands: a search with a model over the same back-end
// finds none by band, falls back to every entry and scores them by their text SimHash.
TEST(Memory, TwoMemoriesShareABackend) {
  auto rt = make_runtime();
  Fixture f;
  std::vector<MemoryEntry> entries;
  // The worse match goes in first, so "hello" can only lead because of its score.
  entries.push_back(entry("other", "completely different words"));
  entries.push_back(entry("hello", "hello world"));
  ASSERT_TRUE(value_of(*rt, f.local->add(std::move(entries))));
  EXPECT_EQ(*value_of(*rt, f.memory->count()), 2u);
  const auto found = value_of(*rt, f.memory->search("hello world", 2));
  ASSERT_TRUE(found) << error_of(found);
  // One look-up by band that finds nothing, then one listing: the counts show that the fall-back
  // was really taken.
  EXPECT_EQ(f.backend->calls("search_by_bands"), 1u);
  EXPECT_EQ(f.backend->calls("list"), 1u);
  ASSERT_EQ(ids_of(*found), (std::vector<std::string>{"hello", "other"}));
  // Equal texts have equal SimHashes, so the score is exactly 1 even though the stored entry never
  // had a vector.
  EXPECT_EQ((*found)[0].score, 1.0);
  rt.reset();
}

// Each candidate is scored by the finest fingerprint both sides have; ties keep the back-end's
// order.
TEST(Memory, ScoringRulesOverScriptedCandidates) {
  auto rt = make_runtime();
  Fixture f;
  const EncodedEmbedding query = encoded(f.vectors->of("q"));
  std::string one_bit_off = query.simhash_hex;
  // Flips the lowest bit of the last of the 32 hex digits. The digit's value is an index into a
  // string that holds at each place the digit one bit away: 0 gives 1, a gives b, f gives e.
  one_bit_off.back() = "1032547698badcfe"[std::stoi(one_bit_off.substr(31), nullptr, 16)];
  // A candidate's stored fingerprints together with the score they should get; optional fields
  // left empty mean the entry never had that fingerprint.
  struct Candidate {
    const char* id;
    std::optional<std::string> zarn;
    std::optional<std::string> simhash_hex;
    std::uint64_t text_simhash;
    double score;
  };
  const std::uint64_t q_text = text_simhash("q");
  // The text SimHash counts only when the entry has neither of the others. One that is there but
  // unreadable gives 0, even next to a matching text SimHash, except that a bad zarn still falls
  // back on a readable simhash_hex. One bit off costs 1/128 in the vector's SimHash (0.9921875)
  // and 1/64 in the text's (0.984375). A leading "+" or zero does not change the number, while a
  // leading one makes it too large for 128 bits.
  const Candidate candidates[] = {
      {"bad zarn, own simhash", "NOT ZARN", query.simhash_hex, 0, 1.0},
      {"bad zarn, no simhash", "NOT ZARN", std::nullopt, q_text, 0.0},
      {"simhash +", std::nullopt, "+", q_text, 0.0},
      {"simhash -1", std::nullopt, "-1", q_text, 0.0},
      {"simhash with g", std::nullopt, "g" + query.simhash_hex.substr(1), q_text, 0.0},
      {"simhash one bit off, with +", std::nullopt, "+" + one_bit_off, 0, 0.9921875},
      {"text simhash only", std::nullopt, std::nullopt, q_text, 1.0},
      {"text simhash 1 bit off", std::nullopt, std::nullopt, q_text ^ 8, 0.984375},
      {"33 digits, leading zero", std::nullopt, "0" + query.simhash_hex, 0, 1.0},
      {"33 digits, leading one", std::nullopt, "1" + query.simhash_hex, 0, 0.0},
      {"not a digit", std::nullopt, "0X", 0, 0.0},
      {"upper-case digits", std::nullopt, upper(query.simhash_hex), 0, 1.0},
      {"own zarn wins", query.zarn, "zz", 0, 1.0},
  };
  std::vector<StoredEntry> scripted;
  for (const Candidate& c : candidates) {
    scripted.push_back(StoredEntry{.id = c.id,
                                   .text = "t",
                                   .zarn = c.zarn,
                                   .simhash_hex = c.simhash_hex,
                                   .text_simhash = c.text_simhash});
  }
  // The scripted answer takes the place of band matching, so every row becomes a candidate in the
  // order of the table.
  f.backend->script_bands(scripted);
  // The limit is well above the 13 candidates, so none is cut off.
  const auto found = value_of(*rt, f.memory->search("q", 100));
  ASSERT_TRUE(found) << error_of(found);
  std::vector<std::string> expected_order;
  // Builds the expected ranking: scores from high to low, and table order within one score. The
  // scores are sums of powers of two and so exact in a double, which makes comparing them with ==
  // sound here.
  for (const double score : {1.0, 0.9921875, 0.984375, 0.0}) {
    for (const Candidate& c : candidates) {
      if (c.score == score) expected_order.push_back(c.id);
    }
  }
  EXPECT_EQ(ids_of(*found), expected_order);
  for (const SearchResult& hit : *found) {
    for (const Candidate& c : candidates) {
      if (hit.id == c.id) {
        EXPECT_EQ(hit.score, c.score) << c.id;
      }
    }
  }
  // The look-up gets the bands of the encoded query and three times the limit, 3 * 100 = 300.
  EXPECT_EQ(f.backend->band_queries().back(), (std::pair{query.bands, std::size_t{300}}));
  rt.reset();
}

// The filter runs after the candidate limit: six candidates for limit 2, five of them filtered
// out, leave one hit although the back-end holds more that match.
TEST(Memory, FilterAppliesAfterTheCandidateLimit) {
  auto rt = make_runtime();
  Fixture f;
  std::vector<StoredEntry> scripted;
  for (int i = 0; i < 6; ++i) {
    // Only c4 passes the filter. The number n is not part of the filter and shows that the hit
    // carries the entry's own full metadata.
    scripted.push_back(StoredEntry{
        .id = "c" + std::to_string(i), .text = "t", .metadata = json{{"keep", i == 4}, {"n", i}}});
  }
  f.backend->script_bands(scripted);
  // These match the filter too but sit only in the store, which the scripted look-up does not
  // consult. Were the filter's losses made up from the other entries, they would appear in the
  // result.
  for (int i = 0; i < 5; ++i) {
    f.backend->plant(StoredEntry{
        .id = "more" + std::to_string(i), .text = "t", .metadata = json{{"keep", true}}});
  }
  const auto found = value_of(*rt, f.memory->search("q", 2, OwnedJson(json{{"keep", true}})));
  ASSERT_TRUE(found) << error_of(found);
  EXPECT_EQ(ids_of(*found), std::vector<std::string>{"c4"});
  EXPECT_EQ((*found)[0].metadata.get(), (json{{"keep", true}, {"n", 4}}));
  EXPECT_EQ(f.backend->band_queries().back().second, 6u);
  // One candidate survived and the look-up was not empty, so there was no reason to list.
  EXPECT_EQ(f.backend->calls("list"), 0u);
  // Three times the limit saturates.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The smallest limit whose triple no longer fits: the largest value is divisible by 3, so three
  // times this limit is that value plus 3, which would wrap round to 2.
  ASSERT_TRUE(value_of(*rt, f.memory->search("q", kMax / 3 + 1)));
  EXPECT_EQ(f.backend->band_queries().back().second, kMax);
  rt.reset();
}

TEST(Memory, ForwardedOperationsPassBackEndErrorsOn) {
  auto rt = make_runtime();
  Fixture f;
  // Failures are used up one per backend call in this order, so the four messages line up only if
  // each operation below calls the backend once. The different kinds show that the error's own
  // prefix is kept.
  f.backend->fail_next({MemoryError::backend("one"), MemoryError::io("two"),
                        MemoryError::serialization("three"), MemoryError::backend("four")});
  EXPECT_EQ(error_of(value_of(*rt, f.memory->count())), "backend error: one");
  EXPECT_EQ(error_of(value_of(*rt, f.memory->get("x"))), "I/O error: two");
  EXPECT_EQ(error_of(value_of(*rt, f.memory->remove("x"))), "serialization error: three");
  // The local search reads its entries through list(), which takes the fourth failure.
  EXPECT_EQ(error_of(value_of(*rt, f.local->search_local("x", 1))), "backend error: four");
  rt.reset();
}

// An operation holds what it needs: the caller may let go of the memory and the back-end before
// awaiting it.
TEST(Memory, OperationsOutliveTheirCallersReferences) {
  auto rt = make_runtime();
  auto backend = std::make_shared<FakeBackend>();
  auto memory = Memory::local(backend);
  // All three operations are made before any is awaited. An operation that kept a bare pointer to
  // the memory would use a destroyed object once both references are dropped below.
  auto adding = memory->add({entry("a", "alpha")});
  auto counting = memory->count();
  auto searching = memory->search_local("alpha", 1);
  memory.reset();
  backend.reset();
  // Awaited first, so that the count and the search after it see the entry.
  EXPECT_TRUE(value_of(*rt, std::move(adding)));
  EXPECT_EQ(*value_of(*rt, std::move(counting)), 1u);
  EXPECT_EQ(value_of(*rt, std::move(searching))->size(), 1u);
  rt.reset();
}

// Each main operation runs in its span and closes it with one event when it succeeds; a failure
// or an early return for limit 0 emits none.
TEST(Memory, SpansAndClosingEvents) {
  auto journal = std::make_shared<Journal>();
  // The level is debug because the closing events are DEBUG while the spans are INFO; a higher
  // level would leave only the spans in the journal.
  auto subscriber = make_subscriber("debug", std::make_shared<Lines>());
  subscriber->set_exporter_layer(std::make_unique<MemoryLineLayer>(journal));
  auto rt = make_runtime();
  {
    // The subscriber is the default only inside this block. The fixture is declared after the
    // guard, so it is destroyed while the subscriber is still in force.
    ScopedDefaultSubscriber guard(subscriber);
    Fixture f;
    ASSERT_TRUE(value_of(*rt, f.memory->add({entry("a", "alpha"), entry("b", "beta")})));
    ASSERT_TRUE(value_of(*rt, f.memory->search("alpha", 1)));
    ASSERT_TRUE(value_of(*rt, f.memory->search_local("alpha", 5)));
    // Fails for lack of a model, after the span was opened: the journal shows a second "search"
    // span with no event behind it.
    EXPECT_FALSE(value_of(*rt, f.local->search("alpha", 1)));
    // Succeeds, but returns early for limit 0, so it too leaves a span without a closing event.
    ASSERT_TRUE(value_of(*rt, f.memory->search_local("alpha", 0)));
    f.model->fail_with(LlmError::request("reset"));
    EXPECT_FALSE(value_of(*rt, f.memory->add({entry("c", "gamma")})));
    // Forwarded operations such as this one open no span and log nothing under the memory's
    // target, so it adds no line.
    ASSERT_TRUE(value_of(*rt, f.memory->get("a")));
  }
  // Six spans but only three events, each following its own span. The first search is cut to one
  // result by its limit, while the local search has limit 5 and finds both entries.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{
                                 "span INFO add count=2",
                                 "event DEBUG added entries to memory count=2 in=add",
                                 "span INFO search query=\"alpha\" limit=1",
                                 "event DEBUG search complete results=1 in=search",
                                 "span INFO search_local query=\"alpha\" limit=5",
                                 "event DEBUG local search complete results=2 in=search_local",
                                 "span INFO search query=\"alpha\" limit=1",
                                 "span INFO search_local query=\"alpha\" limit=0",
                                 "span INFO add count=1",
                             }));
  rt.reset();
}

}  // namespace memory_test
