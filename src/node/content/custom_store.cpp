/*
 * Builds a native content store whose operations call JavaScript functions. The factory at the end
 * reads the options object and wraps its callbacks as promise callees on the JavaScript thread.
 * Each store operation is then a coroutine on the task runtime that passes native data or JSON to
 * a callee and waits for the promise to settle, while the argument builders and the converters of
 * resolved values run back on the JavaScript thread. The `put` function is wrapped twice, once for
 * bodies handed over whole and once for streams. A failed call comes back as an LlmError that
 * names the callback.
 */
#include "node/content/custom_store.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/try.hpp"
#include "llm/stores/custom_content_store.hpp"
#include "llm/stores/one_chunk_stream.hpp"
#include "napi/callback.hpp"
#include "napi/object_wrap.hpp"
#include "napi/promise_call.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "node/content/callback_bytes.hpp"
#include "node/content/content_store.hpp"
#include "node/content/js_byte_stream.hpp"
#include "node/errors/llm_error.hpp"

namespace vornek::node::content_area {
namespace {

using llm::LlmError;
using napi::JsonValue;
using napi::Result;

// What the store operations give: a failure travels as a value inside the result, so it has to be
// tested after the wait.
template <class T>
using Outcome = runtime::Awaitable<std::expected<T, LlmError>>;

// A bytes body reaches `put` as an array of numbers only up to this size; a larger one comes as
// a stream of kLargeBodyChunk chunks. Node-API aborts the process when asked for an array of more
// than about 134 million elements, and V8 already makes an array of more than 2^25 elements in
// its slow dictionary form: filling one of 64 MiB held the JavaScript thread for 9 s and took
// 1.25 GB, against 1.6 s at 2^25.
constexpr std::size_t kLargestArrayBody = 32u << 20;
// The smallest body that is streamed, 32 MiB and one byte, goes out as 33 chunks, the last holding
// a single byte.
constexpr std::size_t kLargeBodyChunk = 1u << 20;

// What `put` is called with for a body other than a stream: the bytes themselves (made into an
// array on the JavaScript thread, with no JSON tree in between) or the body's wire JSON.
struct PutArguments {
  // The alternative held here decides how put_argument builds the JavaScript body.
  std::variant<std::vector<std::uint8_t>, JsonValue> body;
  JsonValue hint;
};

// What `put` is called with for a stream body.
struct StreamPutArguments {
  llm::ContentStream stream;
  std::optional<std::uint64_t> size_hint;
  JsonValue hint;
};

using PutCallee = napi::PromiseCallee<PutArguments, std::optional<JsonValue>>;
using StreamPutCallee = napi::PromiseCallee<StreamPutArguments, std::optional<JsonValue>>;
using JsonCallee = napi::PromiseCallee<JsonValue, std::optional<JsonValue>>;
using BytesCallee = napi::PromiseCallee<JsonValue, CallbackBytes>;
using StreamCallee = napi::PromiseCallee<JsonValue, llm::ContentStream>;
using DeleteCallee = napi::PromiseCallee<JsonValue, std::monostate>;

// The provider is the fixed text "custom", whatever `name` the options gave; that name goes to the
// store's builder only.
LlmError store_failure(std::string message) {
  return LlmError::provider("custom", std::move(message));
}

// The stage tells how far the call got. Dispatch includes a failure while the arguments are being
// built. Raised includes both a rejection by the callback and a resolved value that the converter
// refused, because converter failures arrive as the promise's rejection.
LlmError call_failure(std::string_view callback, const napi::PromiseCallFailure& failure) {
  switch (failure.stage) {
    case napi::PromiseCallStage::Dispatch:
      return store_failure(fmt::format("ContentStore `{}` dispatch failed: {}", callback,
                                       failure.error.display_text()));
    case napi::PromiseCallStage::Unsettled:
      // The promise was collected without settling: it never will.
      return store_failure(
          fmt::format("ContentStore `{}` raised: GenericFailure, oneshot canceled", callback));
    // Leaves the switch for the return after it, which quotes the error's own text.
    case napi::PromiseCallStage::Raised:
      break;
  }
  return store_failure(
      fmt::format("ContentStore `{}` raised: {}", callback, failure.error.display_text()));
}

// One callback call and the wait for its promise, failures worded with the callback's name.
template <class V, class T>
Outcome<T> call_store_callback(napi::PromiseCallee<V, T> callee, std::string_view callback,
                               V argument) {
  // `callee` and `argument` are held by value in the coroutine's frame, but `callback` is only a
  // view and is read after the wait. It must therefore name text that outlives the call, as the
  // literals passed by the operations below do.
  auto calling = callee.call(std::move(argument));
  std::expected<T, napi::PromiseCallFailure> reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(call_failure(callback, reply.error()));
  T value = std::move(*reply);
  co_return value;
}

// ---------------------------------------------------------------------------------------------
// Arguments (JavaScript thread)

Result<napi_value> json_argument(napi_env env, JsonValue& value) {
  // Serves `resolve`, `fetchBytes`, `fetchStream` and `delete`, whose single argument is the
  // handle as JSON.
  return napi::to_napi(env, value);
}

// [body, hint] as one array; `what` names it in failures ("put", "put-stream").
Result<napi_value> pair_argument(napi_env env, napi_value body, napi_value hint,
                                 std::string_view what) {
  auto failed = [](std::string reason) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure, std::move(reason)));
  };
  napi_value array = nullptr;
  if (napi::sys::napi_create_array_with_length(env, 2, &array) != napi_ok)
    return failed(fmt::format("failed to create JS array for {} args", what));
  if (napi::sys::napi_set_element(env, array, 0, body) != napi_ok)
    return failed(fmt::format("failed to set body in {} array", what));
  if (napi::sys::napi_set_element(env, array, 1, hint) != napi_ok)
    return failed(fmt::format("failed to set hint in {} array", what));
  return array;
}

