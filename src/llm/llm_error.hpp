#pragma once
// LlmError: the one error type of the model layer. Every chat, embedding, compute and media
// operation of every provider fails with one, and every wrapper around a model (retry, cache,
// fallback, batch, agent tools) passes it on or acts on its kind. The JavaScript binding turns
// each variant into an error class (node/errors/llm_error.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "llm/completion_error.hpp"
#include "llm/compute_error.hpp"
#include "llm/media_error.hpp"
#include "llm/provider_http_details.hpp"

namespace vornek::llm {

class LlmError {
 public:
  // The variants, in their fixed order: kind() is the index into Data. The order is also the
  // order the binding's mapping table follows.

  struct Auth {
    std::string message;
  };
  struct RateLimited {
    std::optional<std::uint64_t> retry_after_ms;  //!< the server's requested wait, if it said
  };
  struct Timeout {
    std::uint64_t elapsed_ms = 0;
  };
  //! A provider's failure outside HTTP, or one it reported without the reply's details.
  struct Provider {
    std::string provider;
    std::string message;
    std::optional<std::uint16_t> status;  //!< the HTTP status, when there was one
  };
  //! A provider reply outside 200..299. The details are boxed so that every other error stays
  //! small; copying an error copies them.
  struct ProviderHttp {
    std::unique_ptr<ProviderHttpDetails> details;  //!< never null

    explicit ProviderHttp(ProviderHttpDetails d)
        : details(std::make_unique<ProviderHttpDetails>(std::move(d))) {}
    ProviderHttp(const ProviderHttp& other)
        : details(std::make_unique<ProviderHttpDetails>(*other.details)) {}
    ProviderHttp& operator=(const ProviderHttp& other) {
      details = std::make_unique<ProviderHttpDetails>(*other.details);
      return *this;
    }
    // A moved-from value is only destroyed or assigned to, so its null box is never read.
    ProviderHttp(ProviderHttp&&) noexcept = default;
    ProviderHttp& operator=(ProviderHttp&&) noexcept = default;
  };
  struct InvalidInput {
    std::string message;
  };
  struct ContentPolicy {
    std::string message;
  };
  struct Unsupported {
    std::string message;
  };
  struct Serialization {
    std::string message;
  };
  //! The request never got a reply (connection, TLS, a body that could not be sent or read).
  struct Request {
    std::string message;
  };
  struct Completion {
    CompletionError error;
  };
  struct Compute {
    ComputeError error;
  };
  struct Media {
    MediaError error;
  };
  struct Tool {
    std::string message;
  };
  //! A failure of code the caller supplied (a callback, a tool, a custom store).
  struct Caller {
    std::string message;
    std::optional<std::string> context;  //!< where it happened, shown as " in `{context}`"
  };

  using Data =
      std::variant<Auth, RateLimited, Timeout, Provider, ProviderHttp, InvalidInput, ContentPolicy,
                   Unsupported, Serialization, Request, Completion, Compute, Media, Tool, Caller>;

  enum class Kind : std::uint8_t {
    Auth,
    RateLimited,
    Timeout,
    Provider,
    ProviderHttp,
    InvalidInput,
    ContentPolicy,
    Unsupported,
    Serialization,
    Request,
    Completion,
    Compute,
    Media,
    Tool,
    Caller,
  };

  static LlmError auth(std::string message);
  static LlmError rate_limited(std::optional<std::uint64_t> retry_after_ms = std::nullopt);
  static LlmError timeout(std::uint64_t elapsed_ms);
  static LlmError provider(std::string provider, std::string message,
                           std::optional<std::uint16_t> status = std::nullopt);
  static LlmError provider_http(ProviderHttpDetails details);
  static LlmError invalid_input(std::string message);
  static LlmError content_policy(std::string message);
  static LlmError unsupported(std::string message);
  static LlmError serialization(std::string message);
  static LlmError request(std::string message);
  static LlmError completion(CompletionError error);
  static LlmError compute(ComputeError error);
  static LlmError media(MediaError error);
  static LlmError tool(std::string message);
  static LlmError caller(std::string message, std::optional<std::string> context = std::nullopt);
  //! The completion error of a model that is not there, with the fixed text "model not found":
  //! "completion error: model not found: model not found".
  static LlmError model_not_found();

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  //! The variant's fields when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&data_);
  }

  //! The variant's sentence, values in plain decimal and texts verbatim; an absent optional
  //! value drops its piece. Never fails.
  std::string message() const;

  //! Whether the same call may succeed if made again: the retry wrapper retries and the
  //! fallback wrapper moves on only then. Rate limits, time-outs, failed requests, server-side
  //! (5xx) provider failures, HTTP 429, and compute jobs marked retryable.
  bool is_transient() const noexcept;

  //! The wait the server asked for, in milliseconds: only rate limits and HTTP replies carry it.
  std::optional<std::uint64_t> retry_after_ms() const noexcept;

  //! The error an earlier attempt of the same call failed with, when a wrapper tried more than
  //! one model (the fallback wrapper chains each model's error to the one before it); null
  //! otherwise. Not part of message(): each error keeps its own sentence.
  const LlmError* cause() const noexcept { return cause_.get(); }
  //! This error with `earlier` as its cause, replacing any it had.
  LlmError with_cause(LlmError earlier) &&;

 private:
  explicit LlmError(Data data) : data_(std::move(data)) {}
  Data data_;
  // Shared so that copies of an error stay cheap; a chain is never changed once built.
  std::shared_ptr<const LlmError> cause_;
};

}  // namespace vornek::llm
