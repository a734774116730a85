#pragma once
// CompletionModel: how every chat model is reached, cloud provider or wrapper around one.
// CompletionStream: what a streamed completion hands out.
//
// Each call is a lazy coroutine: nothing is sent until it is first awaited, and its frame owns
// the moved request and a shared reference to the model, so the caller may drop both (and the
// provider object) as soon as the call exists. Models are shared and called concurrently from
// any runtime thread; implementations keep no per-call state on the object.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "llm/llm_error.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class HttpClient;

//! The item of a completion stream: the next chunk, or a failure the stream reports without
//! ending (the consumer decides whether to read on).
using CompletionStreamItem = std::expected<StreamChunk, LlmError>;

//! A streamed completion, owned by one consumer at a time; it may move between tasks and threads.
//! Dropping it abandons the HTTP exchange behind it.
class CompletionStream {
 public:
  virtual ~CompletionStream() = default;
  //! The next item, or nullopt at the end (and at every later call). Never called while an
  //! earlier call is still running.
  virtual runtime::Awaitable<std::optional<CompletionStreamItem>> next() = 0;
};

//! A model's optional shared setting: a reference-counted record that nothing in the model
//! layer reads; the cloud providers are built without one.
struct ModelSharedSetting {};

//! The record behind optional_accessor(); no model answers one.
struct ModelAccessor;

class CompletionModel {
 public:
  virtual ~CompletionModel() = default;

  //! The model sent when a request names none.
  virtual std::string model_id() const = 0;
  //! One chat completion.
  virtual runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) = 0;
  //! The streamed form: the stream once the response has begun (a failing status is the error).
  virtual runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) = 0;
  //! Always null; wrappers do not forward it.
  virtual const ModelAccessor* optional_accessor() const { return nullptr; }
  //! The model's own shared setting; null unless one was set.
  virtual std::shared_ptr<const ModelSharedSetting> shared_setting() const { return nullptr; }
  //! A new reference to the transport the model sends through; null for models without one.
  virtual std::shared_ptr<HttpClient> http_client() const { return nullptr; }
};

}  // namespace vornek::llm
