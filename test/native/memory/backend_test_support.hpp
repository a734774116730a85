#pragma once
// Helpers for the memory back-end tests: running operations as tasks and taking their values,
// and entries made of a few fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "memory/memory_backend.hpp"

namespace vornek::memory::testing {

//! The outcome of a back-end operation run as a task on `runtime`.
template <class T>
std::expected<T, MemoryError> run(runtime::Runtime& runtime, MemoryOutcome<T> operation) {
  return runtime::testing::value_of(runtime, std::move(operation));
}

//! The value of an operation that must succeed.
template <class T>
T run_ok(runtime::Runtime& runtime, MemoryOutcome<T> operation) {
  std::expected<T, MemoryError> done = run(runtime, std::move(operation));
  if (!done) throw std::runtime_error("operation failed: " + done.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*done);
}

inline StoredEntry entry(std::string id, std::string text = "text",
                         std::vector<std::string> bands = {}) {
  return StoredEntry{.id = std::move(id),
                     .text = std::move(text),
                     .text_simhash = 42,
                     .bands = std::move(bands),
                     .metadata = nlohmann::json::object()};
}

inline std::vector<std::string> ids_of(const std::vector<StoredEntry>& entries) {
  std::vector<std::string> ids;
  for (const StoredEntry& e : entries) ids.push_back(e.id);
  return ids;
}

inline std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

}  // namespace vornek::memory::testing
