#include "node/controlplane/worker.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret_string.hpp"
#include "common/try.hpp"
#include "controlplane/worker_config.hpp"
#include "controlplane/worker_session.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/promise_call.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/object_factory.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/promise.hpp"
#include "napi/values/string_enum.hpp"
#include "node/controlplane/control_plane_error.hpp"
#include "runtime/cancellation_token.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The members live in a namespace of their own: in a unity batch with client.cpp and
// model_client.cpp the files' internal names would otherwise meet.
namespace vornek::node::controlplane::worker_members {

namespace cp = vornek::controlplane;

// The admission modes as `withAdmission` names them; also the exported enumeration's keys, in
// this order.
enum class AdmissionModeTag { Fixed, Reactive, VramBudget };

}  // namespace vornek::node::controlplane::worker_members

namespace vornek::napi {

template <>
struct StringEnum<node::controlplane::worker_members::AdmissionModeTag> {
  using Tag = node::controlplane::worker_members::AdmissionModeTag;
  static constexpr std::string_view kName = "JsAdmissionModeTag";
  static constexpr std::array<std::pair<std::string_view, Tag>, 3> kVariants{
      {{"Fixed", Tag::Fixed}, {"Reactive", Tag::Reactive}, {"VramBudget", Tag::VramBudget}}};
};

}  // namespace vornek::napi

namespace vornek::node::controlplane::worker_members {

namespace {

using napi::Error;
using napi::JsonValue;
using napi::Result;
using runtime::Awaitable;

// ---- the native values of the three classes ---------------------------------------------------

// The builder's configuration until `connect` takes it (or a failed `withMtls` drops it). Every
// member runs on the JavaScript thread of the instance, so nothing else can reach it meanwhile.
struct JsControlPlaneWorkerConfig {
  static constexpr std::string_view kJsName = "ControlPlaneWorkerConfig";
  static constexpr std::string_view kNativePath =
      "vornek_node::controlplane::worker::JsControlPlaneWorkerConfig";
  std::optional<cp::WorkerConfig> config;
};

// What `connect` made: the worker until the first `run` takes it, and its shutdown signal, which
// outlives the taking so that `shutdown` reaches the running loop. Every member runs on the
// JavaScript thread of the instance, so nothing else can reach them meanwhile.
struct JsControlPlaneWorker {
  static constexpr std::string_view kJsName = "ControlPlaneWorker";
  static constexpr std::string_view kNativePath =
      "vornek_node::controlplane::worker::JsControlPlaneWorker";
  std::unique_ptr<cp::WorkerSession> worker;
  runtime::CancellationToken shutdown;
};

// One assignment's context. The session handle is the one the session gave the handler: its
// queue and cancellation belong to that session, so after the session ends the context's calls
// fail instead of moving to the next session.
struct JsAssignmentContext {
  static constexpr std::string_view kJsName = "AssignmentContext";
  static constexpr std::string_view kNativePath =
      "vornek_node::controlplane::worker::JsAssignmentContext";
  static constexpr bool kModuleLocal = true;  // one an assignment, made by the worker
  std::string run_id;
  std::shared_ptr<const cp::AssignmentContext> session;
};

// ---- ControlPlaneWorkerConfig ------------------------------------------------------------------

Error consumed_error() {
  return Error(napi::Status::GenericFailure,
               "ControlPlaneWorkerConfig already consumed (passed to ControlPlaneWorker.connect)");
}

// One builder member: converts all of its N arguments first (a failure leaves the configuration
// as it was), then applies them to the configuration and returns `this`.
template <std::size_t N, class Convert, class Apply>
Result<napi_value> builder_member(napi_env env, napi_callback_info info, Convert&& convert,
                                  Apply&& apply) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<N>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsControlPlaneWorkerConfig>(env, call->this_value));
  VORNEK_TRY_VALUE(converted, convert(env, call->args));
  if (!(*self)->config) return std::unexpected(consumed_error());
  VORNEK_TRY_VALUE(applied, apply((*self)->config, std::move(*converted)));
  return call->this_value;
}

using Applied = Result<bool>;

Result<napi_value> js_config_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsControlPlaneWorkerConfig, 2>(env, info)));
  VORNEK_TRY_VALUE(endpoint, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(node_id, napi::from_napi<std::string>(env, call->args[1]));
  JsControlPlaneWorkerConfig builder;
  builder.config.emplace(std::move(*endpoint), std::move(*node_id));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, std::move(builder)));
  return nullptr;
}

