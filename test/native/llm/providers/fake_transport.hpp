#pragma once
// Transports for provider tests that need no server: a byte stream that hands out given pieces,
// and an HttpClient that records what it is asked to send and answers with a given reply.

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/http/http_client.hpp"
#include "llm/llm_error.hpp"

namespace vornek::llm::testing {

//! Hands out its pieces (each a chunk, or an error when `errors` marks it), then the end.
class PieceSource : public ByteStream::Source {
 public:
  struct Piece {
    std::string bytes;
    bool error = false;  //!< a transport failure whose message is `bytes`
  };
  explicit PieceSource(std::vector<Piece> pieces) : pieces_(pieces.begin(), pieces.end()) {}

  runtime::Awaitable<std::optional<ByteStreamItem>> next() override {
    if (pieces_.empty()) co_return std::nullopt;
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    if (piece.error) co_return ByteStreamItem(std::unexpected(ByteStreamError{piece.bytes}));
    co_return ByteStreamItem(std::make_shared<const std::vector<std::uint8_t>>(
        piece.bytes.begin(), piece.bytes.end()));
  }

 private:
  std::deque<Piece> pieces_;
};

inline ByteStream piece_stream(std::vector<PieceSource::Piece> pieces) {
  return ByteStream(std::make_unique<PieceSource>(std::move(pieces)));
}

//! Answers every send with `status`, `headers` and `body`, and every send_streaming with the
//! same head and `body` as one piece; keeps the requests.
class ScriptedClient : public HttpClient {
 public:
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::string body;
  //! When set, every call is recorded and then fails with it, as a transport failure would.
  std::optional<LlmError> failure;

  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string debug_string() const override { return "ScriptedClient"; }
  runtime::Awaitable<std::expected<HttpResponse, LlmError>> send(HttpRequest request) override {
    remember(std::move(request));
    if (failure) co_return std::unexpected(*failure);
    HttpResponse response{status, headers, std::vector<std::uint8_t>(body.begin(), body.end())};
    co_return response;
  }
  runtime::Awaitable<std::expected<HttpStreamingResponse, LlmError>> send_streaming(
      HttpRequest request) override {
    remember(std::move(request));
    if (failure) co_return std::unexpected(*failure);
    HttpStreamingResponse response{status, headers, piece_stream({{body}})};
    co_return response;
  }

 private:
  void remember(HttpRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace vornek::llm::testing
