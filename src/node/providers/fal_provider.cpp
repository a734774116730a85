/*
 * Gives JavaScript a provider class for completions, queued compute jobs and media operations, and
 * an embedding model class made from it. A queue member reads its receiver and argument on the
 * JavaScript thread, takes a shared owner of the native provider, keeps `this` alive and starts a
 * coroutine that works on native values only. The coroutine's answer travels back in a small
 * carrier struct, and the `ToNapiValue` specialization for that struct builds the JavaScript
 * value. Media members and `complete` go through shared helpers instead. Provider failures become
 * typed errors, except those of `embed`.
 */
#include "node/providers/fal_provider.hpp"

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/compute/compute_job.hpp"
#include "llm/providers/fal.hpp"
#include "napi/async_runtime.hpp"
#include "napi/deferred.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/result_object.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/audio_result.hpp"
#include "node/providers/media_member.hpp"
#include "node/providers/model_calls.hpp"
#include "node/providers/provider_options.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/job_handle.hpp"
#include "node/types/media_values.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {

//! What `submit` resolves with, on its way to the JavaScript thread.
struct FalJobHandleValue {
  // The carrier gives this answer a type of its own, so the conversion below applies to it alone
  // and not to `llm::JobHandle` in general.
  llm::JobHandle handle;
};
//! What `status` resolves with.
struct FalJobStatusValue {
  llm::JobStatus status;
};
//! What `run`, `result` and `awaitCompletion` resolve with.
struct FalComputeResultValue {
  llm::ComputeResult result;
};
//! What `FalEmbeddingModel#embed` resolves with: the vectors, widened.
struct FalEmbeddingVectors {
  // One inner vector for each embedding of the response, in the response's order.
  std::vector<std::vector<double>> vectors;
};

}  // namespace vornek::node::providers

namespace vornek::napi {

// These specializations stand between the carriers and the members because C++ requires a
// specialization to be declared before the first use that would instantiate it, here the
// `execute_future` calls further down.
template <>
struct ToNapiValue<node::providers::FalJobHandleValue> {
  static Result<napi_value> to_napi_value(napi_env env, node::providers::FalJobHandleValue value) {
    // `status`, `result`, `awaitCompletion` and `cancel` read their argument with the counterpart
    // of this function, `job_handle_from_js_object`; the two have to agree on the object's shape.
    return node::types::job_handle_to_js_object(env, value.handle);
  }
};

template <>
struct ToNapiValue<node::providers::FalJobStatusValue> {
  // A failure's text is not passed on: the state alone is the answer.
  static Result<napi_value> to_napi_value(napi_env env, node::providers::FalJobStatusValue value) {
    using Kind = llm::JobStatus::Kind;
    // This start value remains only if the kind matches none of the cases below.
    std::string_view text = "queued";
    // There is no default case, so a new `Kind` needs a line of its own here; without one it would
    // be reported as "queued".
    switch (value.status.kind()) {
      case Kind::Queued: text = "queued"; break;
      case Kind::Running: text = "running"; break;
      case Kind::Completed: text = "completed"; break;
      case Kind::Failed: text = "failed"; break;
      case Kind::Cancelled: text = "cancelled"; break;
    }
    return to_napi(env, std::string(text));
  }
};

template <>
struct ToNapiValue<node::providers::FalComputeResultValue> {
  // {output, timing, metadata, job} defined together, then cost when known.
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::FalComputeResultValue value) {
    // Refers to the parameter, which this function owns, so the result is not copied again.
    llm::ComputeResult& result = value.result;
    // Both nested objects are made before the outer one is begun: if either fails, the function
    // returns with no half-filled object.
    VORNEK_TRY_VALUE(timing, node::types::request_timing_to_js_object(env, result.timing));
    VORNEK_TRY_VALUE(job, node::types::job_handle_to_js_object(env, result.job));
    ResultObject out(env);
    // `timing` and `job` are JavaScript values already, hence the `RawValue` wrapper; `output` and
    // `metadata` are still native JSON and are converted here.
    out.required("output", result.output.get())
        .required("timing", RawValue{*timing})
        .required("metadata", result.metadata.get())
        .required("job", RawValue{*job});
    out.optional("cost", result.cost);
    // The steps above are not checked one by one; the result of `finish` is what the caller gets.
    return out.finish();
  }
};

template <>
struct ToNapiValue<node::providers::FalEmbeddingVectors> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::FalEmbeddingVectors value) {
    return to_napi(env, std::move(value.vectors));
  }
};

}  // namespace vornek::napi

