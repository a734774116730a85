#include "node/providers/custom_host.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "codec/record.hpp"
#include "common/try.hpp"
#include "llm/compute/compute_codec.hpp"
#include "llm/embedding_response_codec.hpp"
#include "llm/media/media_codec.hpp"
#include "llm/model_records_codec.hpp"
#include "llm/providers/custom_provider_host.hpp"
#include "napi/guarded_call.hpp"
#include "napi/promise_call.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/json_text_js.hpp"
#include "napi/values/promise.hpp"
#include "runtime/host_loop.hpp"

namespace vornek::node::providers {

namespace {

using llm::LlmError;
using napi::JsonValue;
using napi::Result;

using HostMethod = napi::PromiseCallee<JsonValue, std::optional<JsonValue>>;
template <class T>
using Outcome = llm::CustomProviderHost::Outcome<T>;

// The capability methods a JavaScript object may define, in the order they are looked for, with
// the operation each serves.
struct BoundMethod {
  std::string_view js_name;
  std::string_view operation;
};

constexpr std::array<BoundMethod, 16> kBindingTable{{
    {"complete", "complete"},
    {"stream", "stream"},
    {"embed", "embed"},
    {"textToSpeech", "text_to_speech"},
    {"generateMusic", "generate_music"},
    {"generateSfx", "generate_sfx"},
    {"cloneVoice", "clone_voice"},
    {"listVoices", "list_voices"},
    {"deleteVoice", "delete_voice"},
    {"generateImage", "generate_image"},
    {"upscaleImage", "upscale_image"},
    {"removeBackground", "remove_background"},
    {"textToVideo", "text_to_video"},
    {"imageToVideo", "image_to_video"},
    {"transcribe", "transcribe"},
    {"generate3d", "generate_3d"},
}};

// Prototypes above an object that are searched for its methods.
constexpr std::size_t kMaxSearchedPrototypes = 32;

//! The reply of `delete_voice`: nothing, so the promise must resolve to undefined or null.
struct NoReply {};

template <class R>
codec::Result codec_read(std::type_identity<NoReply>, R& r, NoReply&, codec::Token token) {
  if (token != codec::Token::Null) return codec::wrong_type(r, token, "unit");
  if (auto value = r.scalar(); !value) return codec::failure(value.error());
  return {};
}
void codec_write_text(std::string& out, const NoReply&) {
  out += "null";
}
codec::JsonValue codec_write_value(const NoReply&) {
  return nullptr;
}

// The reply of `complete`. Given as an array, it may stop anywhere after `model`, and every
// element before `model` may be left off too: only `model` is required in either form.
struct HostModelResponse : llm::ModelResponse {};

constexpr auto codec_record(std::type_identity<HostModelResponse>) {
  using namespace codec::fields;
  using R = llm::ModelResponse;
  return record("ModelResponse", defaulted("content", &R::content),
                defaulted("tool_calls", &R::tool_calls), defaulted("reasoning", &R::reasoning),
                defaulted("citations", &R::citations), defaulted("artifacts", &R::artifacts),
                defaulted("usage", &R::usage), field("model", &R::model),
                defaulted("finish_reason", &R::finish_reason), defaulted("cost", &R::cost),
                defaulted("timing", &R::timing), defaulted("images", &R::images),
                defaulted("audio", &R::audio), defaulted("videos", &R::videos),
                defaulted("metadata", &R::metadata));
}

class JsCustomProviderHost final : public llm::CustomProviderHost,
                                   public std::enable_shared_from_this<JsCustomProviderHost> {
 public:
  using MethodTable = std::unordered_map<std::string_view, std::shared_ptr<const HostMethod>>;

  JsCustomProviderHost(std::string provider_id, MethodTable methods)
      : provider_id_(std::move(provider_id)), methods_(std::move(methods)) {}

  //! The method bound for `operation`, or null.
  std::shared_ptr<const HostMethod> method(std::string_view operation) const {
    auto found = methods_.find(operation);
    return found == methods_.end() ? nullptr : found->second;
  }
  const std::string& id() const noexcept { return provider_id_; }

  std::string provider_id() const override { return provider_id_; }
  // A JavaScript provider names no model of its own: its id stands for it.
  std::string model_id() const override { return provider_id_; }

  Outcome<llm::ModelResponse> complete(llm::ModelRequest request) override;
  Outcome<std::unique_ptr<llm::CompletionStream>> stream(llm::ModelRequest request) override;
  Outcome<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override;
  Outcome<llm::AudioResult> text_to_speech(llm::SpeechRequest request) override;
  Outcome<llm::AudioResult> generate_music(llm::MusicRequest request) override;
  Outcome<llm::AudioResult> generate_sfx(llm::MusicRequest request) override;
  Outcome<llm::VoiceHandle> clone_voice(llm::VoiceCloneRequest request) override;
  Outcome<std::vector<llm::VoiceHandle>> list_voices() override;
  Outcome<void> delete_voice(llm::VoiceHandle voice) override;
  Outcome<llm::ImageResult> generate_image(llm::ImageRequest request) override;
  Outcome<llm::ImageResult> upscale_image(llm::UpscaleRequest request) override;
  Outcome<llm::VideoResult> text_to_video(llm::VideoRequest request) override;
  Outcome<llm::VideoResult> image_to_video(llm::VideoRequest request) override;
  Outcome<llm::TranscriptionResult> transcribe(llm::TranscriptionRequest request) override;
  Outcome<llm::ThreeDResult> generate_3d(llm::ThreeDRequest request) override;
  Outcome<llm::ImageResult> remove_background(llm::BackgroundRemovalRequest request) override;

 private:
  std::string provider_id_;
  MethodTable methods_;  // filled once, then only read: no lock
};

// ---------------------------------------------------------------------------------------------
// Requests and replies

// The request of each operation as the JavaScript method receives it.
template <class Request>
std::expected<JsonValue, std::string> write_request(const Request& request) {
  auto written = llm::request_to_json(request);
  if (!written) return std::unexpected(std::string(written.error().message()));
  return std::move(*written);
}
std::expected<JsonValue, std::string> write_request(const llm::ModelRequest& request) {
  auto written = request.to_json_value();
  if (!written) return std::unexpected(std::string(written.error().message()));
  return std::move(*written);
}
std::expected<JsonValue, std::string> write_request(const std::vector<std::string>& texts) {
  return JsonValue(texts);
}
// The handle's optional texts are left out when unset, as in every request.
std::expected<JsonValue, std::string> write_request(const llm::VoiceHandle& voice) {
  JsonValue written = codec::to_value(voice);
  if (!voice.language) written.erase("language");
  if (!voice.description) written.erase("description");
  return written;
}
// `list_voices` takes nothing and sends null.
std::expected<JsonValue, std::string> write_request(const std::monostate&) {
  return nullptr;
}

LlmError provider_failure(const JsCustomProviderHost& host, std::string message) {
  return LlmError::provider(host.id(), std::move(message));
}

LlmError serialize_failure(const JsCustomProviderHost& host, std::string_view operation,
                           std::string_view error) {
  return provider_failure(
      host, fmt::format("CustomProvider: failed to serialize `{}` request: {}", operation, error));
}

LlmError dispatch_failure(const JsCustomProviderHost& host, std::string_view operation,
                          const napi::Error& error) {
  return provider_failure(host, fmt::format("CustomProvider: host method `{}` dispatch failed: {}",
                                            operation, error.display_text()));
}

LlmError raised_failure(const JsCustomProviderHost& host, std::string_view operation,
                        const napi::Error& error) {
  return provider_failure(host, fmt::format("CustomProvider: host method `{}` raised: {}",
                                            operation, error.display_text()));
}

// The promise's callbacks were collected (or their environment closed) without running: it can
// never settle, and nothing here keeps it alive to wait for.
LlmError unsettled_failure(const JsCustomProviderHost& host, std::string_view operation) {
  return provider_failure(host, fmt::format("CustomProvider: host method `{}` raised: "
                                            "GenericFailure, the promise was dropped unsettled",
                                            operation));
}

// The resolved value of `operation`'s method (null for undefined and null) read as its reply.
template <class Reply>
std::expected<Reply, LlmError> read_reply(const JsCustomProviderHost& host,
                                          std::string_view operation, JsonValue json) {
  auto reply = codec::from_value<Reply>(std::move(json));
  if (!reply) {
    return std::unexpected(provider_failure(
        host, fmt::format("CustomProvider: failed to deserialize `{}` response: {}", operation,
                          reply.error().message())));
  }
  return std::move(*reply);
}

// The same from the value's JSON text (napi/values/json_text_js.hpp). The text reader reads what
// the value reader reads; where it fails, the value reader says why, in the texts a reply read as
// a JsonValue has always had (the text reader's would name places in a text the method never
// wrote).
template <class Reply>
std::expected<Reply, LlmError> read_reply_text(const JsCustomProviderHost& host,
                                               std::string_view operation,
                                               const std::string& text) {
  if (auto reply = codec::from_text<Reply>(text)) return std::move(*reply);
  return read_reply<Reply>(host, operation, JsonValue::parse(text, nullptr, false));
}

LlmError not_overridden(std::string_view operation) {
  return LlmError::unsupported(fmt::format("CustomProvider does not override `{}`", operation));
}

// One call of a bound method and the wait for its promise: the resolved value as JSON (null for
// undefined and null), or the failure of the dispatch or of the promise.
runtime::Awaitable<std::expected<JsonValue, LlmError>> exchange(
    std::shared_ptr<const JsCustomProviderHost> host, std::string_view operation,
    std::shared_ptr<const HostMethod> method, JsonValue request) {
  auto calling = method->call(std::move(request));
  std::expected<std::optional<JsonValue>, napi::PromiseCallFailure> reply =
      co_await std::move(calling);
  if (reply) co_return *reply ? std::move(**reply) : JsonValue(nullptr);
  const napi::PromiseCallFailure& failure = reply.error();
  switch (failure.stage) {
    case napi::PromiseCallStage::Dispatch:
      co_return std::unexpected(dispatch_failure(*host, operation, failure.error));
    case napi::PromiseCallStage::Unsettled:
      co_return std::unexpected(unsettled_failure(*host, operation));
    case napi::PromiseCallStage::Raised:
      break;
  }
  co_return std::unexpected(raised_failure(*host, operation, failure.error));
}

// The one call routine of every operation: look-up, request, call, promise, reply.
template <class Reply, class Request>
Outcome<Reply> call_host_method(std::shared_ptr<const JsCustomProviderHost> host,
                                std::string_view operation, Request request) {
  std::shared_ptr<const HostMethod> method = host->method(operation);
  if (!method) co_return std::unexpected(not_overridden(operation));
  auto written = write_request(request);
  if (!written) co_return std::unexpected(serialize_failure(*host, operation, written.error()));
  request = Request{};  // released before the wait: only its JSON form travels on
  auto exchanged = co_await exchange(host, operation, std::move(method), std::move(*written));
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  co_return read_reply<Reply>(*host, operation, std::move(*exchanged));
}

// ---------------------------------------------------------------------------------------------
// Operations

Outcome<llm::ModelResponse> complete_with(std::shared_ptr<const JsCustomProviderHost> host,
                                          llm::ModelRequest request) {
  auto reply =
      co_await call_host_method<HostModelResponse>(std::move(host), "complete", std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  llm::ModelResponse response = std::move(*reply);
  co_return response;
}

Outcome<llm::ModelResponse> JsCustomProviderHost::complete(llm::ModelRequest request) {
  return complete_with(shared_from_this(), std::move(request));
}

Outcome<std::unique_ptr<llm::CompletionStream>> refuse_stream() {
  co_return std::unexpected(LlmError::unsupported(
      "CustomProvider::stream from a JavaScript subclass is not yet wired; override `complete` "
      "for non-streaming requests"));
}

Outcome<std::unique_ptr<llm::CompletionStream>> JsCustomProviderHost::stream(llm::ModelRequest) {
  return refuse_stream();
}

Outcome<llm::EmbeddingResponse> embed_texts(std::shared_ptr<const JsCustomProviderHost> host,
                                            std::vector<std::string> texts) {
  if (!host->method("embed")) {
    co_return std::unexpected(LlmError::unsupported("CustomProvider::embed not implemented"));
  }
  co_return co_await call_host_method<llm::EmbeddingResponse>(std::move(host), "embed",
                                                              std::move(texts));
}

Outcome<llm::EmbeddingResponse> JsCustomProviderHost::embed(std::vector<std::string> texts) {
  return embed_texts(shared_from_this(), std::move(texts));
}

Outcome<llm::AudioResult> JsCustomProviderHost::text_to_speech(llm::SpeechRequest request) {
  return call_host_method<llm::AudioResult>(shared_from_this(), "text_to_speech",
                                            std::move(request));
}
Outcome<llm::AudioResult> JsCustomProviderHost::generate_music(llm::MusicRequest request) {
  return call_host_method<llm::AudioResult>(shared_from_this(), "generate_music",
                                            std::move(request));
}
Outcome<llm::AudioResult> JsCustomProviderHost::generate_sfx(llm::MusicRequest request) {
  return call_host_method<llm::AudioResult>(shared_from_this(), "generate_sfx", std::move(request));
}
Outcome<llm::VoiceHandle> JsCustomProviderHost::clone_voice(llm::VoiceCloneRequest request) {
  return call_host_method<llm::VoiceHandle>(shared_from_this(), "clone_voice", std::move(request));
}
Outcome<std::vector<llm::VoiceHandle>> JsCustomProviderHost::list_voices() {
  return call_host_method<std::vector<llm::VoiceHandle>>(shared_from_this(), "list_voices",
                                                         std::monostate{});
}

Outcome<void> delete_voice_of(std::shared_ptr<const JsCustomProviderHost> host,
                              llm::VoiceHandle voice) {
  auto deleted =
      co_await call_host_method<NoReply>(std::move(host), "delete_voice", std::move(voice));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return std::expected<void, LlmError>{};
}

Outcome<void> JsCustomProviderHost::delete_voice(llm::VoiceHandle voice) {
  return delete_voice_of(shared_from_this(), std::move(voice));
}
Outcome<llm::ImageResult> JsCustomProviderHost::generate_image(llm::ImageRequest request) {
  return call_host_method<llm::ImageResult>(shared_from_this(), "generate_image",
                                            std::move(request));
}
Outcome<llm::ImageResult> JsCustomProviderHost::upscale_image(llm::UpscaleRequest request) {
  return call_host_method<llm::ImageResult>(shared_from_this(), "upscale_image",
                                            std::move(request));
}
Outcome<llm::VideoResult> JsCustomProviderHost::text_to_video(llm::VideoRequest request) {
  return call_host_method<llm::VideoResult>(shared_from_this(), "text_to_video",
                                            std::move(request));
}
Outcome<llm::VideoResult> JsCustomProviderHost::image_to_video(llm::VideoRequest request) {
  return call_host_method<llm::VideoResult>(shared_from_this(), "image_to_video",
                                            std::move(request));
}
Outcome<llm::TranscriptionResult> JsCustomProviderHost::transcribe(
    llm::TranscriptionRequest request) {
  return call_host_method<llm::TranscriptionResult>(shared_from_this(), "transcribe",
                                                    std::move(request));
}
Outcome<llm::ThreeDResult> JsCustomProviderHost::generate_3d(llm::ThreeDRequest request) {
  return call_host_method<llm::ThreeDResult>(shared_from_this(), "generate_3d", std::move(request));
}
Outcome<llm::ImageResult> JsCustomProviderHost::remove_background(
    llm::BackgroundRemovalRequest request) {
  return call_host_method<llm::ImageResult>(shared_from_this(), "remove_background",
                                            std::move(request));
}

// ---------------------------------------------------------------------------------------------
// Calls made in place, on the JavaScript thread

// What an operation reads its reply as: its result, or nothing for `delete_voice`.
template <class Value>
struct ReplyOf {
  using type = Value;
};
template <>
struct ReplyOf<void> {
  using type = NoReply;
};

// The callbacks on the promise of a method called in place: the first to run answers, with the
// reply read or the rejection. Collected with neither having run (the promise never settles), it
// answers dropped unsettled, from the thread's loop rather than inside the collector's finalizer.
// It answers only once armed, that is once the call has handed it the promise.
template <class Value>
class InPlaceCall final : public napi::PromiseCallbacks {
 public:
  InPlaceCall(std::shared_ptr<const JsCustomProviderHost> host, std::string_view operation,
              HostReply<Value> reply, ConvertedReply converted,
              std::shared_ptr<runtime::HostLoop> loop)
      : host_(std::move(host)),
        operation_(operation),
        reply_(std::move(reply)),
        converted_(std::move(converted)),
        loop_(std::move(loop)) {}

  ~InPlaceCall() override {
    if (!armed_ || !reply_ || !loop_) return;
    loop_->post(
        [reply = std::move(reply_), error = unsettled_failure(*host_, operation_)]() mutable {
          reply(std::unexpected(std::move(error)));
        });
  }

  void arm() { armed_ = true; }
  // A thenable that called back while it was being attached found the record unarmed, and the
  // caller arms it after the attachment: it stays until then, and answers as unsettled when its
  // callbacks are collected.
  bool done() const override { return armed_ && !reply_; }

  napi_value fulfilled(napi_env env, napi_value value) override {
    if (!armed_ || !reply_) return undefined(env);
    auto text = napi::json_text_from_js(env, value);  // Delivery::JsonText
    if (!text) {
      // The throw rejects the promise that `then` made, and the catch function answers it as
      // raised.
      napi::Error::throw_and_log(env, std::move(text.error()), "Error in Promise.then");
      return nullptr;
    }
    auto reply = read_reply_text<typename ReplyOf<Value>::type>(*host_, operation_, *text);
    if (!reply) {
      answer(std::unexpected(std::move(reply.error())));
    } else if constexpr (std::is_void_v<Value>) {
      answer({});
    } else {
      answer(Value(std::move(*reply)));
    }
    return undefined(env);
  }

  // The reply in its JavaScript form already (PromiseRaw::attach_converted): nothing is read
  // natively.
  napi_value converted(napi_env env, napi_value value) override {
    if (!armed_ || !reply_ || !converted_) return fulfilled(env, value);
    reply_ = nullptr;
    std::exchange(converted_, nullptr)(env, value);
    return undefined(env);
  }

  napi_value rejected(napi_env env, napi_value reason) override {
    if (armed_ && reply_) {
      answer(std::unexpected(
          raised_failure(*host_, operation_, napi::Error::from_js_value(env, reason))));
    }
    return undefined(env);
  }

 private:
  void answer(std::expected<Value, LlmError> outcome) {
    std::exchange(reply_, nullptr)(std::move(outcome));
  }

  static napi_value undefined(napi_env env) {
    napi_value value = nullptr;
    napi::sys::napi_get_undefined(env, &value);
    return value;
  }

  std::shared_ptr<const JsCustomProviderHost> host_;
  std::string_view operation_;  // one of the binding table's keys
  HostReply<Value> reply_;
  ConvertedReply converted_;
  std::shared_ptr<runtime::HostLoop> loop_;
  bool armed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Binding

// A bound method receives the request JSON as its one argument (JavaScript thread).
Result<napi_value> host_method_argument(napi_env env, JsonValue& request) {
  return napi::to_napi(env, request);
}

bool is_object_or_function(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  return value != nullptr && napi::sys::napi_typeof(env, value, &type) == napi_ok &&
         (type == napi_object || type == napi_function);
}

napi_value prototype_of(napi_env env, napi_value value) {
  napi_value prototype = nullptr;
  if (napi::sys::napi_get_prototype(env, value, &prototype) != napi_ok) return nullptr;
  return prototype;
}

// The prototypes searched for methods, most derived first: the object's chain without its last
// two objects (for a `CustomProvider` subclass, the native class's prototype and the plain
// object prototype). A failed read ends the walk.
std::vector<napi_value> searched_prototypes(napi_env env, napi_value object) {
  std::vector<napi_value> prototypes;
  napi_value current = prototype_of(env, object);
  while (prototypes.size() < kMaxSearchedPrototypes && is_object_or_function(env, current)) {
    napi_value next = prototype_of(env, current);
    if (!is_object_or_function(env, next)) break;
    if (!is_object_or_function(env, prototype_of(env, next))) break;
    prototypes.push_back(current);
    current = next;
  }
  napi::clear_pending_exception(env);
  return prototypes;
}

bool has_own(napi_env env, napi_value holder, std::string_view name) {
  napi_value key = nullptr;
  bool has = false;
  if (napi::sys::napi_create_string_utf8(env, name.data(), name.size(), &key) != napi_ok ||
      napi::sys::napi_has_own_property(env, holder, key, &has) != napi_ok) {
    napi::clear_pending_exception(env);
    return false;
  }
  return has;
}

// The method `name` of `object` by ordinary look-up when the object or one of `prototypes`
// defines it; nothing when it is not there or not a function (a throwing getter included).
std::optional<napi_value> method_of(napi_env env, napi_value object,
                                    const std::vector<napi_value>& prototypes,
                                    std::string_view name) {
  bool defined = has_own(env, object, name);
  for (std::size_t i = 0; !defined && i < prototypes.size(); ++i)
    defined = has_own(env, prototypes[i], name);
  if (!defined) return std::nullopt;
  napi_value key = nullptr;
  napi_value value = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi::sys::napi_create_string_utf8(env, name.data(), name.size(), &key) != napi_ok ||
      napi::sys::napi_get_property(env, object, key, &value) != napi_ok ||
      napi::sys::napi_typeof(env, value, &type) != napi_ok || type != napi_function) {
    napi::clear_pending_exception(env);
    return std::nullopt;
  }
  return value;
}

// For an object that must not be held strongly: a function calling `method` on the object while
// something else keeps it alive. The object's own `CustomProvider` native value holds the host,
// so a strong hold (a bound function) would make the instance uncollectable. The built-ins it
// calls are taken when it is made, so that JavaScript that changes them later sees nothing of a
// call (its request, its instance) and cannot call the method on another object.
constexpr std::string_view kWeakBinderSource = R"((function (target) {
  const apply = Reflect.apply;
  const deref = Function.prototype.call.bind(WeakRef.prototype.deref);
  const ref = new WeakRef(target);
  return (method) => function (request) {
    const self = deref(ref);
    if (self === undefined) throw new Error('the CustomProvider instance is gone');
    return apply(method, self, [request]);
  };
}))";

