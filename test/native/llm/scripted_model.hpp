#pragma once
// A chat model for the tests of the model wrappers: each call is answered by a script the test
// sets (or, for a model made without one, by the fixed answers in its public fields), after an
// optional delay on the runtime's timer, and the model counts its calls, keeps the requests it
// got and writes down when each call started and ended ("start x" / "end x", x the text of the
// request's first message), and how many calls ran at once at most.

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "llm/completion_model.hpp"
#include "llm/http/http_client.hpp"
#include "runtime/time.hpp"

namespace vornek::llm::testing {

//! A request whose one user message says `text`.
inline ModelRequest request_saying(std::string text) {
  ModelRequest request;
  request.messages.push_back(ChatMessage{ChatRole::User, MessageContent(std::move(text))});
  return request;
}

//! A response with `content` from model `model`.
inline ModelResponse response_saying(std::string content, std::string model = "m") {
  ModelResponse response;
  response.content = std::move(content);
  response.model = std::move(model);
  return response;
}

//! One-shot answer of `model` to `request`, as a task for the test's runtime (the model is kept
//! alive by the task).
inline runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete_once(
    std::shared_ptr<CompletionModel> model, ModelRequest request) {
  auto call = model->complete(std::move(request));
  std::expected<ModelResponse, LlmError> outcome = co_await std::move(call);
  co_return outcome;
}

//! How a call is answered: its outcome, after `delay`.
struct ScriptedAnswer {
  std::expected<ModelResponse, LlmError> outcome;
  std::chrono::milliseconds delay{0};
};

//! How a stream call is answered: the items of the opened stream, or the error of the opening.
using ScriptedStreamAnswer = std::expected<std::vector<CompletionStreamItem>, LlmError>;

//! Hands out its items, then the end.
class ScriptedStream : public CompletionStream {
 public:
  explicit ScriptedStream(std::vector<CompletionStreamItem> items)
      : items_(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}
  runtime::Awaitable<std::optional<CompletionStreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    CompletionStreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<CompletionStreamItem> items_;
};

class ScriptedModel : public CompletionModel, public std::enable_shared_from_this<ScriptedModel> {
 public:
  //! Answers call number `call` (from 0, complete and stream counted together) of `request`.
  using Answer = std::function<ScriptedAnswer(const ModelRequest& request, std::size_t call)>;
  using StreamAnswer =
      std::function<ScriptedStreamAnswer(const ModelRequest& request, std::size_t call)>;

  ScriptedModel(std::string id, Answer answer, StreamAnswer stream_answer = {})
      : id(std::move(id)), answer_(std::move(answer)), stream_answer_(std::move(stream_answer)) {}
  //! A model that answers with the fixed answers below.
  ScriptedModel() = default;

  static ModelResponse plain_response() {
    ModelResponse response;
    response.model = "scripted-model";
    return response;
  }

  // Set before the first call.
  std::string id = "scripted-model";
  //! Without a script: what complete answers, after `delay`.
  std::expected<ModelResponse, LlmError> reply = plain_response();
  //! Without a stream script: the error of stream, else a stream of `items`, after `delay`.
  std::optional<LlmError> stream_failure;
  std::vector<CompletionStreamItem> items;
  std::chrono::milliseconds delay{0};
  //! What http_client answers.
  std::shared_ptr<HttpClient> client;

  //! Answers every call with `outcome`.
  static std::shared_ptr<ScriptedModel> always(std::string id,
                                               std::expected<ModelResponse, LlmError> outcome) {
    return std::make_shared<ScriptedModel>(
        std::move(id),
        [outcome](const ModelRequest&, std::size_t) { return ScriptedAnswer{outcome}; });
  }
  //! Answers call i with outcomes[i], and every later call with the last one.
  static std::shared_ptr<ScriptedModel> in_turn(
      std::string id, std::vector<std::expected<ModelResponse, LlmError>> outcomes) {
    return std::make_shared<ScriptedModel>(
        std::move(id), [outcomes](const ModelRequest&, std::size_t call) {
          return ScriptedAnswer{outcomes[std::min(call, outcomes.size() - 1)]};
        });
  }

  std::string model_id() const override { return id; }
  std::shared_ptr<HttpClient> http_client() const override { return client; }

  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override {
    return run_complete(shared_from_this(), std::move(request));
  }
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override {
    return run_stream(shared_from_this(), std::move(request));
  }

  std::size_t calls() const { return calls_.load(); }
  std::size_t max_in_flight() const { return max_in_flight_.load(); }
  std::vector<ModelRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

 private:
  static std::string tag_of(const ModelRequest& request) {
    if (request.messages.empty()) return "-";
    return request.messages.front().content.as_text().value_or("-");
  }

  std::size_t begin_call(const ModelRequest& request, bool keep) {
    const std::size_t call = calls_.fetch_add(1);
    const std::size_t now = in_flight_.fetch_add(1) + 1;
    std::size_t seen = max_in_flight_.load();
    while (seen < now && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    std::lock_guard lock(mutex_);
    if (keep) requests_.push_back(request);
    journal_.push_back("start " + tag_of(request));
    return call;
  }
  void end_call(const std::string& tag) {
    in_flight_.fetch_sub(1);
    std::lock_guard lock(mutex_);
    journal_.push_back("end " + tag);
  }

  static runtime::Awaitable<std::expected<ModelResponse, LlmError>> run_complete(
      std::shared_ptr<ScriptedModel> self, ModelRequest request) {
    const std::size_t call = self->begin_call(request, self->keep_requests);
    const std::string tag = tag_of(request);
    ScriptedAnswer answer = self->answer_ ? self->answer_(request, call)
                                          : ScriptedAnswer{self->reply, self->delay};
    // What it was given is its own: a wrapper must not count on getting it back unchanged.
    request.messages.clear();
    if (answer.delay.count() > 0) {
      auto waiting = runtime::sleep(answer.delay);
      co_await std::move(waiting);
    }
    self->end_call(tag);
    co_return std::move(answer.outcome);
  }

  static runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> run_stream(
      std::shared_ptr<ScriptedModel> self, ModelRequest request) {
    const std::size_t call = self->begin_call(request, self->keep_requests);
    const std::string tag = tag_of(request);
    ScriptedStreamAnswer answer = self->stream_answer_ ? self->stream_answer_(request, call)
                                                       : self->fixed_stream_answer();
    if (!self->stream_answer_ && self->delay.count() > 0) {
      auto waiting = runtime::sleep(self->delay);
      co_await std::move(waiting);
    }
    self->end_call(tag);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::unique_ptr<CompletionStream> opened = std::make_unique<ScriptedStream>(std::move(*answer));
    co_return opened;
  }

  ScriptedStreamAnswer fixed_stream_answer() const {
    if (stream_failure) return std::unexpected(*stream_failure);
    return items;
  }

  Answer answer_;
  StreamAnswer stream_answer_;
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
  mutable std::mutex mutex_;
  std::vector<ModelRequest> requests_;
  std::vector<std::string> journal_;

 public:
  //! Whether calls keep a copy of their request (off for load tests).
  bool keep_requests = true;
};

}  // namespace vornek::llm::testing