namespace vornek::node::providers {
namespace {

using napi::Result;

Result<napi_value> fal_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, JsFalOptions::from_optional_napi_value(env, call->args[0]));
  // Creating the provider can itself fail, and that failure is thrown as a typed error.
  auto provider = llm::FalProvider::create(std::move(*options).into_options());
  if (!provider) return std::unexpected(errors::llm_error_to_napi(provider.error()));
  // The receiver is checked last, so bad options or a refused provider are reported before a wrong
  // `this`.
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsFalProvider::kJsName));
  return napi::factory_instance(*call, JsFalProvider{std::move(*provider)});
}

Result<napi_value> fal_model_id(napi_env env, const JsFalProvider& self) {
  return napi::to_napi(env, self.provider->model_id());
}

// Handed to `model_call_member` to turn `this` into the model to call. It fails when `this` is no
// `JsFalProvider`; otherwise the pointer it returns shares ownership, so the model stays alive
// even if the wrapper object goes away.
Result<std::shared_ptr<llm::CompletionModel>> fal_chat_provider_of(napi_env env,
                                                                   napi_value self) {
  VORNEK_TRY_VALUE(native, napi::unwrap_this<JsFalProvider>(env, self));
  return std::shared_ptr<llm::CompletionModel>((*native)->provider);
}

Result<napi_value> fal_complete(napi_env env, napi_callback_info info) {
  return model_call_member(env, info, ModelCall::Complete, fal_chat_provider_of);
}

// Fields in order; the first failure is reported and nothing after it is read. An `input` of
// null is a request document of its own (sent as JSON null).
Result<llm::ComputeRequest> read_compute_request(napi_env env, napi_value value) {
  // `model` and `input` must be there, while `webhook` may be left out and then reaches the
  // request as an empty optional.
  napi::FieldReader read(env, value, "JsComputeRequest");
  VORNEK_TRY_VALUE(model, read.required<std::string>("model"));
  VORNEK_TRY_VALUE(input, read.required<napi::JsonValue>("input"));
  VORNEK_TRY_VALUE(webhook, read.optional<std::string>("webhook"));
  return llm::ComputeRequest{std::move(*model), std::move(*input), std::move(*webhook)};
}

// The receiver, then the argument: a call on a foreign receiver throws before reading it.
struct FalQueueCall {
  // A shared owner taken from the wrapper, so the coroutine never has to reach through the
  // JavaScript object.
  std::shared_ptr<llm::FalProvider> provider;
  // Keeps `this` referenced until the promise settles; it has to be passed on to `execute_future`.
  napi::SettleHook keep;
};

// `Argument` cannot be deduced from the reader, so callers name it, while `Read` is deduced. The
// reader takes the environment and the first argument and answers a result holding an `Argument`.
template <class Argument, class Read>
Result<std::pair<FalQueueCall, Argument>> read_queue_call(napi_env env, napi_callback_info info,
                                                          Read&& read_argument) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsFalProvider>(env, call->this_value));
  VORNEK_TRY_VALUE(argument, read_argument(env, call->args[0]));
  // Taken after everything that can be refused, so a foreign receiver or an unreadable argument
  // returns before there is a reference to release.
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {call->this_value}));
  return std::pair<FalQueueCall, Argument>{FalQueueCall{(*self)->provider, std::move(*keep)},
                                           std::move(*argument)};
}

// The bodies take their parameters by value because the coroutine frame must own them: the member
// that started it has returned long before the answer arrives, and a reference into its locals
// would dangle.
runtime::Awaitable<Result<FalComputeResultValue>> fal_run_body(
    std::shared_ptr<llm::FalProvider> provider, llm::ComputeRequest request) {
  auto result = co_await provider->run(std::move(request));
  if (!result) co_return std::unexpected(errors::llm_error_to_napi(result.error()));
  co_return FalComputeResultValue{std::move(*result)};
}

// Resolves with a handle and not with a result; the caller passes that handle to the other queue
// members to follow the job.
runtime::Awaitable<Result<FalJobHandleValue>> fal_submit_body(
    std::shared_ptr<llm::FalProvider> provider, llm::ComputeRequest request) {
  auto handle = co_await provider->submit(std::move(request));
  if (!handle) co_return std::unexpected(errors::llm_error_to_napi(handle.error()));
  co_return FalJobHandleValue{std::move(*handle)};
}

// A job that failed is still a successful answer here: the promise resolves with "failed". It
// rejects only when the status itself could not be obtained.
runtime::Awaitable<Result<FalJobStatusValue>> fal_status_body(
    std::shared_ptr<llm::FalProvider> provider, llm::JobHandle handle) {
  // The handle is passed without a move; it lives in the coroutine frame, which outlasts the
  // await.
  auto status = co_await provider->status(handle);
  if (!status) co_return std::unexpected(errors::llm_error_to_napi(status.error()));
  co_return FalJobStatusValue{std::move(*status)};
}

