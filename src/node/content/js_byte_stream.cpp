#include "node/content/js_byte_stream.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "llm/llm_error.hpp"
#include "napi/async_iterator.hpp"
#include "napi/guarded_call.hpp"
#include "napi/host_loop.hpp"
#include "napi/js_callee.hpp"
#include "napi/js_ref.hpp"
#include "napi/promise_call.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/promise.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::node::content_area {
namespace {

using napi::Error;
using napi::Result;

// ---- Native stream to JavaScript iterator ----------------------------------------------------

// A chunk on its way to JavaScript: copied once, into the Buffer the next() call resolves with.
// (An external Buffer over a chunk nobody else holds measured no faster on 4 and 64 KiB chunks,
// and a chunk a store still shares must not become memory that scripts write into.)
struct ChunkForJs {
  llm::ByteChunk chunk;
};

// An error item fails its next(); the stream stays, so a later next() asks it again.
Error chunk_failure(const llm::LlmError& error) {
  return Error(napi::Status::GenericFailure, "ByteStream chunk failed: " + error.message());
}

class ContentChunks final : public napi::AsyncIteratorSource<ChunkForJs> {
 public:
  explicit ContentChunks(llm::ContentStream stream) : stream_(std::move(stream)) {}

  runtime::Awaitable<Result<std::optional<ChunkForJs>>> advance() override {
    if (!stream_) co_return std::optional<ChunkForJs>();
    std::optional<llm::ContentStreamItem> item = co_await stream_->next();
    if (!item) {
      stream_.reset();  // what the stream holds goes now, not when the iterator is collected
      co_return std::optional<ChunkForJs>();
    }
    if (!*item) co_return std::unexpected(chunk_failure(item->error()));
    co_return std::optional<ChunkForJs>(ChunkForJs{std::move(**item)});
  }

  std::optional<Result<ChunkForJs>> advance_if_ready() override {
    if (!stream_) return std::nullopt;
    std::optional<llm::ContentStreamItem> item = stream_->ready_item();
    if (!item) return std::nullopt;
    if (!*item) return Result<ChunkForJs>(std::unexpected(chunk_failure(item->error())));
    return Result<ChunkForJs>(ChunkForJs{std::move(**item)});
  }

  void close() override { stream_.reset(); }

 private:
  std::optional<llm::ContentStream> stream_;
};

}  // namespace
}  // namespace vornek::node::content_area

namespace vornek::napi {

template <>
struct ToNapiValue<node::content_area::ChunkForJs> {
  static Result<napi_value> to_napi_value(napi_env env, node::content_area::ChunkForJs value) {
    static const std::uint8_t kNothing = 0;
    const std::uint8_t* bytes =
        value.chunk && !value.chunk->empty() ? value.chunk->data() : &kNothing;
    const std::size_t length = value.chunk ? value.chunk->size() : 0;
    void* copied = nullptr;
    napi_value buffer = nullptr;
    napi_status status = sys::napi_create_buffer_copy(env, length, bytes, &copied, &buffer);
    if (status != napi_ok) return std::unexpected(Error(map_status(status)));
    return buffer;
  }
};

}  // namespace vornek::napi