// Makes, for `object`, the function that holds it weakly and turns a method into its call on it.
Result<napi::Function> weak_binder(napi_env env, napi_value object) {
  napi_value maker = nullptr;
  napi_value undefined = nullptr;
  napi_value binder = nullptr;
  napi_status status = napi::run_source(env, kWeakBinderSource, &maker);
  if (status == napi_ok) status = napi::sys::napi_get_undefined(env, &undefined);
  if (status == napi_ok)
    status = napi::sys::napi_call_function(env, undefined, maker, 1, &object, &binder);
  if (status != napi_ok) {
    napi::clear_pending_exception(env);
    return std::unexpected(napi::napi_failure(status, "Bind function failed"));
  }
  return napi::Function(env, binder);
}

// `method` called on `object`: bound to it, or through the weak binder when there is one.
Result<napi_value> bind_method(napi_env env, napi_value object, napi_value method,
                               const std::optional<napi::Function>& weak) {
  if (!weak) {
    VORNEK_TRY_VALUE(bound, napi::Function(env, method).bind(object));
    return bound->value();
  }
  std::array<napi_value, 1> args{method};
  return weak->call(args);
}

}  // namespace

Result<std::shared_ptr<llm::CustomProviderHost>> bind_js_methods(std::string provider_id,
                                                                 napi_env env, napi_value object,
                                                                 HostReceiver receiver) {
  std::vector<napi_value> prototypes = searched_prototypes(env, object);
  std::optional<napi::Function> weak;
  JsCustomProviderHost::MethodTable methods;
  // On a failure the threadsafe functions made so far go with `methods`.
  auto bind_failed = [&](std::string_view js_name, const napi::Error& error) {
    napi::clear_pending_exception(env);
    return napi::Error(napi::Status::GenericFailure,
                       fmt::format("CustomProvider: failed to bind `this` for method `{}`: {}",
                                   js_name, error.display_text()));
  };
  for (const BoundMethod& entry : kBindingTable) {
    std::optional<napi_value> method = method_of(env, object, prototypes, entry.js_name);
    if (!method) continue;
    if (receiver == HostReceiver::Weak && !weak) {
      auto made = weak_binder(env, object);
      if (!made) return std::unexpected(bind_failed(entry.js_name, made.error()));
      weak = *made;
    }
    auto bound = bind_method(env, object, *method, weak);
    if (!bound) return std::unexpected(bind_failed(entry.js_name, bound.error()));
    auto function =
        HostMethod::create(env, *bound, host_method_argument, napi::resolved_as_opt_json);
    if (!function) {
      return std::unexpected(napi::Error(
          napi::Status::GenericFailure,
          fmt::format("CustomProvider: failed to build threadsafe function for `{}`: {}",
                      entry.js_name, function.error().display_text())));
    }
    methods.insert_or_assign(entry.operation,
                             std::make_shared<const HostMethod>(std::move(*function)));
  }
  return std::make_shared<JsCustomProviderHost>(std::move(provider_id), std::move(methods));
}