// Serves both `result` and `awaitCompletion`, so a change here changes both.
runtime::Awaitable<Result<FalComputeResultValue>> fal_result_body(
    std::shared_ptr<llm::FalProvider> provider, llm::JobHandle handle) {
  auto result = co_await provider->result(std::move(handle));
  if (!result) co_return std::unexpected(errors::llm_error_to_napi(result.error()));
  co_return FalComputeResultValue{std::move(*result)};
}

// A 400 answer (the job already over) is a success of the provider's cancel already.
runtime::Awaitable<Result<napi::Undefined>> fal_cancel_body(
    std::shared_ptr<llm::FalProvider> provider, llm::JobHandle handle) {
  auto cancelled = co_await provider->cancel(handle);
  if (!cancelled) co_return std::unexpected(errors::llm_error_to_napi(cancelled.error()));
  co_return napi::Undefined{};
}

// Builds a queue member from its parts. `Read` and `Body` are template values, so each combination
// is a plain function that `js_callback` can take. For `submit`, the reader makes a
// `ComputeRequest`, `fal_submit_body` sends it, and `FalJobHandleValue` selects the conversion of
// the answer. Failures up to the start of the coroutine are returned from the call itself; later
// ones reject the promise.
template <class Value, class Argument, auto Read, auto Body>
Result<napi_value> fal_queue_member(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(parts, read_queue_call<Argument>(env, info, Read));
  // Moves the pair into fresh locals, so that the provider, the argument and the hook can each be
  // moved out separately.
  auto [call, argument] = std::move(*parts);
  // The order in which C++ evaluates these arguments does not matter, as each move empties a
  // different object.
  return napi::execute_future<Value>(env, Body(std::move(call.provider), std::move(argument)),
                                     std::move(call.keep));
}

// A constant function pointer, which lets it serve as the `Read` template argument of the four
// members that take a handle.
constexpr auto read_handle = node::types::job_handle_from_js_object;

// The media and audio members: the model a member puts in when the caller gives none (else the
// operation's own default).
template <auto Read, auto Operation, auto Write, const std::string_view* Model = nullptr>
constexpr napi_callback fal_media =
    media_member<&JsFalProvider::provider, Read, Operation, Write, Model>;

// `fal_media` takes the addresses of these names as template arguments, which requires static
// storage, so they must stay at namespace scope. The three upscale members that use them run the
// same `upscale_image` operation as `upscaleImage` and differ only in the model put in when the
// caller names none.
constexpr std::string_view kFalAuraModel = "fal-ai/aura-sr";
constexpr std::string_view kFalClarityModel = "fal-ai/clarity-upscaler";
constexpr std::string_view kFalCreativeModel = "fal-ai/creative-upscaler";

// Answers at once, with no promise: the model comes from the provider held by `this` and is
// wrapped directly, without a call to a static `create`.
Result<napi_value> fal_embedding_model(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsFalProvider>(env, call->this_value));
  return napi::instance_from_native(env,
                                    JsFalEmbeddingModel{(*self)->provider->embedding_model()});
}

// A failure rejects with a plain error: no class, no extra properties, the prefix naming the
// model family.
runtime::Awaitable<Result<FalEmbeddingVectors>> fal_embed_body(
    std::shared_ptr<llm::FalEmbeddingModel> model, std::vector<std::string> texts) {
  auto response = co_await model->embed(std::move(texts));
  // Gives up this coroutine's share of the model as soon as the request is over. The response is a
  // value of its own, so the code below does not need the model.
  model.reset();
  if (!response) {
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure,
                                          "fal embed: " + response.error().message()));
  }
  FalEmbeddingVectors out;
  out.vectors.reserve(response->embeddings.size());
  // Each vector of doubles is built straight from the range of floats. Widening keeps the float's
  // exact value, so 0.1 held as a float reads 0.10000000149011612 in JavaScript.
  for (const std::vector<float>& vector : response->embeddings)
    out.vectors.emplace_back(vector.begin(), vector.end());
  co_return out;
}

Result<napi_value> fal_embed(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsFalEmbeddingModel>(env, call->this_value));
  // A bad list of texts fails here, before `this` is kept and before the coroutine exists, so
  // nothing is sent.
  VORNEK_TRY_VALUE(texts, napi::from_napi<std::vector<std::string>>(env, call->args[0]));
  VORNEK_TRY_VALUE(keep, napi::keep_until_settled(env, {call->this_value}));
  // Copies the shared pointer to the model, so the request owns it apart from the wrapper.
  return napi::execute_future<FalEmbeddingVectors>(
      env, fal_embed_body((*self)->model, std::move(*texts)), std::move(*keep));
}

Result<napi_value> fal_embedding_model_id(napi_env env, const JsFalEmbeddingModel& self) {
  return napi::to_napi(env, self.model->model_id());
}