// Gives {type: "bytes", data: [numbers]}. The array has one element for each byte, so put_body
// must keep bodies above kLargestArrayBody away from here.
Result<napi_value> bytes_body_object(napi_env env, const std::vector<std::uint8_t>& bytes) {
  VORNEK_TRY_VALUE(body, napi::Object::create(env));
  VORNEK_TRY_VALUE(data, napi::byte_number_array(env, bytes));
  if (auto set = body->set("type", std::string("bytes")); !set)
    return std::unexpected(std::move(set.error()));
  if (auto set = body->set_field("data", *data); !set)
    return std::unexpected(std::move(set.error()));
  return body->value();
}

// The body is converted before the hint, so when both would fail the body's error is the one
// reported.
Result<napi_value> put_argument(napi_env env, PutArguments& arguments) {
  Result<napi_value> body =
      std::holds_alternative<JsonValue>(arguments.body)
          ? napi::to_napi(env, std::get<JsonValue>(arguments.body))
          : bytes_body_object(env, std::get<std::vector<std::uint8_t>>(arguments.body));
  if (!body) return std::unexpected(std::move(body.error()));
  VORNEK_TRY_VALUE(hint, napi::to_napi(env, arguments.hint));
  return pair_argument(env, *body, *hint, "put");
}

// {type: "stream", stream: <async iterator>, sizeHint: number or null} and the hint. A failure
// here is that one put's: it reaches the caller as its dispatch failure.
Result<napi_value> stream_put_argument(napi_env env, StreamPutArguments& arguments) {
  VORNEK_TRY_VALUE(body, napi::Object::create(env));
  // Moves the stream out of the arguments, so they can be turned into a JavaScript value only
  // once.
  VORNEK_TRY_VALUE(iterator, create_js_async_iterator(env, std::move(arguments.stream)));
  std::optional<double> size_hint;
  // JavaScript numbers are doubles, so a size above 2^53 may be rounded: 2^53 + 1 arrives as 2^53.
  if (arguments.size_hint) size_hint = static_cast<double>(*arguments.size_hint);
  if (auto set = body->set("type", std::string("stream")); !set)
    return std::unexpected(std::move(set.error()));
  if (auto set = body->set_field("stream", *iterator); !set)
    return std::unexpected(std::move(set.error()));
  if (auto set = body->set_optional("sizeHint", size_hint); !set)
    return std::unexpected(std::move(set.error()));
  VORNEK_TRY_VALUE(hint, napi::to_napi(env, arguments.hint));
  return pair_argument(env, body->value(), *hint, "put-stream");
}

// ---------------------------------------------------------------------------------------------
// Resolved values (JavaScript thread)

Result<CallbackBytes> fetched_bytes(napi_env env, napi_value value) {
  // The result has two layers of failure: the outer one rejects the call, while one inside
  // CallbackBytes lets the call succeed and is passed on by fetch_handle_bytes.
  return bytes_from_callback_value(env, value, "fetchBytes");
}