std::shared_ptr<llm::CustomProviderHost> unbound_js_host(std::string provider_id) {
  return std::make_shared<JsCustomProviderHost>(std::move(provider_id),
                                                JsCustomProviderHost::MethodTable{});
}

bool bound_method_callable_here(const llm::CustomProviderHost& host, std::string_view operation) {
  return bound_function_here(host, operation) != nullptr;
}

napi_value bound_function_here(const llm::CustomProviderHost& host, std::string_view operation) {
  const auto* js_host = dynamic_cast<const JsCustomProviderHost*>(&host);
  if (js_host == nullptr) return nullptr;
  std::shared_ptr<const HostMethod> method = js_host->method(operation);
  return method ? method->function_here() : nullptr;
}

llm::LlmError bound_call_failure(const llm::CustomProviderHost& host, std::string_view operation,
                                 BoundCallFailure stage, napi_env env, napi_value reason) {
  const auto& js_host = dynamic_cast<const JsCustomProviderHost&>(host);
  switch (stage) {
    case BoundCallFailure::Thrown:
      return dispatch_failure(js_host, operation, napi::detail::error_from_thrown(env, reason));
    case BoundCallFailure::Unfollowed:
      // What the attachment of a call made here fails with when the promise's `then` throws.
      return dispatch_failure(
          js_host, operation,
          napi::napi_failure(napi_pending_exception, "Call the PromiseRaw::then failed"));
    case BoundCallFailure::Raised:
      return raised_failure(js_host, operation, napi::Error::from_js_value(env, reason));
    case BoundCallFailure::Unsettled:
      break;
  }
  return unsettled_failure(js_host, operation);
}

