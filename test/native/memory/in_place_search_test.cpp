// A search that an in-process back-end runs beside its entries must answer exactly what the
// memory's general search answers over the same back-end: the same hits, scores and order, ties
// included, whatever the entries hold and however they came to be stored.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "backend_test_support.hpp"
#include "memory/backends/in_memory_backend.hpp"
#include "memory/backends/jsonl_backend.hpp"
#include "memory/backends/retrying_backend.hpp"
#include "memory/fingerprint.hpp"
#include "memory/in_place_search.hpp"
#include "memory/memory.hpp"
#include "memory_fakes.hpp"

namespace in_place_search_test {

namespace {

using namespace vornek::memory;
using namespace vornek::memory::testing;
using nlohmann::json;
using vornek::events::OwnedJson;
using vornek::events::SharedJson;
using vornek::testing::TempDir;

constexpr std::size_t kDims = 128;
// Enough entries for band hits, misses and many ties (expect_wide_coverage): at this size 47-52
// of the 200 queries find band keys and answers hold some 30,000 ties side by side. Twice as
// many found no other kind of answer and took twice as long (28 s a test under
// AddressSanitizer, most of it the general path's copy of every entry for each query).
constexpr std::size_t kEntries = 5000;
constexpr std::size_t kQueries = 200;

// Hands every operation to the back-end it wraps but offers no search in place, so a memory over
// it takes the general path over the very same entries in the very same order.
class GeneralOnly final : public MemoryBackend {
 public:
  explicit GeneralOnly(std::shared_ptr<MemoryBackend> inner) : inner_(std::move(inner)) {}
  MemoryOutcome<void> put(StoredEntry entry) override { return inner_->put(std::move(entry)); }
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id) override {
    return inner_->get(std::move(id));
  }
  MemoryOutcome<bool> remove(std::string id) override { return inner_->remove(std::move(id)); }
  MemoryOutcome<std::vector<StoredEntry>> list() override { return inner_->list(); }
  MemoryOutcome<std::size_t> len() override { return inner_->len(); }
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                          std::size_t limit) override {
    return inner_->search_by_bands(std::move(bands), limit);
  }

 private:
  std::shared_ptr<MemoryBackend> inner_;
};

// Clustered vectors, as embeddings of related texts are; query n is "q{n}".
struct Data {
  std::vector<std::vector<float>> centres;
  std::vector<StoredEntry> entries;
  std::vector<std::vector<float>> queries;
};

std::vector<float> near(const std::vector<float>& centre, std::mt19937_64& random, float noise) {
  std::normal_distribution<float> normal(0.0f, noise);
  std::vector<float> v = centre;
  for (float& x : v) x += normal(random);
  return v;
}

// An entry of every kind a back-end may hold: most with all encodings, some added without a
// model, some whose identifier or SimHash text does not read, some with band keys of other
// shapes, many exact copies of another entry's encodings (ties), and varied metadata.
StoredEntry entry_of(std::size_t i, Data& data, std::mt19937_64& random) {
  std::uniform_int_distribution<std::size_t> pick(0, data.centres.size() - 1);
  const std::vector<float> vector = near(data.centres[pick(random)], random, 0.5f);
  EncodedEmbedding encoded = encode_embedding(vector).value();
  StoredEntry e{.id = "e" + std::to_string(i),
                .text = "text " + std::to_string(i % 97),
                .zarn = encoded.zarn,
                .simhash_hex = encoded.simhash_hex,
                .text_simhash = random() & 0xFFFF'0000'FFFF'0000ull,  // few values: ties
                .bands = encoded.bands,
                .metadata = json{{"group", i % 3}, {"even", i % 2 == 0}}};
  switch (i % 20) {
    case 0: e.zarn.reset(), e.simhash_hex.reset(), e.bands.clear(); break;  // no model
    case 1: e.simhash_hex = "+"; break;
    case 2: e.zarn = "ZZ"; break;  // does not read: scored by its SimHash text
    case 3: e.zarn = "ZZ", e.simhash_hex = "xyz"; break;
    case 4: e.zarn = "ZZ", e.simhash_hex.reset(); break;
    case 5: e.zarn.reset(); break;
    case 6: e.zarn.reset(), e.simhash_hex = "0" + *e.simhash_hex; break;
    case 7: e.bands.push_back("extra"); break;  // more keys than the columns hold
    case 8: e.bands.resize(2); break;
    case 9: e.bands[1] = "NOT-B32"; break;
    case 10: e.metadata = json("plain"); break;
    case 11: e.metadata = SharedJson(json(nullptr)); break;
    default: break;
  }
  if (i % 7 == 3 && i > 7) {  // the encodings of an earlier entry: equal scores
    const StoredEntry& earlier = data.entries[i - 7];
    e.zarn = earlier.zarn, e.simhash_hex = earlier.simhash_hex, e.bands = earlier.bands;
    e.text_simhash = earlier.text_simhash;
  }
  return e;
}

