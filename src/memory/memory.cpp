#include "memory/memory.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/uuid.hpp"
#include "llm/embedding_model.hpp"
#include "memory/fingerprint.hpp"
#include "memory/in_place_search.hpp"
#include "memory/search_prints.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::memory {

// Named, not anonymous: the unity batches put other files of this namespace beside this one.
namespace memory_front {

using events::JsonValue;

// Integers compare by value whichever of the two integer kinds holds them; an integer never
// equals a floating-point number, which is what separates this from the JSON library's ==.
bool json_numbers_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  const auto as_wide = [](const JsonValue& v) -> __int128 {
    return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                  : static_cast<__int128>(v.get<std::int64_t>());
  };
  return as_wide(a) == as_wide(b);
}

bool json_equal(const JsonValue& a, const JsonValue& b);

bool json_arrays_equal(const JsonValue& a, const JsonValue& b) {
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), json_equal);
}

bool json_objects_equal(const JsonValue& a, const JsonValue& b) {
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    const auto other = b.find(it.key());
    if (other == b.end() || !json_equal(it.value(), *other)) return false;
  }
  return true;
}

bool json_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) return json_numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) return json_arrays_equal(a, b);
  if (a.is_object()) return json_objects_equal(a, b);
  return a == b;
}

double text_score(std::uint64_t a, std::uint64_t b) {
  return 1.0 + std::popcount(a ^ b) * -0.015625;
}

bool passes(const StoredEntry& entry, const std::optional<events::OwnedJson>& filter) {
  return !filter || metadata_matches(entry.metadata.get(), filter->get());
}

SearchResult hit(StoredEntry&& entry, double score) {
  return SearchResult{std::move(entry.id), std::move(entry.text), std::move(entry.metadata), score};
}

// A candidate that passed the filter: its score and its place in the back-end's answer.
struct Scored {
  double score;
  std::size_t index;
};

// The `limit` best candidates, best first, equal scores in the back-end's order: what a stable
// sort of all of them and a cut at `limit` give, without sorting or moving the many that are cut
// (a search without a shared band scores every entry).
std::vector<SearchResult> best(std::vector<StoredEntry>& candidates, std::vector<Scored> scored,
                               std::size_t limit) {
  const auto better = [](const Scored& a, const Scored& b) {
    return a.score > b.score || (a.score == b.score && a.index < b.index);
  };
  const std::size_t kept = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept),
                    scored.end(), better);
  std::vector<SearchResult> results;
  results.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i)
    results.push_back(hit(std::move(candidates[scored[i].index]), scored[i].score));
  return results;
}

// The general search's last steps over the candidates a back-end handed out.
std::vector<SearchResult> scored_best(std::vector<StoredEntry> candidates, const QueryPrints& query,
                                     const std::optional<events::OwnedJson>& filter,
                                     std::size_t limit) {
  const ScoreRules rules(query);
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const StoredEntry& candidate = candidates[i];
    if (passes(candidate, filter))
      scored.push_back({similarity_of_128(rules.distance(prints_of(candidate))), i});
  }
  return best(candidates, std::move(scored), limit);
}

std::size_t candidate_limit(std::size_t limit) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return limit > kMax / 3 ? kMax : limit * 3;
}

std::string new_entry_id() {
  return common::Uuid::new_v4().to_string();
}

// The vectors of one add, one per entry in order; a model that answers fewer fails the add
// before anything is stored.
MemoryOutcome<std::vector<std::vector<float>>> embed_all(llm::EmbeddingModel& model,
                                                         const std::vector<MemoryEntry>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const MemoryEntry& entry : entries) texts.push_back(entry.text);
  auto embedding = model.embed(std::move(texts));
  std::expected<llm::EmbeddingResponse, llm::LlmError> response = co_await std::move(embedding);
  if (!response) co_return std::unexpected(MemoryError::embedding(response.error().message()));
  std::vector<std::vector<float>> vectors = std::move(response->embeddings);
  if (vectors.size() < entries.size()) {
    co_return std::unexpected(MemoryError::embedding(fmt::format(
        "embedding model returned {} vectors for {} texts", vectors.size(), entries.size())));
  }
  vectors.resize(entries.size());
  co_return vectors;
}