namespace {

// The function bound for `operation` on this thread, or the dispatch failure of a call that finds
// none (its environment is closing).
std::expected<napi_value, LlmError> function_here(const JsCustomProviderHost& js_host,
                                                  std::string_view operation) {
  std::shared_ptr<const HostMethod> method = js_host.method(operation);
  napi_value function = method ? method->function_here() : nullptr;
  if (function == nullptr) {
    return std::unexpected(
        dispatch_failure(js_host, operation, napi::Error(napi::Status::Closing)));
  }
  return function;
}

// Hangs a record answering `reply` (or `converted`) on a promise with `attach(record)`, and arms
// it once that has taken it.
template <class Value, class Attach>
std::expected<void, LlmError> follow_with_record(const JsCustomProviderHost& js_host,
                                                 std::string_view operation, napi_env env,
                                                 HostReply<Value> reply, ConvertedReply converted,
                                                 Attach&& attach) {
  runtime::HostLoop* loop = runtime::HostLoop::current();
  auto record = std::make_unique<InPlaceCall<Value>>(
      js_host.shared_from_this(), operation, std::move(reply), std::move(converted),
      loop != nullptr ? loop->shared_from_this() : nullptr);
  InPlaceCall<Value>* following = record.get();
  Result<void> followed =
      napi::guarded_js_call<void>(env, [&]() -> Result<void> { return attach(record); });
  if (!followed) return std::unexpected(dispatch_failure(js_host, operation, followed.error()));
  following->arm();  // held by its callbacks now
  return {};
}

// Calls `function` with the argument that `make_argument` makes, and hangs `reply` (or, with a
// converter, `converted` too) on the promise it returns.
template <class Value, class MakeArgument>
std::expected<void, LlmError> follow_in_place(const JsCustomProviderHost& js_host,
                                              std::string_view operation, napi_env env,
                                              napi_value function, MakeArgument&& make_argument,
                                              HostReply<Value> reply, napi_value converter,
                                              ConvertedReply converted) {
  // A converted reply can only be answered through `converted`: without it, replies go as text.
  if (!converted) converter = nullptr;
  return follow_with_record<Value>(
      js_host, operation, env, std::move(reply), std::move(converted),
      [&](std::unique_ptr<InPlaceCall<Value>>& record) -> Result<void> {
        VORNEK_TRY_VALUE(argument, make_argument());
        VORNEK_TRY_VALUE(promise, napi::call_for_promise(env, function, *argument));
        if (converter != nullptr) return promise->attach_converted(std::move(record), converter);
        return promise->attach(std::move(record), napi::Delivery::JsonText);
      });
}

}  // namespace

