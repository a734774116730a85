#pragma once
// A completion model for tests of the wrappers around one: it records the requests it is given
// and answers with what the test set, after an optional wait on the runtime's timer.

#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/completion_model.hpp"
#include "llm/http/http_client.hpp"
#include "runtime/time.hpp"

namespace vornek::llm::testing {

//! Hands out its items in order, then the end.
class ListStream : public CompletionStream {
 public:
  explicit ListStream(std::vector<CompletionStreamItem> items)
      : items_(items.begin(), items.end()) {}

  runtime::Awaitable<std::optional<CompletionStreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    CompletionStreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<CompletionStreamItem> items_;
};

class ScriptedModel : public CompletionModel {
 public:
  static ModelResponse plain_response() {
    ModelResponse response;
    response.model = "scripted-model";
    return response;
  }

  std::string id = "scripted-model";
  //! What complete answers.
  std::expected<ModelResponse, LlmError> reply = plain_response();
  //! When set, stream fails with it; else it opens a ListStream of `items`.
  std::optional<LlmError> stream_failure;
  std::vector<CompletionStreamItem> items;
  //! How long complete takes, and stream takes to open.
  std::chrono::milliseconds delay{0};
  //! What http_client answers.
  std::shared_ptr<HttpClient> client;

  std::vector<ModelRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string model_id() const override { return id; }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override {
    remember(std::move(request));
    if (delay.count() > 0) co_await runtime::sleep(delay);
    co_return reply;
  }
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override {
    remember(std::move(request));
    if (delay.count() > 0) co_await runtime::sleep(delay);
    if (stream_failure) co_return std::unexpected(*stream_failure);
    co_return std::make_unique<ListStream>(items);
  }
  std::shared_ptr<HttpClient> http_client() const override { return client; }

 private:
  void remember(ModelRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  mutable std::mutex mutex_;
  std::vector<ModelRequest> requests_;
};

}  // namespace vornek::llm::testing