namespace vornek::node::content_area {
namespace {

// ---- JavaScript iterable to native stream ----------------------------------------------------

// What one next() of the iterable settled with, read on the JavaScript thread: the end, or the
// chunk's bytes (empty when it gave none).
struct IterableStep {
  bool done = false;
  llm::ByteChunk chunk;
};

// A step result the reader refused is not the iterator's failure: it arrives as a value so that
// the reader knows to tell the iterator it is left (as a for-await loop whose body threw does).
using StepRead = Result<IterableStep>;
using StepReceiver = napi::PromiseReceiver<StepRead>;

// The iterator being read: its `next` (the callee's function) and the iterator itself, the
// receiver of `next` and `return`.
struct IteratorLink {
  std::shared_ptr<const napi::JsCallee> callee;
  napi::JsRef iterator;
};

// One call queued to the JavaScript thread: a pull (its reply waits) or the farewell `return()`.
struct ReaderCall {
  std::shared_ptr<const IteratorLink> link;
  std::optional<runtime::OneshotSender<Result<StepReceiver>>> reply;  // none for `return()`
};

// The failure of a Node-API call made on a value the iterator gave: what it threw (a getter, a
// result that is no object), taken so that it reaches the reader instead of JavaScript.
Error failure_of(napi_env env, napi_status status) {
  bool pending = false;
  if (napi::sys::napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    napi::sys::napi_get_and_clear_last_exception(env, &exception);
    return Error::from_js_value(env, exception);
  }
  return Error(napi::map_status(status));
}

Result<napi_value> property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  napi_status status = napi::sys::napi_get_named_property(env, object, name, &value);
  if (status != napi_ok) return std::unexpected(failure_of(env, status));
  return value;
}

// The bytes of a step's `value`: none for undefined and null.
Result<llm::ByteChunk> chunk_value(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = napi::sys::napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(Error(napi::map_status(status)));
  if (type == napi_undefined || type == napi_null)
    return std::make_shared<const std::vector<std::uint8_t>>();
  void* data = nullptr;
  std::size_t length = 0;
  bool is_buffer = false;
  napi::sys::napi_is_buffer(env, value, &is_buffer);
  if (is_buffer) {
    status = napi::sys::napi_get_buffer_info(env, value, &data, &length);
    if (status != napi_ok) return std::unexpected(Error(napi::map_status(status)));
  } else {
    bool is_typed = false;
    napi::sys::napi_is_typedarray(env, value, &is_typed);
    napi_typedarray_type kind = napi_int8_array;
    if (is_typed) {
      // `data` points at the view's first element: a subarray gives exactly its own bytes.
      status =
          napi::sys::napi_get_typedarray_info(env, value, &kind, &length, &data, nullptr, nullptr);
      if (status != napi_ok) return std::unexpected(Error(napi::map_status(status)));
    }
    if (!is_typed || kind != napi_uint8_array) {
      return std::unexpected(Error(napi::Status::GenericFailure,
                                   "AsyncIterable chunk `value` must be Buffer / Uint8Array"));
    }
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + length);
}

// `done` first: a result that is done says nothing more, whatever its `value`.
StepRead step_from_result(napi_env env, napi_value result) {
  auto done_value = property(env, result, "done");
  if (!done_value) return std::unexpected(std::move(done_value.error()));
  napi_valuetype type;
  napi::sys::napi_typeof(env, *done_value, &type);
  if (type != napi_undefined) {
    auto done = napi::from_napi<bool>(env, *done_value);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return IterableStep{.done = true, .chunk = nullptr};
  }
  auto value = property(env, result, "value");
  if (!value) return std::unexpected(std::move(value.error()));
  auto chunk = chunk_value(env, *value);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return IterableStep{.done = false, .chunk = std::move(*chunk)};
}

// Never fails itself: a refused result is an outcome the reader reports.
Result<StepRead> read_step(napi_env env, napi_value result) {
  return StepRead(step_from_result(env, result));
}

Result<napi_value> iterator_value(napi_env env, const napi::JsRef& iterator) {
  napi_value value = nullptr;
  napi_status status = napi::sys::napi_get_reference_value(env, iterator.get(), &value);
  if (status != napi_ok || value == nullptr)
    return std::unexpected(napi::napi_failure(status, "Failed to get the iterator"));
  return value;
}

// Calls next() on the iterator and follows the promise it returned (JavaScript thread).
Result<StepReceiver> call_next(napi_env env, napi_value next, const IteratorLink& link) {
  auto iterator = iterator_value(env, link.iterator);
  if (!iterator) return std::unexpected(std::move(iterator.error()));
  napi_value returned = nullptr;
  napi_status status = napi::sys::napi_call_function(env, *iterator, next, 0, nullptr, &returned);
  if (status == napi_pending_exception) {
    napi_value exception = nullptr;
    napi::sys::napi_get_and_clear_last_exception(env, &exception);
    return std::unexpected(napi::detail::error_from_thrown(env, exception));
  }
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "Call Function failed"));
  return napi::PromiseRaw(env, returned).then_catch<StepRead>(read_step);
}