template <class Request, class Value>
std::expected<void, LlmError> call_bound_method_here(const llm::CustomProviderHost& host,
                                                     std::string_view operation, napi_env env,
                                                     const Request& request, HostReply<Value> reply,
                                                     napi_value converter,
                                                     ConvertedReply converted) {
  const auto& js_host = dynamic_cast<const JsCustomProviderHost&>(host);
  auto function = function_here(js_host, operation);
  if (!function) return std::unexpected(std::move(function.error()));
  auto written = write_request(request);
  if (!written) return std::unexpected(serialize_failure(js_host, operation, written.error()));
  return follow_in_place<Value>(
      js_host, operation, env, *function, [&] { return napi::to_napi(env, *written); },
      std::move(reply), converter, std::move(converted));
}

template <class Value>
std::expected<void, LlmError> call_bound_method_here_with(
    const llm::CustomProviderHost& host, std::string_view operation, napi_env env,
    napi_value argument, HostReply<Value> reply, napi_value converter, ConvertedReply converted) {
  const auto& js_host = dynamic_cast<const JsCustomProviderHost&>(host);
  auto function = function_here(js_host, operation);
  if (!function) return std::unexpected(std::move(function.error()));
  return follow_in_place<Value>(
      js_host, operation, env, *function, [&] { return Result<napi_value>(argument); },
      std::move(reply), converter, std::move(converted));
}