// A length too large for the unsigned 32-bit result is held at the maximum instead of wrapping:
// 4294967296 reads 4294967295, where a bare cast would give 0.
Result<napi_value> fal_embedding_dimensions(napi_env env, const JsFalEmbeddingModel& self) {
  const std::size_t dimensions = self.model->dimensions();
  return napi::to_napi(env, static_cast<std::uint32_t>(std::min<std::size_t>(
                                dimensions, std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

// Both classes are declared before either member block is committed. The members are listed in
// ascending byte order of their names, and a new one belongs at its place in that order.
void register_fal_provider_classes() {
  constexpr auto provider_id = napi::class_id_of<JsFalProvider>();
  constexpr auto embedding_id = napi::class_id_of<JsFalEmbeddingModel>();
  napi::declare_class(provider_id, JsFalProvider::kJsName);
  napi::declare_class(embedding_id, JsFalEmbeddingModel::kJsName);
  using llm::ComputeRequest;
  using llm::FalProvider;
  using llm::JobHandle;
  using namespace types;
  // Several members share their parts. `awaitCompletion` and `result` are the same instantiation
  // and so behave alike; `generateMusic` and `generateSfx` read the same request type, as do
  // `imageToVideo` and `textToVideo`, and only the provider operation differs. A change to a
  // shared reader or writer reaches every member that names it.
  napi::ClassBlock(provider_id, JsFalProvider::kJsName)
      .method("awaitCompletion",
              napi::js_callback<fal_queue_member<FalComputeResultValue, JobHandle, read_handle,
                                                 fal_result_body>>)
      .method("cancel",
              napi::js_callback<fal_queue_member<napi::Undefined, JobHandle, read_handle, fal_cancel_body>>)
      .method("complete", napi::js_callback<fal_complete>)
      .static_method("create", napi::js_callback<fal_create>)
      .method("embeddingModel", napi::js_callback<fal_embedding_model>)
      .method("generate3d", fal_media<three_d_request_from_js, &FalProvider::generate_3d,
                                      three_d_result_to_js_object>)
      .method("generateImage", fal_media<image_request_from_js, &FalProvider::generate_image,
                                         image_result_to_js_object>)
      .method("generateMusic", fal_media<music_request_from_js, &FalProvider::generate_music,
                                         audio_result_to_js_object>)
      .method("generateSfx", fal_media<music_request_from_js, &FalProvider::generate_sfx,
                                       audio_result_to_js_object>)
      .method("imageToVideo", fal_media<video_request_from_js, &FalProvider::image_to_video,
                                        video_result_to_js_object>)
      .getter("modelId", types::member_callback<JsFalProvider, fal_model_id>)
      .method("removeBackground",
              fal_media<background_removal_request_from_js, &FalProvider::remove_background,
                        image_result_to_js_object>)
      .method("result",
              napi::js_callback<fal_queue_member<FalComputeResultValue, JobHandle, read_handle,
                                                 fal_result_body>>)
      .method("run", napi::js_callback<fal_queue_member<FalComputeResultValue, ComputeRequest,
                                                        read_compute_request, fal_run_body>>)
      .method("status", napi::js_callback<fal_queue_member<FalJobStatusValue, JobHandle,
                                                           read_handle, fal_status_body>>)
      .method("submit", napi::js_callback<fal_queue_member<FalJobHandleValue, ComputeRequest,
                                                           read_compute_request, fal_submit_body>>)
      .method("textToSpeech", fal_media<speech_request_from_js, &FalProvider::text_to_speech,
                                        audio_result_to_js_object>)
      .method("textToVideo", fal_media<video_request_from_js, &FalProvider::text_to_video,
                                       video_result_to_js_object>)
      .method("transcribe", fal_media<transcription_request_from_js, &FalProvider::transcribe,
                                      transcription_result_to_js_object>)
      .method("upscaleImage", fal_media<upscale_request_from_js, &FalProvider::upscale_image,
                                        image_result_to_js_object>)
      .method("upscaleImageAura", fal_media<upscale_request_from_js, &FalProvider::upscale_image,
                                            image_result_to_js_object, &kFalAuraModel>)
      .method("upscaleImageClarity",
              fal_media<upscale_request_from_js, &FalProvider::upscale_image,
                        image_result_to_js_object, &kFalClarityModel>)
      .method("upscaleImageCreative",
              fal_media<upscale_request_from_js, &FalProvider::upscale_image,
                        image_result_to_js_object, &kFalCreativeModel>)
      .commit();
  // This block has no static `create`: here instances come from the provider's `embeddingModel`
  // member.
  napi::ClassBlock(embedding_id, JsFalEmbeddingModel::kJsName)
      .getter("dimensions", types::member_callback<JsFalEmbeddingModel, fal_embedding_dimensions>)
      .method("embed", napi::js_callback<fal_embed>)
      .getter("modelId", types::member_callback<JsFalEmbeddingModel, fal_embedding_model_id>)
      .commit();
}

}  // namespace vornek::node::providers
