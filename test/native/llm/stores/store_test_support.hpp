#pragma once
// Helpers for the content-store tests: running store operations as tasks, streams made of
// fixed items, and the files of a directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "llm/content/content_handle.hpp"
#include "llm/stores/content_stream.hpp"

namespace vornek::llm {

// How failed expectations show a handle.
inline void PrintTo(const ContentHandle& h, std::ostream* out) {
  *out << "{id " << h.id << ", kind " << static_cast<int>(h.kind) << ", mime "
       << h.mime_type.value_or("-") << ", size "
       << (h.byte_size ? std::to_string(*h.byte_size) : std::string("-")) << ", name "
       << h.display_name.value_or("-") << "}";
}

}  // namespace vornek::llm

namespace vornek::llm::store_testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

//! The value of `body` run as a task on `runtime`; the test fails if the task does not complete.
template <class T>
T run(runtime::Runtime& runtime, runtime::Awaitable<T> body) {
  return runtime::testing::value_of(runtime, std::move(body));
}

//! A stream yielding the given items in order, then the end. Counts how often it was polled.
class ScriptedSource final : public ContentStream::Source {
 public:
  explicit ScriptedSource(std::deque<ContentStreamItem> items, std::shared_ptr<int> polls = {})
      : items_(std::move(items)), polls_(std::move(polls)) {}

  runtime::Awaitable<std::optional<ContentStreamItem>> next() override {
    if (polls_) ++*polls_;
    if (items_.empty()) co_return std::nullopt;
    std::optional<ContentStreamItem> item(std::move(items_.front()));
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<ContentStreamItem> items_;
  std::shared_ptr<int> polls_;
};

inline ContentStreamItem chunk_item(std::string_view text) {
  return std::make_shared<const Bytes>(bytes_of(text));
}

inline ContentStream scripted_stream(std::deque<ContentStreamItem> items,
                                     std::shared_ptr<int> polls = {}) {
  return ContentStream(std::make_unique<ScriptedSource>(std::move(items), std::move(polls)));
}

//! Every item of `stream` until its end: the chunks, and the error that ended it if one did.
struct Drained {
  std::vector<Bytes> chunks;
  std::optional<LlmError> error;
  int items_after_error = 0;
};

inline runtime::Awaitable<Drained> drain(ContentStream stream) {
  Drained out;
  for (;;) {
    std::optional<ContentStreamItem> item = co_await stream.next();
    if (!item) break;
    if (out.error) {
      ++out.items_after_error;
      continue;
    }
    if (*item)
      out.chunks.push_back(***item);
    else
      out.error = item->error();
  }
  co_return out;
}

inline Bytes concat(const std::vector<Bytes>& chunks) {
  Bytes out;
  for (const auto& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

//! The names of the entries directly in the directory `path`, sorted.
inline std::vector<std::string> entries_of(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vornek::llm::store_testing