template <class Value>
napi::Result<std::expected<Value, LlmError>> read_bound_reply_text(
    const llm::CustomProviderHost& host, std::string_view operation, napi_env env,
    napi_value text) {
  const auto& js_host = dynamic_cast<const JsCustomProviderHost&>(host);
  VORNEK_TRY_VALUE(read, napi::json_text_from_js(env, text));
  return read_reply_text<Value>(js_host, operation, *read);
}

template <class Value>
std::expected<void, LlmError> follow_bound_reply(const llm::CustomProviderHost& host,
                                                 std::string_view operation, napi_env env,
                                                 napi_value returned, HostReply<Value> reply) {
  const auto& js_host = dynamic_cast<const JsCustomProviderHost&>(host);
  return follow_with_record<Value>(
      js_host, operation, env, std::move(reply), nullptr,
      [&](std::unique_ptr<InPlaceCall<Value>>& record) -> Result<void> {
        return napi::PromiseRaw(env, returned).attach(std::move(record), napi::Delivery::JsonText);
      });
}

// The operations whose members write their request's JSON object in JavaScript.
template std::expected<void, LlmError> call_bound_method_here_with<llm::ImageResult>(
    const llm::CustomProviderHost&, std::string_view, napi_env, napi_value,
    HostReply<llm::ImageResult>, napi_value, ConvertedReply);
