#pragma once
// A transport for provider tests: it writes down every request it is handed and answers each
// with the reply it was given, whole or as a streamed body in pieces. Nothing leaves the process.

#include <asio/awaitable.hpp>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/http/http_client.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm::testing {

struct ScriptedReply {
  std::uint16_t status = 200;
  HttpHeaders headers = {};
  std::string body = {};  //!< the whole body of send
  //! The streamed body of send_streaming, piece by piece; then `stream_error`, when set.
  std::vector<std::string> pieces = {};
  std::optional<std::string> stream_error = {};
};

class ScriptedHttpClient final : public HttpClient {
 public:
  explicit ScriptedHttpClient(ScriptedReply reply = {}) : reply_(std::move(reply)) {}

  //! Every later call fails with `error` instead of answering.
  void fail_with(LlmError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string debug_string() const override { return "ScriptedHttpClient"; }

  runtime::Awaitable<std::expected<HttpResponse, LlmError>> send(HttpRequest request) override {
    auto reply = take(std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    HttpResponse response{reply->status, reply->headers,
                          std::vector<std::uint8_t>(reply->body.begin(), reply->body.end())};
    co_return response;
  }

  runtime::Awaitable<std::expected<HttpStreamingResponse, LlmError>> send_streaming(
      HttpRequest request) override {
    auto reply = take(std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    std::deque<ByteStreamItem> items;
    for (const std::string& piece : reply->pieces)
      items.emplace_back(
          std::make_shared<const std::vector<std::uint8_t>>(piece.begin(), piece.end()));
    if (reply->stream_error)
      items.emplace_back(std::unexpected(ByteStreamError{*reply->stream_error}));
    HttpStreamingResponse response{reply->status, reply->headers,
                                   ByteStream(std::make_unique<Pieces>(std::move(items)))};
    co_return response;
  }

 private:
  class Pieces final : public ByteStream::Source {
   public:
    explicit Pieces(std::deque<ByteStreamItem> items) : items_(std::move(items)) {}
    runtime::Awaitable<std::optional<ByteStreamItem>> next() override {
      if (items_.empty()) co_return std::nullopt;
      ByteStreamItem item = std::move(items_.front());
      items_.pop_front();
      co_return item;
    }

   private:
    std::deque<ByteStreamItem> items_;
  };

  std::expected<ScriptedReply, LlmError> take(HttpRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (failure_) return std::unexpected(*failure_);
    return reply_;
  }

  mutable std::mutex mutex_;
  ScriptedReply reply_;
  std::optional<LlmError> failure_;
  std::vector<HttpRequest> requests_;
};

}  // namespace vornek::llm::testing