// Looks the method up without calling it. A getter that throws makes the property read fail, and
// that is reported as an error instead of counting as not iterable.
Result<bool> is_async_iterable(napi_env env, napi_value value) {
  auto key = napi::async_iterator_symbol(env);
  if (!key) return std::unexpected(std::move(key.error()));
  napi_value method = nullptr;
  napi_valuetype type = napi_undefined;
  napi_status status = napi::sys::napi_get_property(env, value, *key, &method);
  if (status == napi_ok) status = napi::sys::napi_typeof(env, method, &type);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "failed to read [Symbol.asyncIterator]"));
  return type == napi_function;
}

// What `fetchStream` resolved with as a stream. Failures are thrown in the fulfilment handler,
// so they reach the operation as the promise's rejection.
Result<llm::ContentStream> fetched_stream(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi::sys::napi_typeof(env, value, &type) != napi_ok) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure,
                                       "fetchStream: napi_typeof failed on resolved value"));
  }
  // A callback that resolves with nothing gives a stream without bytes, not a failure.
  if (type == napi_undefined || type == napi_null) return llm::one_chunk_stream({});
  // Tried before the iterator test, so a value recognised as a byte array becomes one chunk
  // whether or not it could also be iterated. An empty result means the value is not of that form
  // and the next forms are tried.
  VORNEK_TRY_VALUE(direct, bytes_of_byte_array(env, value));
  if (*direct) return llm::one_chunk_stream(std::move(**direct));
  // Strings, numbers and other primitives skip the iterator lookup and go straight to the byte
  // conversion below.
  if (type == napi_object || type == napi_function) {
    VORNEK_TRY_VALUE(iterable, is_async_iterable(env, value));
    if (*iterable) return content_stream_from_js_async_iterable(env, value);
  }
  VORNEK_TRY_VALUE(bytes, bytes_from_callback_value(env, value, "fetchStream"));
  // The macro above has dealt with the outer failure; this is the one inside CallbackBytes. It is
  // turned into a napi error so that it rejects the promise like the other failures here, unlike
  // in fetched_bytes.
  if (!*bytes)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, bytes->error().message()));
  return llm::one_chunk_stream(std::move(**bytes));
}

// ---------------------------------------------------------------------------------------------
// Operations (task runtime)

// Larger bytes bodies as a stream of 1 MiB chunks.
class ChunkedBytes final : public llm::ContentStream::Source {
 public:
  explicit ChunkedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Copies one slice for each call, so a chunk already handed out stays valid when the source or
  // its buffer goes. A body of 33.5 MiB gives 33 full chunks, then one of half a MiB, then the
  // end.
  runtime::Awaitable<std::optional<llm::ContentStreamItem>> next() override {
    // Remains true on later calls as well: once the buffer is emptied its size is 0, and the
    // offset cannot be below that.
    if (offset_ >= bytes_.size()) {
      bytes_ = {};  // the end: released at once, not with the stream
      co_return std::nullopt;
    }
    const std::size_t length = std::min(kLargeBodyChunk, bytes_.size() - offset_);
    auto start = bytes_.begin() + static_cast<std::ptrdiff_t>(offset_);
    offset_ += length;
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(
        start, start + static_cast<std::ptrdiff_t>(length));
    co_return llm::ContentStreamItem(std::move(chunk));
  }