// and whose calls JavaScript makes itself (custom_media_driver.hpp).
template napi::Result<std::expected<llm::ImageResult, LlmError>>
read_bound_reply_text<llm::ImageResult>(const llm::CustomProviderHost&, std::string_view, napi_env,
                                        napi_value);
template std::expected<void, LlmError> follow_bound_reply<llm::ImageResult>(
    const llm::CustomProviderHost&, std::string_view, napi_env, napi_value,
    HostReply<llm::ImageResult>);

// The operations that JavaScript starts through the members of `CustomProvider`.
template std::expected<void, LlmError> call_bound_method_here<llm::SpeechRequest, llm::AudioResult>(
    const llm::CustomProviderHost&, std::string_view, napi_env, const llm::SpeechRequest&,
    HostReply<llm::AudioResult>, napi_value, ConvertedReply);
template std::expected<void, LlmError> call_bound_method_here<llm::MusicRequest, llm::AudioResult>(
    const llm::CustomProviderHost&, std::string_view, napi_env, const llm::MusicRequest&,
    HostReply<llm::AudioResult>, napi_value, ConvertedReply);
template std::expected<void, LlmError>
call_bound_method_here<llm::VoiceCloneRequest, llm::VoiceHandle>(const llm::CustomProviderHost&,
                                                                 std::string_view, napi_env,
                                                                 const llm::VoiceCloneRequest&,
                                                                 HostReply<llm::VoiceHandle>,
                                                                 napi_value, ConvertedReply);
