/*
 * Puts usage metering within reach of JavaScript: two emitter classes, and two wrapper classes
 * that take a source model, an emitter, a provider name and an optional run id. A wrapper
 * constructor turns the JavaScript emitter into a native one, shares the source's native provider
 * and builds a native metering wrapper over both. Events then travel from that wrapper to the
 * emitter, and for a callback emitter through a threadsafe function that converts them to plain
 * objects. Ownership runs through shared pointers, so the native parts stay alive as long as one
 * holder needs them, whichever JavaScript object is collected first.
 */
#include "node/types/usage_recording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/try.hpp"
#include "common/uuid.hpp"
#include "llm/completion_model.hpp"
#include "llm/embedding_model.hpp"
#include "llm/providers/usage_recording_embedding_model.hpp"
#include "llm/providers/usage_recording_model.hpp"
#include "llm/usage_emitter.hpp"
#include "napi/class_builder.hpp"
#include "napi/guarded_call.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/function.hpp"
#include "napi/values/optional.hpp"
#include "node/providers/model.hpp"
#include "node/types/embedding_model.hpp"
#include "node/types/members.hpp"
#include "node/types/usage_event.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

// Hands each event to the JavaScript callback without waiting for it. The threadsafe function is
// weak: an emitter never keeps a finished program running, while every event queued before the
// program ends still reaches the callback.
class JsUsageEmitterAdapter final : public llm::UsageEmitter {
 public:
  explicit JsUsageEmitterAdapter(napi::ThreadsafeFunction<llm::UsageEvent> callback)
      : callback_(std::move(callback)) {}

  std::string debug_string() const override { return "JsUsageEmitterAdapter"; }
  void emit(llm::UsageEvent event) override {
    // Closing (the environment is gone) drops the event: nobody is left to receive it.
    callback_.call(std::move(event), napi_tsfn_nonblocking);
  }

 private:
  // Holds queued events in native form; `usage_event_arguments` makes the JavaScript object only
  // when an event is handed over, because `emit` has no `napi_env` to build one with.
  napi::ThreadsafeFunction<llm::UsageEvent> callback_;
};

// Takes the place of a callback where metering is wanted without delivery: the event arrives by
// value and is destroyed on return.
class NoopUsageEmitter final : public llm::UsageEmitter {
 public:
  std::string debug_string() const override { return "NoopUsageEmitter"; }
  void emit(llm::UsageEvent) override {}
};

struct JsUsageEmitter {
  static constexpr std::string_view kJsName = "UsageEmitter";
  static constexpr std::string_view kNativePath =
      "vornek_node::types::usage_recording::JsUsageEmitter";
  // Shared with each metering wrapper built from this object, so the callback route outlives the
  // JavaScript emitter if that is collected first.
  std::shared_ptr<JsUsageEmitterAdapter> adapter;
};

// Carries no state: the class of the object alone tells `read_usage_emitter` which native emitter
// to make.
struct JsNoopUsageEmitter {
  static constexpr std::string_view kJsName = "NoopUsageEmitter";
  static constexpr std::string_view kNativePath =
      "vornek_node::types::usage_recording::JsNoopUsageEmitter";
};

// The native value of a `UsageRecordingModel`: the metering wrapper, held as the completion model
// it is, which `toModel` hands to each new `Model`.
struct JsUsageRecordingModel {
  static constexpr std::string_view kJsName = "UsageRecordingModel";
  static constexpr std::string_view kNativePath =
      "vornek_node::types::usage_recording::JsUsageRecordingModel";
  // Shared with the `Model` objects that `toModel` returns, which therefore stay usable after this
  // object is gone.
  std::shared_ptr<llm::CompletionModel> model;
};

// The callback's one argument: the event as a plain usage-event object.
Result<std::vector<napi_value>> usage_event_arguments(napi_env env, llm::UsageEvent& event) {
  VORNEK_TRY_VALUE(object, usage_event_to_js(env, JsUsageEvent::from_usage_event(event)));
  return std::vector<napi_value>{*object};
}