// Tells the iterator it is left: its `return()`, when it has one; what it answers is of no
// interest, and a rejection is marked handled (JavaScript thread).
Result<void> call_return(napi_env env, const IteratorLink& link) {
  auto iterator = iterator_value(env, link.iterator);
  if (!iterator) return std::unexpected(std::move(iterator.error()));
  auto method = property(env, *iterator, "return");
  if (!method) return std::unexpected(std::move(method.error()));
  napi_valuetype type;
  napi::sys::napi_typeof(env, *method, &type);
  if (type != napi_function) return {};
  napi_value returned = nullptr;
  napi_status status =
      napi::sys::napi_call_function(env, *iterator, *method, 0, nullptr, &returned);
  if (status != napi_ok) return std::unexpected(Error(napi::map_status(status)));
  napi_valuetype returned_type;
  napi::sys::napi_typeof(env, returned, &returned_type);
  if (returned_type != napi_object) return {};
  auto then = property(env, returned, "then");
  if (!then) return std::unexpected(std::move(then.error()));
  napi_valuetype then_type;
  napi::sys::napi_typeof(env, *then, &then_type);
  if (then_type != napi_function) return {};
  return napi::PromiseRaw(env, returned).ignore_rejection();
}

void reader_call_js(napi_env env, napi_value next, void* /*context*/, void* data) {
  std::unique_ptr<ReaderCall> call(static_cast<ReaderCall*>(data));
  if (env == nullptr || next == nullptr || call == nullptr) return;
  if (!call->reply) {
    (void)napi::guarded_js_call<void>(env, [&] { return call_return(env, *call->link); });
    return;
  }
  Result<StepReceiver> reply =
      napi::guarded_js_call<StepReceiver>(env, [&] { return call_next(env, next, *call->link); });
  (void)call->reply->send(std::move(reply));  // nobody waits any more: dropped
}

llm::LlmError dispatch_failure(const Error& error) {
  return llm::LlmError::request("AsyncIterable next() dispatch failed: " + error.display_text());
}

llm::LlmError rejection(const Error& error) {
  return llm::LlmError::request("AsyncIterable next() rejected: " + error.display_text());
}

// Reads the iterable one next() at a time, as the stream is polled. The iterator is let go at
// its end, after a failed step and when the stream is dropped; unless it ended by itself or by
// failing, it is told so through its `return()`, so that a generator runs its `finally` and a
// file stream closes.
class IterableSource final : public llm::ContentStream::Source {
 public:
  explicit IterableSource(std::shared_ptr<const IteratorLink> link) : link_(std::move(link)) {}
  ~IterableSource() override { let_go(/*tell_iterator=*/true); }

  runtime::Awaitable<std::optional<llm::ContentStreamItem>> next() override {
    if (!link_) co_return std::nullopt;
    auto [reply_tx, reply_rx] = runtime::oneshot<Result<StepReceiver>>();
    auto call = std::make_unique<ReaderCall>(ReaderCall{link_, std::move(reply_tx)});
    if (auto failed = link_->callee->call(call.get())) {
      let_go(false);
      co_return std::unexpected(dispatch_failure(*failed));
    }
    (void)call.release();  // reader_call_js owns it now
    co_await napi::detail::give_back_if_loop_ended();

    auto replying = reply_rx.recv();
    std::optional<Result<StepReceiver>> reply = co_await std::move(replying);
    if (!reply) {
      let_go(false);
      co_return std::unexpected(dispatch_failure(napi::detail::call_dropped_error()));
    }
    if (!*reply) {
      let_go(false);
      co_return std::unexpected(dispatch_failure(reply->error()));
    }
    auto settling = (*reply)->recv();
    std::optional<Result<StepRead>> settled = co_await std::move(settling);
    if (!settled) {
      // Collected without ever settling: it never will, and the iterator is past helping.
      let_go(false);
      co_return std::unexpected(rejection(Error(napi::Status::GenericFailure, "oneshot canceled")));
    }
    if (!*settled) {
      let_go(false);  // the iterator failed by itself: nothing to tell it
      co_return std::unexpected(rejection(settled->error()));
    }
    if (!**settled) {
      let_go(true);
      co_return std::unexpected(rejection((*settled)->error()));
    }
    IterableStep step = std::move(**settled).value();
    if (step.done) {
      let_go(false);
      co_return std::nullopt;
    }
    co_return llm::ContentStreamItem(std::move(step.chunk));
  }