template std::expected<void, LlmError>
call_bound_method_here<std::monostate, std::vector<llm::VoiceHandle>>(
    const llm::CustomProviderHost&, std::string_view, napi_env, const std::monostate&,
    HostReply<std::vector<llm::VoiceHandle>>, napi_value, ConvertedReply);
template std::expected<void, LlmError> call_bound_method_here<llm::VoiceHandle, void>(
    const llm::CustomProviderHost&, std::string_view, napi_env, const llm::VoiceHandle&,
    HostReply<void>, napi_value, ConvertedReply);
template std::expected<void, LlmError> call_bound_method_here<llm::ImageRequest, llm::ImageResult>(
    const llm::CustomProviderHost&, std::string_view, napi_env, const llm::ImageRequest&,
    HostReply<llm::ImageResult>, napi_value, ConvertedReply);
template std::expected<void, LlmError>
call_bound_method_here<llm::UpscaleRequest, llm::ImageResult>(const llm::CustomProviderHost&,
                                                              std::string_view, napi_env,
                                                              const llm::UpscaleRequest&,
                                                              HostReply<llm::ImageResult>,
                                                              napi_value, ConvertedReply);
template std::expected<void, LlmError>
call_bound_method_here<llm::BackgroundRemovalRequest, llm::ImageResult>(
    const llm::CustomProviderHost&, std::string_view, napi_env,
    const llm::BackgroundRemovalRequest&, HostReply<llm::ImageResult>, napi_value, ConvertedReply);
template std::expected<void, LlmError> call_bound_method_here<llm::VideoRequest, llm::VideoResult>(
    const llm::CustomProviderHost&, std::string_view, napi_env, const llm::VideoRequest&,
    HostReply<llm::VideoResult>, napi_value, ConvertedReply);
template std::expected<void, LlmError>
call_bound_method_here<llm::TranscriptionRequest, llm::TranscriptionResult>(
    const llm::CustomProviderHost&, std::string_view, napi_env, const llm::TranscriptionRequest&,
    HostReply<llm::TranscriptionResult>, napi_value, ConvertedReply);
template std::expected<void, LlmError>
call_bound_method_here<llm::ThreeDRequest, llm::ThreeDResult>(const llm::CustomProviderHost&,
                                                              std::string_view, napi_env,
                                                              const llm::ThreeDRequest&,
                                                              HostReply<llm::ThreeDResult>,
                                                              napi_value, ConvertedReply);

}  // namespace vornek::node::providers