std::expected<StoredEntry, MemoryError> stored_entry(MemoryEntry&& entry, std::uint64_t simhash,
                                                     const std::vector<float>* vector) {
  StoredEntry stored{.id = entry.id.empty() ? new_entry_id() : std::move(entry.id),
                     .text = std::move(entry.text),
                     .text_simhash = simhash,
                     .metadata = std::move(entry.metadata)};
  if (vector) {
    std::expected<EncodedEmbedding, MemoryError> encoded = encode_embedding(*vector);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    stored.zarn = std::move(encoded->zarn);
    stored.simhash_hex = std::move(encoded->simhash_hex);
    stored.bands = std::move(encoded->bands);
  }
  return stored;
}

// The stored forms of a run of an add's entries, in order, up to the first that fails (its
// failure then closes the run): the entries after a failure are never put, so they need none.
struct PrintedRun {
  std::vector<StoredEntry> stored;
  std::optional<MemoryError> failure;
};

// `vectors` is empty for a memory without a model, else one per entry.
PrintedRun print_run(std::vector<MemoryEntry>&& entries, std::vector<std::vector<float>>&& vectors) {
  PrintedRun run;
  run.stored.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t simhash = text_simhash(entries[i].text);
    const std::vector<float>* vector = vectors.empty() ? nullptr : &vectors[i];
    std::expected<StoredEntry, MemoryError> stored =
        stored_entry(std::move(entries[i]), simhash, vector);
    if (!stored) {
      run.failure = std::move(stored.error());
      break;
    }
    run.stored.push_back(std::move(*stored));
  }
  return run;
}

// A chunk owns what it reads and hands back what it makes: an add that is dropped mid-way
// (its caller gone) leaves its chunks nothing of its frame to touch.
runtime::Awaitable<PrintedRun> print_chunk(std::vector<MemoryEntry> entries,
                                           std::vector<std::vector<float>> vectors) {
  co_return print_run(std::move(entries), std::move(vectors));
}

// Below this many entries a chunk costs more in hand-overs than its fingerprints take: an add
// of fewer entries fingerprints them where it runs.
constexpr std::size_t kMinChunk = 64;

// Aborts the chunks an add still waits for when it ends early; those already done are gone.
struct ChunkTasks {
  std::vector<runtime::JoinHandle<PrintedRun>> handles;
  ChunkTasks() = default;
  ChunkTasks(ChunkTasks&&) = default;
  ChunkTasks& operator=(ChunkTasks&&) = default;
  ~ChunkTasks() {
    for (const auto& handle : handles)
      if (handle) handle.abort();
  }
};

// The fingerprints are the add's CPU work (a few microseconds an entry): on the runtime's
// workers, in about one chunk per worker, instead of on the thread that started the add, which
// for JavaScript's adds is JavaScript's own. Not a coroutine: Away must end on the thread
// where it began, before anything suspends.
ChunkTasks spawn_chunks(runtime::Runtime& rt, std::vector<MemoryEntry>& entries,
                        std::vector<std::vector<float>>& vectors) {
  const std::size_t count = entries.size();
  const std::size_t workers = std::max<std::size_t>(1, rt.worker_count());
  const std::size_t chunk = std::max(kMinChunk, (count + workers - 1) / workers);
  runtime::HostLoop::Away on_workers;
  ChunkTasks tasks;
  tasks.handles.reserve((count + chunk - 1) / chunk);
  for (std::size_t first = 0; first < count; first += chunk) {
    const std::size_t last = std::min(count, first + chunk);
    const auto from = static_cast<std::ptrdiff_t>(first);
    const auto to = static_cast<std::ptrdiff_t>(last);
    std::vector<MemoryEntry> part(std::make_move_iterator(entries.begin() + from),
                                  std::make_move_iterator(entries.begin() + to));
    std::vector<std::vector<float>> part_vectors;
    if (!vectors.empty())
      part_vectors.assign(std::make_move_iterator(vectors.begin() + from),
                          std::make_move_iterator(vectors.begin() + to));
    tasks.handles.push_back(
        runtime::spawn(rt, print_chunk(std::move(part), std::move(part_vectors))));
  }
  return tasks;
}

// A chunk that did not complete: an exception that escaped it goes on from here as it would
// have from the add itself; a chunk cancelled with its runtime ends the add the same way.
[[noreturn]] void rethrow_chunk(const runtime::Error& error) {
  if (error.exception()) std::rethrow_exception(error.exception());
  throw std::runtime_error(error.message());
}