Data make_data() {
  std::mt19937_64 random(20260421);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Data data;
  for (std::size_t c = 0; c < 300; ++c) {
    std::vector<float> centre(kDims);
    for (float& x : centre) x = normal(random);
    data.centres.push_back(std::move(centre));
  }
  for (std::size_t i = 0; i < kEntries; ++i) data.entries.push_back(entry_of(i, data, random));
  // Many entries sharing one vector, so that the candidate cap cuts a band look-up.
  const std::vector<float> popular = near(data.centres[0], random, 0.5f);
  for (std::size_t i = 0; i < 60; ++i) {
    EncodedEmbedding encoded = encode_embedding(popular).value();
    StoredEntry& e = data.entries[i * 83 + 13];
    e.zarn = encoded.zarn, e.simhash_hex = encoded.simhash_hex, e.bands = encoded.bands;
  }
  for (std::size_t n = 0; n < kQueries; ++n) {
    if (n % 10 == 0) {
      data.queries.push_back(popular);
    } else if (n % 3 == 0) {  // an entry's own vector: its band keys are found
      data.queries.push_back(near(data.centres[n % data.centres.size()], random, 0.0f));
    } else {
      data.queries.push_back(near(data.centres[n % data.centres.size()], random, 0.5f));
    }
  }
  for (std::size_t n = 3; n < kQueries; n += 30) {  // band keys shared with a stored entry
    StoredEntry& e = data.entries[n * 23];
    EncodedEmbedding encoded = encode_embedding(data.queries[n]).value();
    e.zarn = encoded.zarn, e.simhash_hex = encoded.simhash_hex, e.bands = encoded.bands;
  }
  return data;
}

struct Ask {
  std::size_t limit;
  std::optional<json> filter;
};

// Runs every query with a few limits and filters on both paths and compares the answers.
class InPlaceSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { data_ = new Data(make_data()); }
  static void TearDownTestSuite() { delete data_; }

  template <class T>
  T ok(MemoryOutcome<T> operation) {
    return run_ok(*runtime_, std::move(operation));
  }

  std::shared_ptr<FakeEmbedder> model() const {
    return std::make_shared<FakeEmbedder>([](const std::string& text) {
      return data_->queries.at(std::stoul(text.substr(1)));
    });
  }

  // How many queries found band keys, and how many answers held equal scores side by side.
  struct Coverage {
    std::size_t banded = 0;
    std::size_t ties = 0;
  };

  Coverage expect_paths_agree(const std::shared_ptr<MemoryBackend>& backend) {
    EXPECT_NE(backend->in_place_search(), nullptr);
    const auto in_place = Memory::create(model(), backend);
    const auto general = Memory::create(model(), std::make_shared<GeneralOnly>(backend));
    const Ask asks[] = {{1, {}}, {10, {}}, {10, json{{"group", 1}}}, {7, json::object()},
                        {25, json("plain")}, {3, json{{"group", 2}, {"even", true}}},
                        {kEntries * 2, json{{"group", 0}}}};
    Coverage coverage;
    for (std::size_t n = 0; n < kQueries; ++n) {
      const Ask& ask = asks[n % std::size(asks)];
      const std::string query = "q" + std::to_string(n);
      SCOPED_TRACE(query + " limit " + std::to_string(ask.limit));
      const auto filter = [&] { return ask.filter ? std::optional(OwnedJson(*ask.filter)) : std::nullopt; };
      const std::vector<SearchResult> fast = ok(in_place->search(query, ask.limit, filter()));
      const std::vector<SearchResult> slow = ok(general->search(query, ask.limit, filter()));
      EXPECT_LE(fast.size(), ask.limit);
      EXPECT_EQ(fast.size(), slow.size());
      for (std::size_t i = 0; i < std::min(fast.size(), slow.size()); ++i) {
        EXPECT_EQ(fast[i].id, slow[i].id) << "hit " << i;
        EXPECT_EQ(fast[i].score, slow[i].score) << "hit " << i;
        EXPECT_EQ(fast[i].text, slow[i].text);
        EXPECT_EQ(fast[i].metadata.get(), slow[i].metadata.get());
        if (i > 0 && fast[i].score == fast[i - 1].score) ++coverage.ties;
      }
      const std::vector<std::string> bands = encode_embedding(data_->queries[n]).value().bands;
      if (!ok(backend->search_by_bands(bands, 1)).empty()) ++coverage.banded;
    }
    return coverage;
  }

  // The data's band hits, misses and ties are what make the comparison worth anything.
  void expect_wide_coverage(Coverage coverage) {
    EXPECT_GE(coverage.banded, 20u);
    EXPECT_LE(coverage.banded, kQueries - 40);
    EXPECT_GE(coverage.ties, 50u);
  }

  static Data* data_;
  std::shared_ptr<vornek::runtime::Runtime> runtime_ = vornek::runtime::testing::make_runtime();
};

