#pragma once
// An HttpClient that answers from a script instead of the network and keeps every request it was
// handed: for the status tables of the provider file stores, whose rows need no server.

#include <asio/awaitable.hpp>

#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/http/http_client.hpp"
#include "llm/llm_error.hpp"

namespace vornek::testing {

class ScriptedHttpClient final : public llm::HttpClient {
 public:
  //! One scripted answer: a reply, or a transport failure.
  using Answer = std::expected<llm::HttpResponse, llm::LlmError>;

  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  void push(std::uint16_t status, std::string body, llm::HttpHeaders headers = {}) {
    push(llm::HttpResponse{.status = status,
                           .headers = std::move(headers),
                           .body = std::vector<std::uint8_t>(body.begin(), body.end())});
  }

  std::vector<llm::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string debug_string() const override { return "ScriptedHttpClient"; }

  runtime::Awaitable<Answer> send(llm::HttpRequest request) override {
    Answer answer = take(std::move(request));
    co_return answer;
  }

  //! The scripted reply's body arrives as one chunk.
  runtime::Awaitable<std::expected<llm::HttpStreamingResponse, llm::LlmError>> send_streaming(
      llm::HttpRequest request) override {
    Answer answer = take(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return llm::HttpStreamingResponse{
        .status = answer->status,
        .headers = answer->headers,
        .body = llm::ByteStream(std::make_unique<OneChunk>(std::move(answer->body)))};
  }

 private:
  class OneChunk final : public llm::ByteStream::Source {
   public:
    explicit OneChunk(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    runtime::Awaitable<std::optional<llm::ByteStreamItem>> next() override {
      if (taken_) co_return std::nullopt;
      taken_ = true;
      co_return llm::ByteStreamItem(
          std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes_)));
    }

   private:
    std::vector<std::uint8_t> bytes_;
    bool taken_ = false;
  };

  Answer take(llm::HttpRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (answers_.empty()) return std::unexpected(llm::LlmError::request("no scripted answer"));
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<llm::HttpRequest> requests_;
};

}  // namespace vornek::testing