  llm::StreamSizeHint size_hint() const override {
    // Counts chunks, not bytes, rounding up: with 1.5 MiB left the result is 2. The `min` keeps
    // the unsigned subtraction from wrapping after the end, when the buffer is empty but the
    // offset still holds the old size.
    const std::size_t left =
        (bytes_.size() - std::min(offset_, bytes_.size()) + kLargeBodyChunk - 1) / kLargeBodyChunk;
    // The count is exact, so the lower and upper bounds are the same.
    return {left, left};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  // Bytes handed out so far: a multiple of kLargeBodyChunk until a shorter last chunk is taken,
  // and not reset when the buffer is released.
  std::size_t offset_ = 0;
};

// Both callees wrap the same JavaScript `put` function and differ in the arguments they build for
// it.
struct PutCallees {
  PutCallee put;
  StreamPutCallee stream_put;
};

// An empty reply is passed to the decoder as JSON null, so a callback that returned nothing needs
// no case of its own and the decoder supplies the reason.
std::expected<llm::ContentHandle, LlmError> decode_handle(std::optional<JsonValue> reply) {
  auto handle = llm::ContentHandle::deserialize(reply ? std::move(*reply) : JsonValue(nullptr));
  if (!handle) {
    return std::unexpected(store_failure(fmt::format(
        "ContentStore `put` must return a ContentHandle: {}", handle.error().message())));
  }
  return std::move(*handle);
}

// Used for real stream bodies and for large byte bodies alike. Failures are worded with "put",
// since it is the same callback that the caller supplied.
Outcome<llm::ContentHandle> put_stream(StreamPutCallee callee, StreamPutArguments arguments) {
  auto putting = call_store_callback(std::move(callee), "put", std::move(arguments));
  std::expected<std::optional<JsonValue>, LlmError> reply = co_await std::move(putting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_handle(std::move(*reply));
}

// Picks one of three forms: a stream body is passed on as a stream, bytes go as a number array or,
// when too many, as a chunked stream, and other bodies go as their JSON. The limit is inclusive:
// 33554432 bytes still make an array, 33554433 make a stream.
Outcome<llm::ContentHandle> put_body(PutCallees callees, llm::ContentBody body,
                                     llm::ContentHint hint) {
  // Converted once, before the routes part, and moved into whichever arguments are used.
  JsonValue hint_json = hint.to_json_value();
  if (auto* stream = std::get_if<llm::StreamBody>(&body)) {
    StreamPutArguments arguments{std::move(stream->stream), stream->total_size,
                                 std::move(hint_json)};
    auto putting = put_stream(std::move(callees.stream_put), std::move(arguments));
    std::expected<llm::ContentHandle, LlmError> handle = co_await std::move(putting);
    co_return handle;
  }
  // The null body is a placeholder; one of the two branches below replaces it before the call.
  PutArguments arguments{JsonValue(), std::move(hint_json)};
  if (auto* bytes = std::get_if<llm::BytesBody>(&body)) {
    if (bytes->bytes.size() > kLargestArrayBody) {
      // Must be read before the braces below, which are evaluated left to right: by the time the
      // second member is set, the bytes have been moved into the source. This size is in bytes,
      // whereas the source's own hint counts chunks.
      const auto size = static_cast<std::uint64_t>(bytes->bytes.size());
      StreamPutArguments streamed{
          llm::ContentStream(std::make_unique<ChunkedBytes>(std::move(bytes->bytes))), size,
          std::move(arguments.hint)};
      auto putting = put_stream(std::move(callees.stream_put), std::move(streamed));
      std::expected<llm::ContentHandle, LlmError> handle = co_await std::move(putting);
      co_return handle;
    }
    arguments.body = std::move(bytes->bytes);
  } else {
    // Bodies that are neither stream nor bytes, such as a URL or a local path, have a JSON form.
    // Writing it can fail, in which case the callback is not called.
    auto written = body.to_json_value();
    if (!written) {
      co_return std::unexpected(store_failure(
          fmt::format("failed to serialize ContentBody: {}", written.error().message())));
    }
    arguments.body = std::move(*written);
  }
  body = llm::ContentBody{};  // released before the wait: only the call's form travels on
  auto putting = call_store_callback(std::move(callees.put), "put", std::move(arguments));
  std::expected<std::optional<JsonValue>, LlmError> reply = co_await std::move(putting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_handle(std::move(*reply));
}

Outcome<llm::ImageSource> resolve_handle(JsonCallee callee, llm::ContentHandle handle) {
  auto resolving = call_store_callback(std::move(callee), "resolve", handle.to_json_value());
  std::expected<std::optional<JsonValue>, LlmError> reply = co_await std::move(resolving);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto source = llm::ImageSource::deserialize_value(*reply ? std::move(**reply) : JsonValue());
  // Two outcomes are refused: a decoding error, whose message is quoted, and a decoded null, which
  // has no error to quote and so gets the fixed text below.
  if (!source || !*source) {
    std::string reason =
        source ? "invalid type: null, expected a media source object" : source.error().message();
    co_return std::unexpected(store_failure(
        fmt::format("ContentStore `resolve` must return a MediaSource object: {}", reason)));
  }
  co_return std::move(**source);
}

Outcome<std::vector<std::uint8_t>> fetch_handle_bytes(BytesCallee callee,
                                                      llm::ContentHandle handle) {
  auto fetching = call_store_callback(std::move(callee), "fetchBytes", handle.to_json_value());
  std::expected<CallbackBytes, LlmError> reply = co_await std::move(fetching);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply may still hold a failure of its own, from the conversion to bytes. It is returned as
  // it stands, without the "raised" wording that call_failure adds.
  co_return std::move(*reply);
}

// Waits only for the stream to be obtained. Its items are read later by whoever holds the stream,
// so an error during iteration is not seen here.
Outcome<llm::ContentStream> fetch_handle_stream(StreamCallee callee, llm::ContentHandle handle) {
  auto fetching = call_store_callback(std::move(callee), "fetchStream", handle.to_json_value());
  std::expected<llm::ContentStream, LlmError> stream = co_await std::move(fetching);
  co_return stream;
}

// The monostate only shows that the promise was fulfilled; what `delete` resolved with has already
// been dropped by resolved_ignored.
Outcome<void> delete_handle(DeleteCallee callee, llm::ContentHandle handle) {
  auto deleting = call_store_callback(std::move(callee), "delete", handle.to_json_value());
  std::expected<std::monostate, LlmError> reply = co_await std::move(deleting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, LlmError>();
}

// ---------------------------------------------------------------------------------------------
// ContentStore.custom (JavaScript thread)

// The callbacks of the options object, not yet type-tested.
struct CallbackValues {
  // These are handles of the current native call and must not be kept beyond it, so build_store
  // has to wrap the functions before the factory returns.
  napi_value put = nullptr;
  napi_value resolve = nullptr;
  napi_value fetch_bytes = nullptr;
  // Empty when the option is absent; the builder is then not given that callback.
  std::optional<napi_value> fetch_stream;
  std::optional<napi_value> remove;
  // Stays in use when the options give no name.
  std::string name = "custom";
};

// Checks presence only. Whether the value can be called comes out when make_callee wraps it, with
// a different message.
Result<napi_value> required_callback(const napi::FieldReader& read, std::string_view key) {
  VORNEK_TRY_VALUE(value, read.field(key));
  if (!*value) return std::unexpected(napi::missing_field_error(key));
  return **value;
}

// Reads all the options before any function is wrapped, so a missing callback or a bad `name`
// fails without a callee having been made. With both `put` and `resolve` missing, the error names
// `put`.
Result<CallbackValues> read_options(napi_env env, napi_value options) {
  napi::FieldReader read(env, options, "CustomContentStoreOptions");
  CallbackValues values;
  VORNEK_TRY_VALUE(put, required_callback(read, "put"));
  VORNEK_TRY_VALUE(resolve, required_callback(read, "resolve"));
  VORNEK_TRY_VALUE(fetch_bytes, required_callback(read, "fetchBytes"));
  VORNEK_TRY_VALUE(fetch_stream, read.field("fetchStream"));
  VORNEK_TRY_VALUE(remove, read.field("delete"));
  VORNEK_TRY_VALUE(name, read.optional<std::string>("name"));
  values.put = *put;
  values.resolve = *resolve;
  values.fetch_bytes = *fetch_bytes;
  values.fetch_stream = *fetch_stream;
  values.remove = *remove;
  if (*name) values.name = std::move(**name);
  return values;
}

// In these three formats the first placeholder takes the option's key and the second the reason.
// They reach fmt through fmt::runtime, so the compiler does not check them, and a placeholder
// beyond those two would make formatting throw.
constexpr std::string_view kCalleeFailure =
    "ContentStore.custom: failed to build threadsafe function for `{}`: {}";
constexpr std::string_view kStreamPutFailure =
    "ContentStore: failed to build streaming-put threadsafe function for `{}`: {}";
constexpr std::string_view kStreamFailure =
    "ContentStore: failed to build streaming threadsafe function for `{}`: {}";

// Wraps one callback; the failure names it.
template <class Callee, class Build, class Convert>
Result<Callee> make_callee(napi_env env, napi_value function, Build build, Convert convert,
                           std::string_view format, std::string_view key) {
  auto callee = Callee::create(env, function, build, convert);
  if (!callee) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    fmt::format(fmt::runtime(format), key, callee.error().display_text())));
  }
  return std::move(*callee);
}

// Inside this template `Result` is the operation's value type, not napi::Result. Because
// std::function needs a copyable callable, the callees captured by the lambdas below must be
// copyable too; the const means a call cannot move them out of the shared function.
template <class Result, class... Args, class Make>
llm::SharedStoreCallback<Result, Args...> store_callback(Make make) {
  return std::make_shared<
      const std::function<runtime::Awaitable<std::expected<Result, LlmError>>(Args...)>>(
      std::move(make));
}

// The store over the callbacks; callees made so far go with a failure.
Result<std::shared_ptr<llm::ContentStore>> build_store(napi_env env, CallbackValues values) {
  VORNEK_TRY_VALUE(put, make_callee<PutCallee>(env, values.put, put_argument,
                                               napi::resolved_as_opt_json, kCalleeFailure, "put"));
  // Wraps `put` a second time because a callee is bound to one argument type and one builder.
  VORNEK_TRY_VALUE(stream_put, make_callee<StreamPutCallee>(env, values.put, stream_put_argument,
                                                            napi::resolved_as_opt_json,
                                                            kStreamPutFailure, "put"));
  VORNEK_TRY_VALUE(resolve,
                   make_callee<JsonCallee>(env, values.resolve, json_argument,
                                           napi::resolved_as_opt_json, kCalleeFailure, "resolve"));
  VORNEK_TRY_VALUE(fetch_bytes,
                   make_callee<BytesCallee>(env, values.fetch_bytes, json_argument, fetched_bytes,
                                            kCalleeFailure, "fetchBytes"));
  auto builder = llm::CustomContentStore::builder(std::move(values.name));
  builder.put(store_callback<llm::ContentHandle, llm::ContentBody, llm::ContentHint>(
      [callees = PutCallees{std::move(*put), std::move(*stream_put)}](llm::ContentBody body,
                                                                      llm::ContentHint hint) {
        // The lambda is not a coroutine itself: it copies the callees into the parameters of one,
        // so a running operation holds its own and does not depend on this lambda staying alive.
        // The other callbacks work the same way.
        return put_body(callees, std::move(body), std::move(hint));
      }));
  builder.resolve(store_callback<llm::ImageSource, llm::ContentHandle>(
      [callee = std::move(*resolve)](llm::ContentHandle handle) {
        return resolve_handle(callee, std::move(handle));
      }));
  builder.fetch_bytes(store_callback<std::vector<std::uint8_t>, llm::ContentHandle>(
      [callee = std::move(*fetch_bytes)](llm::ContentHandle handle) {
        return fetch_handle_bytes(callee, std::move(handle));
      }));
  // An absent option is skipped, but one that is present and cannot be wrapped fails the whole
  // factory.
  if (values.fetch_stream) {
    VORNEK_TRY_VALUE(fetch_stream,
                     make_callee<StreamCallee>(env, *values.fetch_stream, json_argument,
                                               fetched_stream, kStreamFailure, "fetchStream"));
    builder.fetch_stream(store_callback<llm::ContentStream, llm::ContentHandle>(
        [callee = std::move(*fetch_stream)](llm::ContentHandle handle) {
          return fetch_handle_stream(callee, std::move(handle));
        }));
  }
  if (values.remove) {
    // The converter ignores the resolved value, so `delete` may resolve with whatever it likes.
    VORNEK_TRY_VALUE(remove,
                     make_callee<DeleteCallee>(env, *values.remove, json_argument,
                                               napi::resolved_ignored, kCalleeFailure, "delete"));
    builder.remove(store_callback<void, llm::ContentHandle>(
        [callee = std::move(*remove)](llm::ContentHandle handle) {
          return delete_handle(callee, std::move(handle));
        }));
  }
  auto store = std::move(builder).build();
  // This runs inside the JavaScript call, so the builder's LlmError has to become a napi error
  // here, while the operations return theirs as they are.
  if (!store) return std::unexpected(errors::llm_error_to_napi(std::move(store.error())));
  return std::shared_ptr<llm::ContentStore>(std::move(*store));
}

}  // namespace

// The JavaScript object is made last, once the store exists, so a failure in reading or wrapping
// the options leaves no object without a store behind.
Result<napi_value> content_store_custom(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(values, read_options(env, call->args[0]));
  VORNEK_TRY_VALUE(store, build_store(env, std::move(*values)));
  return napi::factory_instance(*call, JsContentStore{std::move(*store)}, "custom");
}

}  // namespace vornek::node::content_area