MemoryOutcome<std::vector<std::string>> run_add(std::shared_ptr<const Memory> self,
                                                std::vector<MemoryEntry> entries) {
  telemetry::Span span =
      VORNEK_SPAN(telemetry::Level::Info, Memory::kTarget, "add", field("count", entries.size()));

  std::vector<std::vector<float>> vectors;
  if (self->embedder()) {
    auto embedding = embed_all(*self->embedder(), entries);
    std::expected<std::vector<std::vector<float>>, MemoryError> embedded =
        co_await std::move(embedding);
    if (!embedded) co_return std::unexpected(std::move(embedded.error()));
    vectors = std::move(*embedded);
  }

  const std::size_t count = entries.size();
  ChunkTasks tasks;
  std::optional<PrintedRun> printed_here;
  if (const std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::current();
      rt && count > kMinChunk)
    tasks = spawn_chunks(*rt, entries, vectors);
  else
    printed_here = print_run(std::move(entries), std::move(vectors));

  std::vector<std::string> ids;
  ids.reserve(count);
  const std::size_t runs = printed_here ? 1 : tasks.handles.size();
  for (std::size_t r = 0; r < runs; ++r) {
    PrintedRun run;
    if (printed_here) {
      run = std::move(*printed_here);
    } else {
      // A chunk's entries are put while the later chunks are still being fingerprinted.
      runtime::JoinResult<PrintedRun> joined = co_await tasks.handles[r].join();
      if (!joined) rethrow_chunk(joined.error());
      run = std::move(*joined);
    }
    for (const StoredEntry& stored : run.stored) ids.push_back(stored.id);
    auto putting = self->backend()->put_all(std::move(run.stored));
    PutAllOutcome put = co_await std::move(putting);
    if (put.failure) co_return std::unexpected(std::move(*put.failure));
    // The entries after a failure are not put, and the later chunks' work is not needed.
    if (run.failure) co_return std::unexpected(std::move(*run.failure));
  }
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, Memory::kTarget, "added entries to memory",
                  field("count", ids.size()));
  co_return ids;
}

// The query's fingerprints: one embed call, then its encodings.
MemoryOutcome<EncodedEmbedding> embed_query(llm::EmbeddingModel& model, const std::string& query) {
  auto embedding = model.embed(std::vector<std::string>{query});
  std::expected<llm::EmbeddingResponse, llm::LlmError> response = co_await std::move(embedding);
  if (!response) co_return std::unexpected(MemoryError::embedding(response.error().message()));
  if (response->embeddings.empty()) {
    co_return std::unexpected(MemoryError::embedding("embedding model returned no vectors"));
  }
  co_return encode_embedding(response->embeddings.front());
}

// Entries sharing a band with the query; every entry when none does.
MemoryOutcome<std::vector<StoredEntry>> fetch_candidates(MemoryBackend& backend,
                                                         std::vector<std::string> bands,
                                                         std::size_t limit) {
  auto banding = backend.search_by_bands(std::move(bands), candidate_limit(limit));
  std::expected<std::vector<StoredEntry>, MemoryError> banded = co_await std::move(banding);
  if (!banded || !banded->empty()) co_return banded;
  auto listing = backend.list();
  std::expected<std::vector<StoredEntry>, MemoryError> all = co_await std::move(listing);
  co_return all;
}

MemoryOutcome<std::vector<SearchResult>> run_search(std::shared_ptr<const Memory> self,
                                                    std::string query, std::size_t limit,
                                                    std::optional<events::OwnedJson> filter) {
  telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, Memory::kTarget, "search",
                                     field("query", query), field("limit", limit));
  if (limit == 0) co_return std::vector<SearchResult>{};
  if (!self->embedder()) co_return std::unexpected(MemoryError::no_embedder());

  auto embedding = embed_query(*self->embedder(), query);
  std::expected<EncodedEmbedding, MemoryError> encoded = co_await std::move(embedding);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  const QueryPrints prints{.has_zarn = !encoded->zarn.empty(),
                           .zarn = mini128_simhash(encoded->zarn),
                           .simhash = encoded->simhash,
                           .text_simhash = text_simhash(query)};

  std::vector<SearchResult> results;
  if (InPlaceSearch* in_place = self->backend()->in_place_search()) {
    InPlaceQuery asked{.prints = prints,
                       .bands = std::move(encoded->bands),
                       .candidate_limit = candidate_limit(limit),
                       .limit = limit,
                       .filter = std::move(filter)};
    auto searching = in_place->search_in_place(std::move(asked));
    results = co_await std::move(searching);
  } else {
    auto fetching = fetch_candidates(*self->backend(), std::move(encoded->bands), limit);
    std::expected<std::vector<StoredEntry>, MemoryError> candidates = co_await std::move(fetching);
    if (!candidates) co_return std::unexpected(std::move(candidates.error()));
    results = scored_best(std::move(*candidates), prints, filter, limit);
  }
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, Memory::kTarget, "search complete",
                  field("results", results.size()));
  co_return results;
}