struct TagArgs {
  std::string key;
  std::string value;
};

Result<napi_value> js_with_tag(napi_env env, napi_callback_info info) {
  return builder_member<2>(
      env, info,
      [](napi_env e, const std::array<napi_value, 2>& args) -> Result<TagArgs> {
        VORNEK_TRY_VALUE(key, napi::from_napi<std::string>(e, args[0]));
        VORNEK_TRY_VALUE(value, napi::from_napi<std::string>(e, args[1]));
        return TagArgs{std::move(*key), std::move(*value)};
      },
      [](std::optional<cp::WorkerConfig>& config, TagArgs tag) -> Applied {
        config->with_tag(std::move(tag.key), std::move(tag.value));
        return true;
      });
}

Result<cp::WorkerCapability> read_capability(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsWorkerCapability");
  VORNEK_TRY_VALUE(kind, read.required<std::string>("kind"));
  VORNEK_TRY_VALUE(version, read.required<std::uint32_t>("version"));
  return cp::WorkerCapability{std::move(*kind), *version};
}

Result<napi_value> js_with_capability(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env e, const std::array<napi_value, 1>& args) { return read_capability(e, args[0]); },
      [](std::optional<cp::WorkerConfig>& config, cp::WorkerCapability capability) -> Applied {
        config->with_capability(std::move(capability.kind), capability.version);
        return true;
      });
}

// Both optional keys are read and converted whatever the type, so a bad value fails even where
// the mode does not use it.
Result<cp::AdmissionMode> read_admission(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsAdmissionMode");
  VORNEK_TRY_VALUE(tag, read.required<AdmissionModeTag>("type"));
  VORNEK_TRY_VALUE(max_in_flight, read.optional<std::uint32_t>("maxInFlight"));
  VORNEK_TRY_VALUE(total_mb, read.optional<napi::BigInt>("totalMb"));
  switch (*tag) {
    case AdmissionModeTag::Fixed:
      if (!*max_in_flight) {
        return std::unexpected(Error(napi::Status::GenericFailure,
                                     "AdmissionMode { type: 'Fixed' } requires `maxInFlight`"));
      }
      return cp::AdmissionMode(cp::AdmissionFixed{**max_in_flight});
    case AdmissionModeTag::VramBudget:
      if (!*total_mb) {
        return std::unexpected(Error(napi::Status::GenericFailure,
                                     "AdmissionMode { type: 'VramBudget' } requires `totalMb`"));
      }
      // The lowest word of the magnitude: the sign and any higher words are dropped.
      return cp::AdmissionMode(cp::AdmissionVramBudget{(*total_mb)->words.front()});
    case AdmissionModeTag::Reactive:
      break;
  }
  return cp::AdmissionMode(cp::AdmissionReactive{});
}

Result<napi_value> js_with_admission(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env e, const std::array<napi_value, 1>& args) { return read_admission(e, args[0]); },
      [](std::optional<cp::WorkerConfig>& config, cp::AdmissionMode mode) -> Applied {
        config->with_admission(mode);
        return true;
      });
}

// A zero period would leave the session's heartbeat spinning: refused here, where the caller
// sees it, rather than by the session at connect.
Result<std::uint32_t> read_heartbeat_ms(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(ms, napi::from_napi<std::uint32_t>(env, value));
  if (*ms == 0)
    return std::unexpected(
        Error(napi::Status::InvalidArg, "heartbeat interval must be at least 1 ms"));
  return *ms;
}

Result<napi_value> js_with_heartbeat_interval_ms(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env e, const std::array<napi_value, 1>& args) {
        return read_heartbeat_ms(e, args[0]);
      },
      [](std::optional<cp::WorkerConfig>& config, std::uint32_t ms) -> Applied {
        config->with_heartbeat_interval(ms);
        return true;
      });
}

Result<napi_value> js_with_bearer_token(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env e, const std::array<napi_value, 1>& args) {
        return napi::from_napi<std::string>(e, args[0]);
      },
      [](std::optional<cp::WorkerConfig>& config, std::string token) -> Applied {
        // Stored as given, an empty token included: it then stands in place of the environment's.
        config->with_bearer_token(common::SecretString(std::move(token)));
        return true;
      });
}