Result<napi_value> usage_emitter_constructor(napi_env env, napi_callback_info info) {
  // An instance that native code is creating brings no JavaScript arguments, so the constructor
  // leaves before reading or wrapping anything.
  if (napi::constructing_from_native()) return nullptr;
  // The macro returns the error from this function on failure; on success the named variable still
  // holds the result, hence the `*` and `->` at its uses.
  VORNEK_TRY_VALUE(call, read_constructor_call<JsUsageEmitter>(env, info));
  VORNEK_TRY_VALUE(callback, napi::from_napi<napi::Function>(env, call->args[0]));
  VORNEK_TRY_VALUE(function,
                   napi::ThreadsafeFunction<llm::UsageEvent>::create(
                       env, callback->value(), usage_event_arguments, napi::ThreadsafeMode::Weak));
  // Wrapping comes last: if the argument is not a function or the threadsafe function cannot be
  // made, the object is left without a native value.
  VORNEK_TRY_VALUE(
      wrapped, napi::wrap_constructed(
                   env, call->this_value,
                   JsUsageEmitter{std::make_shared<JsUsageEmitterAdapter>(std::move(*function))}));
  return nullptr;
}

// The emitter argument of a wrapper constructor as the native emitter it stands for.
Result<std::shared_ptr<llm::UsageEmitter>> read_usage_emitter(napi_env env, napi_value value) {
  // The registered class is checked before unwrapping, so each branch unwraps only to its own
  // type. A failed unwrap does not return its own error but falls through to the common one below,
  // the same that a value of neither class gets.
  if (napi::is_instance_of_registered(env, value, JsUsageEmitter::kJsName)) {
    if (auto emitter = napi::unwrap<JsUsageEmitter>(env, value); emitter)
      return std::shared_ptr<llm::UsageEmitter>((*emitter)->adapter);
  } else if (napi::is_instance_of_registered(env, value, JsNoopUsageEmitter::kJsName)) {
    // The unwrapped value serves only as a check; a fresh emitter is made for each wrapper, which
    // is enough because it has no state.
    if (auto emitter = napi::unwrap<JsNoopUsageEmitter>(env, value); emitter)
      return std::shared_ptr<llm::UsageEmitter>(std::make_shared<NoopUsageEmitter>());
  }
  return std::unexpected(
      napi::Error(napi::Status::InvalidArg,
                  "Value is none of these types `JsUsageEmitter`, `JsNoopUsageEmitter`, "));
}

// An absent id becomes a new random one, so two wrappers built without `runId` report under
// different runs. Text that is given must parse: "abc" fails with a message starting "invalid
// runId UUID: " and is not replaced by a new id.
Result<common::Uuid> read_run_id(const std::optional<std::string>& text) {
  if (!text) return common::Uuid::new_v4();
  auto parsed = common::Uuid::parse(*text);
  if (!parsed) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure,
                                       "invalid runId UUID: " + parsed.error().message()));
  }
  return *parsed;
}

// What both wrapper constructors read, in this order: (model, emitter, provider, runId?). The
// model's provider is taken only after every argument has been read.
template <class Source>
struct WrapperArguments {
  napi_value this_value;
  // A share of the source object's provider, which keeps its own pointer: calls made on the source
  // directly do not pass through the wrapper.
  std::shared_ptr<Source> inner;
  std::shared_ptr<llm::UsageEmitter> emitter;
  std::string provider;
  common::Uuid run_id;
};

// `Source` is deduced from the pointer type of the source class's `provider` field, so one
// template serves completion and embedding models. `no_provider` is the error text for a source
// without a native provider.
template <class Wrapper, class JsSource,
          class Source = typename decltype(JsSource::provider)::element_type>
Result<WrapperArguments<Source>> read_wrapper_arguments(napi_env env, napi_callback_info info,
                                                        std::string_view no_provider) {
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<Wrapper, 4>(env, info)));
  VORNEK_TRY_VALUE(source, napi::unwrap<JsSource>(env, call->args[0]));
  VORNEK_TRY_VALUE(emitter, read_usage_emitter(env, call->args[1]));
  VORNEK_TRY_VALUE(provider, napi::from_napi<std::string>(env, call->args[2]));
  VORNEK_TRY_VALUE(run_id_text, napi::from_napi<std::optional<std::string>>(env, call->args[3]));
  // Copies the shared pointer, leaving the source object intact. The check stands before the run
  // id is parsed, so a source without a provider combined with a malformed `runId` reports the
  // missing provider.
  auto inner = (*source)->provider;
  if (!inner) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure, std::string(no_provider)));
  }
  VORNEK_TRY_VALUE(run_id, read_run_id(*run_id_text));
  return WrapperArguments<Source>{call->this_value, std::move(inner), std::move(*emitter),
                                  std::move(*provider), *run_id};
}