 private:
  void let_go(bool tell_iterator) {
    std::shared_ptr<const IteratorLink> link = std::move(link_);
    link_.reset();
    if (!link || !tell_iterator) return;
    auto farewell = std::make_unique<ReaderCall>(ReaderCall{link, std::nullopt});
    // Queued or made at once on the JavaScript thread; never waited for. When the environment
    // is gone there is nobody left to tell.
    if (!link->callee->call(farewell.get())) (void)farewell.release();
  }

  std::shared_ptr<const IteratorLink> link_;  // null once let go
};

Result<napi_value> function_or_error(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = napi::sys::napi_typeof(env, value, &type);
  if (status != napi_ok) return std::unexpected(Error(napi::map_status(status)));
  if (type != napi_function)
    return std::unexpected(Error(napi::Status::FunctionExpected, "Expect value to be Function"));
  return value;
}

// iterable[Symbol.asyncIterator]() and its `next`.
Result<std::pair<napi_value, napi_value>> open_iterator(napi_env env, napi_value iterable) {
  auto symbol = napi::async_iterator_symbol(env);
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  napi_value open = nullptr;
  napi_status status = napi::sys::napi_get_property(env, iterable, *symbol, &open);
  if (status != napi_ok) return std::unexpected(Error(napi::map_status(status)));
  if (auto checked = function_or_error(env, open); !checked)
    return std::unexpected(std::move(checked.error()));
  napi_value iterator = nullptr;
  status = napi::sys::napi_call_function(env, iterable, open, 0, nullptr, &iterator);
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "Call Function failed"));
  napi_valuetype type;
  napi::sys::napi_typeof(env, iterator, &type);
  if (type != napi_object && type != napi_function)
    return std::unexpected(Error(napi::Status::ObjectExpected, "Bind function failed"));
  napi_value next = nullptr;
  status = napi::sys::napi_get_named_property(env, iterator, "next", &next);
  if (status != napi_ok) return std::unexpected(Error(napi::map_status(status)));
  napi::sys::napi_typeof(env, next, &type);
  if (type != napi_function)
    return std::unexpected(Error(napi::Status::FunctionExpected, "Bind function failed"));
  return std::pair{iterator, next};
}

}  // namespace

napi::Result<napi_value> create_js_async_iterator(napi_env env, llm::ContentStream stream) {
  return napi::create_js_async_iterator<ChunkForJs>(
      env, std::make_shared<ContentChunks>(std::move(stream)), napi::IteratorReturn::Closes);
}

napi::Result<llm::ContentStream> content_stream_from_js_async_iterable(napi_env env,
                                                                       napi_value iterable) {
  auto opened = open_iterator(env, iterable);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto [iterator, next] = *opened;
  auto callee = napi::JsCallee::create(env, next, reader_call_js);
  if (!callee) return std::unexpected(std::move(callee.error()));
  napi_status status = napi_ok;
  napi::JsRef kept = napi::JsRef::create(env, iterator, napi::RefKind::Value, &status);
  if (!kept) return std::unexpected(napi::napi_failure(status, "failed to create napi ref"));
  auto link =
      std::make_shared<const IteratorLink>(IteratorLink{std::move(*callee), std::move(kept)});
  return llm::ContentStream(std::make_unique<IterableSource>(std::move(link)));
}

}  // namespace vornek::node::content_area