struct MtlsArgs {
  std::string cert;
  std::string key;
  std::string ca;
};

// The files are read now, on the JavaScript thread: the builder is synchronous. A failure leaves
// the builder consumed, as the configuration went into the loading.
Result<napi_value> js_with_mtls(napi_env env, napi_callback_info info) {
  return builder_member<3>(
      env, info,
      [](napi_env e, const std::array<napi_value, 3>& args) -> Result<MtlsArgs> {
        VORNEK_TRY_VALUE(cert, napi::from_napi<std::string>(e, args[0]));
        VORNEK_TRY_VALUE(key, napi::from_napi<std::string>(e, args[1]));
        VORNEK_TRY_VALUE(ca, napi::from_napi<std::string>(e, args[2]));
        return MtlsArgs{std::move(*cert), std::move(*key), std::move(*ca)};
      },
      [](std::optional<cp::WorkerConfig>& config, MtlsArgs paths) -> Applied {
        cp::WorkerConfig taken = std::move(*config);
        config.reset();
        auto loaded = cp::with_mtls(std::move(taken), paths.cert, paths.key, paths.ca);
        if (!loaded) return std::unexpected(control_plane_error_to_napi(std::move(loaded.error())));
        config.emplace(std::move(*loaded));
        return true;
      });
}

// ---- AssignmentContext -------------------------------------------------------------------------

Result<napi_value> js_context_run_id(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsAssignmentContext>(env, call->this_value));
  return napi::to_napi(env, std::string_view((*self)->run_id));
}

using SessionHandle = std::shared_ptr<const cp::AssignmentContext>;

Awaitable<Result<napi::Undefined>> emit_event_body(SessionHandle session, std::string kind,
                                                   JsonValue payload) {
  auto emitting = cp::WorkerSession::emit_event(*session, std::move(kind), std::move(payload));
  auto emitted = co_await std::move(emitting);
  if (!emitted) co_return std::unexpected(control_plane_error_to_napi(std::move(emitted.error())));
  co_return napi::Undefined{};
}

Result<napi_value> js_context_emit_event(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsAssignmentContext, 2>(env, info)));
  VORNEK_TRY_VALUE(kind, napi::from_napi<std::string>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(payload, napi::from_napi<JsonValue>(env, member->call.args[1]));
  return napi::execute_future<napi::Undefined>(
      env, emit_event_body(member->self->session, std::move(*kind), std::move(*payload)),
      std::move(member->keep));
}

Awaitable<Result<JsonValue>> request_input_body(SessionHandle session, std::string prompt,
                                                JsonValue metadata,
                                                std::optional<std::uint64_t> timeout_ms) {
  auto asking = cp::WorkerSession::request_input(*session, std::move(prompt), std::move(metadata),
                                                 timeout_ms);
  auto answered = co_await std::move(asking);
  if (!answered)
    co_return std::unexpected(control_plane_error_to_napi(std::move(answered.error())));
  JsonValue answer = std::move(*answered);
  co_return answer;
}

Result<napi_value> js_context_request_input(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsAssignmentContext, 3>(env, info)));
  VORNEK_TRY_VALUE(prompt, napi::from_napi<std::string>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(metadata, napi::from_napi<JsonValue>(env, member->call.args[1]));
  VORNEK_TRY_VALUE(limit, napi::from_napi<std::optional<napi::BigInt>>(env, member->call.args[2]));
  // The lowest word of the magnitude, in milliseconds; the sign is ignored.
  std::optional<std::uint64_t> timeout_ms;
  if (*limit) timeout_ms = (*limit)->words.front();
  return napi::execute_future<JsonValue>(
      env,
      request_input_body(member->self->session, std::move(*prompt), std::move(*metadata),
                         timeout_ms),
      std::move(member->keep));
}

// ---- the assignment handler --------------------------------------------------------------------

// One assignment on its way to the JavaScript thread.
struct AssignmentCall {
  std::string run_id;
  std::string workflow_name;
  std::vector<std::uint8_t> input_json;
  std::uint32_t attempt = 0;
  std::optional<std::uint32_t> workflow_version;
  std::optional<std::uint64_t> deadline_ms;
  SessionHandle session;
};