MemoryOutcome<std::vector<SearchResult>> run_search_local(std::shared_ptr<const Memory> self,
                                                          std::string query, std::size_t limit,
                                                          std::optional<events::OwnedJson> filter) {
  telemetry::Span span = VORNEK_SPAN(telemetry::Level::Info, Memory::kTarget, "search_local",
                                     field("query", query), field("limit", limit));
  if (limit == 0) co_return std::vector<SearchResult>{};
  const std::uint64_t query_simhash = text_simhash(query);

  auto listing = self->backend()->list();
  std::expected<std::vector<StoredEntry>, MemoryError> entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  std::vector<Scored> scored;
  scored.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const StoredEntry& entry = (*entries)[i];
    if (passes(entry, filter)) scored.push_back({text_score(entry.text_simhash, query_simhash), i});
  }
  std::vector<SearchResult> results = best(*entries, std::move(scored), limit);
  VORNEK_EVENT_IN(span, telemetry::Level::Debug, Memory::kTarget, "local search complete",
                  field("results", results.size()));
  co_return results;
}

// A back-end's call that keeps the back-end alive until it ends, whoever else lets it go.
template <class T>
MemoryOutcome<T> holding_backend([[maybe_unused]] std::shared_ptr<MemoryBackend> backend,
                                 MemoryOutcome<T> call) {
  std::expected<T, MemoryError> outcome = co_await std::move(call);
  co_return outcome;
}

}  // namespace memory_front

bool metadata_matches(const events::JsonValue& metadata, const events::JsonValue& filter) {
  if (!metadata.is_object() || !filter.is_object()) {
    return memory_front::json_equal(metadata, filter);
  }
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const auto held = metadata.find(it.key());
    if (held == metadata.end() || !metadata_matches(*held, it.value())) return false;
  }
  return true;
}

std::shared_ptr<Memory> Memory::create(std::shared_ptr<llm::EmbeddingModel> embedder,
                                       std::shared_ptr<MemoryBackend> backend) {
  return std::make_shared<Memory>(Token{}, std::move(embedder), std::move(backend));
}

std::shared_ptr<Memory> Memory::local(std::shared_ptr<MemoryBackend> backend) {
  return std::make_shared<Memory>(Token{}, nullptr, std::move(backend));
}

MemoryOutcome<std::vector<std::string>> Memory::add(std::vector<MemoryEntry> entries) {
  return memory_front::run_add(shared_from_this(), std::move(entries));
}

MemoryOutcome<std::vector<SearchResult>> Memory::search(std::string query, std::size_t limit,
                                                        std::optional<events::OwnedJson> filter) {
  return memory_front::run_search(shared_from_this(), std::move(query), limit, std::move(filter));
}

MemoryOutcome<std::vector<SearchResult>> Memory::search_local(
    std::string query, std::size_t limit, std::optional<events::OwnedJson> filter) {
  return memory_front::run_search_local(shared_from_this(), std::move(query), limit,
                                        std::move(filter));
}

MemoryOutcome<std::optional<StoredEntry>> Memory::get(std::string id) {
  return memory_front::holding_backend(backend_, backend_->get(std::move(id)));
}

MemoryOutcome<bool> Memory::remove(std::string id) {
  return memory_front::holding_backend(backend_, backend_->remove(std::move(id)));
}

MemoryOutcome<std::size_t> Memory::count() {
  return memory_front::holding_backend(backend_, backend_->len());
}

}  // namespace vornek::memory
