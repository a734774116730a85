#pragma once
// Test doubles of the memory tests: a back-end that keeps entries in insertion order, counts its
// calls, fails on demand and may answer a scripted band look-up; and an embedding model that
// answers vectors from a function, fails on demand and keeps the texts it was asked for.

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/embedding_model.hpp"
#include "memory/memory_backend.hpp"
#include "memory/stored_entry.hpp"

namespace vornek::memory::testing {

class FakeBackend final : public MemoryBackend {
 public:
  //! After `after` more calls, the next calls, of any operation, fail with these in turn.
  void fail_next(std::vector<MemoryError> errors, std::size_t after = 0) {
    std::lock_guard lock(mutex_);
    calls_before_failing_ = after;
    failures_.insert(failures_.end(), errors.begin(), errors.end());
  }
  //! What search_by_bands answers from now on, whatever it is asked.
  void script_bands(std::vector<StoredEntry> answer) {
    std::lock_guard lock(mutex_);
    banded_ = std::move(answer);
  }
  void plant(StoredEntry entry) {
    std::lock_guard lock(mutex_);
    store(std::move(entry));
  }

  std::vector<StoredEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  //! Calls per operation ("put", "get", "delete", "list", "len", "search_by_bands").
  std::size_t calls(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
  }
  std::size_t total_calls() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [name, count] : calls_) total += count;
    return total;
  }
  //! Every entry that put was given, failed attempts included.
  std::vector<StoredEntry> puts_seen() const {
    std::lock_guard lock(mutex_);
    return puts_seen_;
  }
  //! The bands and limit of each search_by_bands call.
  std::vector<std::pair<std::vector<std::string>, std::size_t>> band_queries() const {
    std::lock_guard lock(mutex_);
    return band_queries_;
  }

  MemoryOutcome<void> put(StoredEntry entry) override {
    std::lock_guard lock(mutex_);
    puts_seen_.push_back(entry);
    if (auto failure = next_failure("put")) co_return std::unexpected(std::move(*failure));
    store(std::move(entry));
    co_return std::expected<void, MemoryError>{};
  }
  MemoryOutcome<std::optional<StoredEntry>> get(std::string id) override {
    std::lock_guard lock(mutex_);
    if (auto failure = next_failure("get")) co_return std::unexpected(std::move(*failure));
    for (const StoredEntry& entry : entries_) {
      if (entry.id == id) co_return entry;
    }
    co_return std::nullopt;
  }
  MemoryOutcome<bool> remove(std::string id) override {
    std::lock_guard lock(mutex_);
    if (auto failure = next_failure("delete")) co_return std::unexpected(std::move(*failure));
    const auto removed =
        std::erase_if(entries_, [&](const StoredEntry& entry) { return entry.id == id; });
    co_return removed > 0;
  }
  MemoryOutcome<std::vector<StoredEntry>> list() override {
    std::lock_guard lock(mutex_);
    if (auto failure = next_failure("list")) co_return std::unexpected(std::move(*failure));
    co_return entries_;
  }
  MemoryOutcome<std::size_t> len() override {
    std::lock_guard lock(mutex_);
    if (auto failure = next_failure("len")) co_return std::unexpected(std::move(*failure));
    co_return entries_.size();
  }
  MemoryOutcome<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands,
                                                          std::size_t limit) override {
    std::lock_guard lock(mutex_);
    band_queries_.emplace_back(bands, limit);
    if (auto failure = next_failure("search_by_bands")) {
      co_return std::unexpected(std::move(*failure));
    }
    if (banded_) co_return *banded_;
    std::vector<StoredEntry> found;
    for (const StoredEntry& entry : entries_) {
      if (found.size() == limit) break;
      for (const std::string& band : entry.bands) {
        if (std::find(bands.begin(), bands.end(), band) != bands.end()) {
          found.push_back(entry);
          break;
        }
      }
    }
    co_return found;
  }

 private:
  std::optional<MemoryError> next_failure(const std::string& operation) {
    ++calls_[operation];
    if (calls_before_failing_ > 0) {
      --calls_before_failing_;
      return std::nullopt;
    }
    if (failures_.empty()) return std::nullopt;
    MemoryError error = std::move(failures_.front());
    failures_.pop_front();
    return error;
  }
  void store(StoredEntry entry) {
    for (StoredEntry& held : entries_) {
      if (held.id == entry.id) {
        held = std::move(entry);
        return;
      }
    }
    entries_.push_back(std::move(entry));
  }

  mutable std::mutex mutex_;
  std::vector<StoredEntry> entries_;
  std::deque<MemoryError> failures_;
  std::size_t calls_before_failing_ = 0;
  std::optional<std::vector<StoredEntry>> banded_;
  std::map<std::string, std::size_t> calls_;
  std::vector<StoredEntry> puts_seen_;
  std::vector<std::pair<std::vector<std::string>, std::size_t>> band_queries_;
};

class FakeEmbedder final : public llm::EmbeddingModel {
 public:
  using VectorOf = std::function<std::vector<float>(const std::string&)>;

  explicit FakeEmbedder(VectorOf vector_of) : vector_of_(std::move(vector_of)) {}

  //! Every call fails with `error` from now on.
  void fail_with(llm::LlmError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  //! Every call answers at most `count` vectors from now on.
  void answer_at_most(std::size_t count) {
    std::lock_guard lock(mutex_);
    answer_limit_ = count;
  }
  //! The texts of each call, in call order.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string model_id() const override { return "fake-embedder"; }
  std::size_t dimensions() const override { return 128; }
  runtime::Awaitable<std::expected<llm::EmbeddingResponse, llm::LlmError>> embed(
      std::vector<std::string> texts) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(texts);
    if (failure_) co_return std::unexpected(*failure_);
    llm::EmbeddingResponse response;
    response.model = "fake-embedder";
    for (const std::string& text : texts) {
      if (answer_limit_ && response.embeddings.size() == *answer_limit_) break;
      response.embeddings.push_back(vector_of_(text));
    }
    co_return response;
  }

 private:
  VectorOf vector_of_;
  mutable std::mutex mutex_;
  std::optional<llm::LlmError> failure_;
  std::optional<std::size_t> answer_limit_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace vornek::memory::testing