AssignmentCall assignment_call(cp::AssignmentContext context) {
  cp::Assignment& assignment = context.assignment;
  AssignmentCall call;
  call.run_id = assignment.run_id.to_string();
  call.workflow_name = std::move(assignment.workflow_name);
  call.input_json = std::move(assignment.input_json);
  call.attempt = assignment.attempt;
  call.workflow_version = assignment.workflow_version;
  call.deadline_ms = assignment.deadline_ms;
  call.session = std::make_shared<const cp::AssignmentContext>(std::move(context));
  return call;
}

// {runId, workflowName, inputJson, attempt}, defined together, then workflowVersion and
// deadlineMs only when the assignment has them.
Result<napi_value> assignment_object(napi_env env, AssignmentCall& call) {
  VORNEK_TRY_VALUE(run_id, napi::to_napi(env, std::string_view(call.run_id)));
  VORNEK_TRY_VALUE(name, napi::to_napi(env, std::string_view(call.workflow_name)));
  VORNEK_TRY_VALUE(input, napi::to_napi(env, napi::Buffer(std::move(call.input_json))));
  VORNEK_TRY_VALUE(attempt, napi::to_napi(env, call.attempt));
  const napi_property_descriptor properties[] = {
      napi::data_property("runId", *run_id), napi::data_property("workflowName", *name),
      napi::data_property("inputJson", *input), napi::data_property("attempt", *attempt)};
  VORNEK_TRY_VALUE(made, napi::plain_object(env, properties));
  napi::Object object(env, *made);
  Result<void> set = {};
  if (call.workflow_version) set = object.set("workflowVersion", *call.workflow_version);
  if (set && call.deadline_ms)
    set = object.set("deadlineMs", napi::BigInt::from_u64(*call.deadline_ms));
  if (!set) return std::unexpected(std::move(set.error()));
  return object.value();
}

// Calls the handler with the assignment and a new context, `this` undefined (JavaScript thread).
Result<napi::PromiseRaw> call_handler(napi_env env, napi_value handler, AssignmentCall& call) {
  VORNEK_TRY_VALUE(assignment, assignment_object(env, call));
  VORNEK_TRY_VALUE(context, napi::instance_from_native(
                                env, JsAssignmentContext{call.run_id, std::move(call.session)}));
  VORNEK_TRY_VALUE(undefined, napi::get_undefined(env));
  const std::array<napi_value, 2> args{*assignment, *context};
  return napi::call_for_promise(env, handler, *undefined, args);
}

using HandlerCallee = napi::PromiseCallee<AssignmentCall, JsonValue>;

std::unexpected<std::string> handler_failed(napi::PromiseCallFailure failure) {
  if (failure.stage == napi::PromiseCallStage::Dispatch)
    return std::unexpected("assignment handler dispatch failed: " + failure.error.display_text());
  // Both callbacks were collected without running: the promise can never settle.
  if (failure.stage == napi::PromiseCallStage::Unsettled)
    failure.error = Error(napi::Status::GenericFailure, "the promise was dropped unsettled");
  return std::unexpected("assignment handler rejected: " + failure.error.display_text());
}

// The session's handler: each assignment is one call of the JavaScript handler, whose promise
// value is the run's output. The callee never keeps Node running; the pending `run` does.
class JsAssignmentHandler final : public cp::AssignmentHandler {
 public:
  explicit JsAssignmentHandler(HandlerCallee callee) : callee_(std::move(callee)) {}

  Awaitable<std::expected<JsonValue, std::string>> handle(cp::AssignmentContext context) override {
    return outcome(callee_.call(assignment_call(std::move(context))));
  }

 private:
  static Awaitable<std::expected<JsonValue, std::string>> outcome(
      Awaitable<std::expected<JsonValue, napi::PromiseCallFailure>> calling) {
    auto called = co_await std::move(calling);
    if (!called) co_return handler_failed(std::move(called.error()));
    JsonValue output = std::move(*called);
    co_return output;
  }

  HandlerCallee callee_;
};

// ---- ControlPlaneWorker ------------------------------------------------------------------------