// new UsageRecordingModel(model, emitter, provider, runId?)
Result<napi_value> usage_recording_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(args,
                   (read_wrapper_arguments<JsUsageRecordingModel, providers::JsModel>(
                       env, info, "UsageRecordingModel: source Model has no inner provider")));
  // Typed as the base class, the form `JsUsageRecordingModel` stores. The strings and pointers are
  // moved out of `args`; only `this_value` is used afterwards.
  std::shared_ptr<llm::CompletionModel> wrapper = llm::UsageRecordingModel::create(
      std::move(args->provider), std::move(args->inner), std::move(args->emitter), args->run_id);
  // `wrapped` is not needed beyond its error check. The null return gives JavaScript no value of
  // its own, so `new` yields the object just wrapped.
  VORNEK_TRY_VALUE(wrapped,
                   napi::wrap_constructed(env, args->this_value, JsUsageRecordingModel{wrapper}));
  return nullptr;
}

// A new `Model` on every call, each over this object's one wrapper: its calls are metered.
Result<napi_value> usage_recording_to_model(napi_env env, const JsUsageRecordingModel& self) {
  return napi::instance_from_native(env, providers::JsModel{std::nullopt, self.model, nullptr});
}

// new UsageRecordingEmbeddingModel(model, emitter, provider, runId?)
Result<napi_value> usage_recording_embedding_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(
      args,
      (read_wrapper_arguments<JsUsageRecordingEmbeddingModel, JsEmbeddingModel>(
          env, info, "UsageRecordingEmbeddingModel: source EmbeddingModel has no inner provider")));
  std::shared_ptr<llm::EmbeddingModel> wrapper = llm::UsageRecordingEmbeddingModel::create(
      std::move(args->provider), std::move(args->inner), std::move(args->emitter), args->run_id);
  // Ownership passes to the JavaScript object here; native code can take its own share through the
  // `model` field.
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, args->this_value,
                                                   JsUsageRecordingEmbeddingModel{wrapper}));
  return nullptr;
}

// Either wrapper answers with the identifier of the model it wraps.
template <class Wrapper>
Result<napi_value> wrapped_model_id(napi_env env, const Wrapper& self) {
  return napi::to_napi(env, self.model->model_id());
}

Result<napi_value> usage_recording_embedding_dimensions(
    napi_env env, const JsUsageRecordingEmbeddingModel& self) {
  // The limit is applied before the narrowing cast, which would otherwise wrap round: 4294967296
  // is reported as 4294967295, not as 0.
  return napi::to_napi(env,
                       static_cast<std::uint32_t>(std::min<std::size_t>(
                           self.model->dimensions(), std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

// A class is declared before its block is committed, under the same id in both calls. The
// embedding wrapper is declared only after the other three blocks are committed.
void register_usage_recording() {
  constexpr auto emitter_id = napi::class_id_of<JsUsageEmitter>();
  constexpr auto noop_id = napi::class_id_of<JsNoopUsageEmitter>();
  constexpr auto model_id = napi::class_id_of<JsUsageRecordingModel>();
  constexpr auto embedding_id = napi::class_id_of<JsUsageRecordingEmbeddingModel>();
  napi::declare_class(emitter_id, JsUsageEmitter::kJsName);
  napi::declare_class(noop_id, JsNoopUsageEmitter::kJsName);
  napi::declare_class(model_id, JsUsageRecordingModel::kJsName);
  napi::ClassBlock(emitter_id, JsUsageEmitter::kJsName)
      .constructor(napi::js_callback<usage_emitter_constructor>)
      .commit();
  napi::ClassBlock(noop_id, JsNoopUsageEmitter::kJsName)
      .constructor(napi::js_callback<types::empty_constructor<JsNoopUsageEmitter>>)
      .commit();
  napi::ClassBlock(model_id, JsUsageRecordingModel::kJsName)
      .constructor(napi::js_callback<usage_recording_constructor>)
      .getter("modelId",
              member_callback<JsUsageRecordingModel, wrapped_model_id<JsUsageRecordingModel>>)
      .method("toModel", member_callback<JsUsageRecordingModel, usage_recording_to_model>)
      .commit();
  napi::declare_class(embedding_id, JsUsageRecordingEmbeddingModel::kJsName);
  napi::ClassBlock(embedding_id, JsUsageRecordingEmbeddingModel::kJsName)
      .constructor(napi::js_callback<usage_recording_embedding_constructor>)
      .getter("dimensions",
              member_callback<JsUsageRecordingEmbeddingModel, usage_recording_embedding_dimensions>)
      .getter("modelId", member_callback<JsUsageRecordingEmbeddingModel,
                                         wrapped_model_id<JsUsageRecordingEmbeddingModel>>)
      .commit();
}

}  // namespace vornek::node::types