Data* InPlaceSearchTest::data_ = nullptr;

TEST_F(InPlaceSearchTest, AnswersAsTheGeneralSearchInMemory) {
  auto backend = std::make_shared<InMemoryBackend>();
  for (const StoredEntry& e : data_->entries) ok(backend->put(e));
  expect_wide_coverage(expect_paths_agree(backend));

  // Replacing entries in place and removing others moves entries between slots.
  for (std::size_t i = 0; i < kEntries; i += 9) {
    StoredEntry changed = data_->entries[(i * 7919) % kEntries];
    changed.id = data_->entries[i].id;
    ok(backend->put(changed));
  }
  for (std::size_t i = 4; i < kEntries; i += 5) ok(backend->remove(data_->entries[i].id));
  for (std::size_t i = 4; i < kEntries; i += 50) ok(backend->put(data_->entries[i]));
  expect_paths_agree(backend);
}

TEST_F(InPlaceSearchTest, AnswersAsTheGeneralSearchOverAReopenedFile) {
  TempDir dir("vornek-memory");
  const std::string path = dir.file("memory.jsonl");
  {
    std::ofstream file(path, std::ios::binary);
    for (const StoredEntry& e : data_->entries) file << entry_to_json(e).value() << "\n";
    // A later line for an id replaces the earlier one.
    for (std::size_t i = 0; i < kEntries; i += 11) {
      StoredEntry later = data_->entries[(i * 31) % kEntries];
      later.id = data_->entries[i].id;
      file << entry_to_json(later).value() << "\n";
    }
  }
  std::shared_ptr<JsonlBackend> backend = ok(JsonlBackend::open(path));
  expect_wide_coverage(expect_paths_agree(backend));
  for (std::size_t i = 0; i < kEntries; i += 1000) ok(backend->remove(data_->entries[i].id));
  expect_paths_agree(backend);
}

// A back-end that searches in place, and refuses everything else.
class InPlaceOnly final : public MemoryBackend, public InPlaceSearch {
 public:
  MemoryOutcome<void> put(StoredEntry) override { co_return refused(); }
  MemoryOutcome<std::optional<StoredEntry>> get(std::string) override { co_return refused(); }
  MemoryOutcome<bool> remove(std::string) override { co_return refused(); }
  MemoryOutcome<std::vector<StoredEntry>> list() override { co_return refused(); }
  MemoryOutcome<std::size_t> len() override { co_return refused(); }
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string>,
                                                          std::size_t) override {
    co_return refused();
  }
  InPlaceSearch* in_place_search() noexcept override { return this; }
  vornek::runtime::Awaitable<std::vector<SearchResult>> search_in_place(
      InPlaceQuery query) override {
    asked.push_back(std::move(query));
    co_return std::vector<SearchResult>{{.id = "found", .text = "t", .score = 0.5}};
  }

  std::vector<InPlaceQuery> asked;

 private:
  static std::unexpected<MemoryError> refused() {
    return std::unexpected(MemoryError::backend("refused"));
  }
};

TEST_F(InPlaceSearchTest, TheMemoryAsksABackEndThatSearchesInPlaceAndNothingElse) {
  auto backend = std::make_shared<InPlaceOnly>();
  const auto memory = Memory::create(model(), backend);
  const std::vector<SearchResult> found = ok(memory->search("q5", 4, OwnedJson(json{{"a", 1}})));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "found");
  ASSERT_EQ(backend->asked.size(), 1u);
  const InPlaceQuery& asked = backend->asked[0];
  const EncodedEmbedding query = encode_embedding(data_->queries[5]).value();
  EXPECT_EQ(asked.bands, query.bands);
  EXPECT_EQ(asked.candidate_limit, 12u);
  EXPECT_EQ(asked.limit, 4u);
  ASSERT_TRUE(asked.filter.has_value());
  EXPECT_EQ(asked.filter->get(), json({{"a", 1}}));
  EXPECT_TRUE(asked.prints.has_zarn);
  EXPECT_TRUE(asked.prints.zarn == mini128_simhash(query.zarn));
  EXPECT_TRUE(asked.prints.simhash == query.simhash);
  EXPECT_EQ(asked.prints.text_simhash, text_simhash("q5"));
}

// A retrying wrapper offers its inner back-end's search in place, which cannot fail; over a
// back-end without one it offers none, and retries the general search's calls.
TEST_F(InPlaceSearchTest, ARetryingWrapperOffersWhatItWraps) {
  auto in_memory = std::make_shared<InMemoryBackend>();
  EXPECT_EQ(RetryMemoryBackend::create(in_memory)->in_place_search(), in_memory.get());
  EXPECT_EQ(RetryMemoryBackend::create(std::make_shared<FakeBackend>())->in_place_search(),
            nullptr);
}

}  // namespace

}  // namespace in_place_search_test