Result<napi_value> js_worker_connect(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(builder, napi::unwrap<JsControlPlaneWorkerConfig>(env, call->args[0]));
  if (!(*builder)->config) return std::unexpected(consumed_error());
  // Consumed from here on, whether or not the endpoint reads.
  cp::WorkerConfig config = std::move(*(*builder)->config);
  (*builder)->config.reset();
  auto worker = cp::WorkerSession::create(std::move(config));
  if (!worker) return std::unexpected(control_plane_error_to_napi(std::move(worker.error())));
  runtime::CancellationToken shutdown = (*worker)->shutdown_token();
  return napi::factory_instance(*call,
                                JsControlPlaneWorker{std::move(*worker), std::move(shutdown)});
}

Awaitable<Result<napi::Undefined>> run_body(std::unique_ptr<cp::WorkerSession> worker,
                                            std::shared_ptr<JsAssignmentHandler> handler) {
  if (!worker) {
    co_return std::unexpected(
        Error(napi::Status::GenericFailure, "ControlPlaneWorker.run has already been called"));
  }
  // Shut down before it ran: no session is opened.
  if (worker->shutdown_token().is_cancelled()) co_return napi::Undefined{};
  auto running = worker->run_reconnecting(std::move(handler));
  auto ended = co_await std::move(running);
  if (!ended) co_return std::unexpected(control_plane_error_to_napi(std::move(ended.error())));
  co_return napi::Undefined{};
}

// Shuts a worker down when its environment goes away: its sessions then end with it instead of
// holding streams that nobody serves. The hook stays registered after the run has ended, when
// the cancellation does nothing more.
void shutdown_at_teardown(void* data) {
  std::unique_ptr<runtime::CancellationToken> shutdown(
      static_cast<runtime::CancellationToken*>(data));
  shutdown->cancel();
}

Result<napi_value> js_worker_run(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsControlPlaneWorker, 1>(env, info)));
  VORNEK_TRY_VALUE(callee, HandlerCallee::create(env, member->call.args[0], call_handler,
                                                 napi::resolved_as_json));
  auto handler = std::make_shared<JsAssignmentHandler>(std::move(*callee));
  // Taken here, in call order: of two runs the first gets the worker, the second rejects.
  std::unique_ptr<cp::WorkerSession> worker = std::move(member->self->worker);
  if (worker) {
    auto shutdown = std::make_unique<runtime::CancellationToken>(member->self->shutdown);
    if (napi::sys::napi_add_env_cleanup_hook(env, shutdown_at_teardown, shutdown.get()) == napi_ok)
      (void)shutdown.release();
  }
  return napi::execute_future<napi::Undefined>(env, run_body(std::move(worker), std::move(handler)),
                                               std::move(member->keep));
}

Result<napi_value> js_worker_shutdown(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsControlPlaneWorker>(env, call->this_value));
  (*self)->shutdown.cancel();
  return napi::get_undefined(env);
}

}  // namespace

}  // namespace vornek::node::controlplane::worker_members

namespace vornek::node::controlplane {

void register_admission_mode_export() {
  napi::register_module_export(std::nullopt, "JsAdmissionModeTag", [](napi_env env) {
    return napi::enumeration_object<worker_members::AdmissionModeTag>(env);
  });
}

void register_control_plane_worker() {
  using napi::js_callback;
  using namespace worker_members;
  napi::declare_class<JsAssignmentContext>();
  napi::declare_class<JsControlPlaneWorker>();
  napi::class_block<JsAssignmentContext>()
      .method("emitEvent", js_callback<js_context_emit_event>)
      .method("requestInput", js_callback<js_context_request_input>)
      .getter("runId", js_callback<js_context_run_id>)
      .commit();
  napi::declare_class<JsControlPlaneWorkerConfig>();
  napi::class_block<JsControlPlaneWorker>()
      .static_method("connect", js_callback<js_worker_connect>)
      .method("run", js_callback<js_worker_run>)
      .method("shutdown", js_callback<js_worker_shutdown>)
      .commit();
  napi::class_block<JsControlPlaneWorkerConfig>()
      .constructor(js_callback<js_config_constructor>)
      .method("withAdmission", js_callback<js_with_admission>)
      .method("withBearerToken", js_callback<js_with_bearer_token>)
      .method("withCapability", js_callback<js_with_capability>)
      .method("withHeartbeatIntervalMs", js_callback<js_with_heartbeat_interval_ms>)
      .method("withMtls", js_callback<js_with_mtls>)
      .method("withTag", js_callback<js_with_tag>)
      .commit();
}

}  // namespace vornek::node::controlplane
