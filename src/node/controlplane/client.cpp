/*
 * Exposes the control-plane client to JavaScript as promise-returning methods and two event
 * subscriptions. A callback first turns its arguments into C++ values, then hands them with a
 * shared client pointer to a coroutine body that makes the call and converts its outcome. Replies
 * travel in small wrapper structs, whose conversions near the end of the file build the JavaScript
 * objects. Subscriptions instead return an async iterator over a source that opens its stream on
 * the first step. Failures take one of two routes, workflow errors or tagged control-plane errors,
 * and callers see the difference, so a new method has to choose one.
 */
#include "node/controlplane/client.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret_string.hpp"
#include "common/try.hpp"
#include "common/uuid.hpp"
#include "controlplane/client.hpp"
#include "napi/async_factory.hpp"
#include "napi/async_iterator.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/string_enum.hpp"
#include "node/controlplane/control_plane_error.hpp"
#include "node/errors/workflow_error.hpp"
#include "peer/tls.hpp"
#include "runtime/blocking.hpp"

namespace vornek::node::controlplane {
namespace {
// A run as JavaScript sees it: runId, status and startedAtMs, then only what the reply holds.
struct RunInfoValue {
  vornek::controlplane::RunInfo info;
};
// The workers of a listing, in the control plane's order.
struct WorkerList {
  std::vector<vornek::controlplane::WorkerInfo> workers;
};
// One event of a subscription: runId, eventType, data, timestampMs.
struct RunEventValue {
  vornek::controlplane::RunEvent event;
};
}  // namespace
}  // namespace vornek::node::controlplane

namespace vornek::napi {

// The conversions are declared ahead of the callbacks because an explicit specialization must be
// declared before the first use that would instantiate the primary template. The definitions can
// then wait until after the callbacks, next to the helpers they need.
template <>
struct ToNapiValue<node::controlplane::RunInfoValue> {
  static Result<napi_value> to_napi_value(napi_env env, node::controlplane::RunInfoValue value);
};
template <>
struct ToNapiValue<node::controlplane::WorkerList> {
  static Result<napi_value> to_napi_value(napi_env env, node::controlplane::WorkerList value);
};
template <>
struct ToNapiValue<node::controlplane::RunEventValue> {
  static Result<napi_value> to_napi_value(napi_env env, node::controlplane::RunEventValue value);
};

}  // namespace vornek::napi

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The members live in a namespace of their own: in a unity batch with model_client.cpp the two
// files' internal names (`Client`, `js_connect`, ...) would otherwise meet.
namespace vornek::node::controlplane::client_members {

namespace {

namespace cp = vornek::controlplane;
using napi::Error;
using napi::JsonValue;
using napi::Result;
using runtime::Awaitable;
using Client = std::shared_ptr<cp::ControlPlaneClient>;

// The statuses in the order of their wire index.
constexpr std::array<std::string_view, 5> kRunStatuses = {"Pending", "Running", "Completed",
                                                          "Failed", "Cancelled"};

// Any of the four textual forms. A run id that does not parse never reaches the server.
Result<common::Uuid> parse_run_id(const std::string& text) {
  auto id = common::Uuid::parse(text);
  if (!id) {
    return std::unexpected(Error(napi::Status::GenericFailure,
                                 "invalid run id `" + text + "`: " + id.error().message()));
  }
  return *id;
}

// ---- connect ---------------------------------------------------------------------------------

struct MtlsPaths {
  // All three are required once an `mtls` object is given; there is no certificate without a key,
  // or the reverse.
  std::string cert;
  std::string key;
  std::string ca;
};

// Both members stay empty when the caller gives no options. An empty `mtls` means no TLS settings
// are loaded here, and connect() receives nullopt for them.
struct ConnectOptions {
  std::optional<MtlsPaths> mtls;
  std::optional<common::SecretString> bearer_token;
};

// Fields are read in the order cert, key, ca, so with several missing the error concerns the first
// of them.
Result<MtlsPaths> read_mtls(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsMtlsOptions");
  VORNEK_TRY_VALUE(cert, read.required<std::string>("cert"));
  VORNEK_TRY_VALUE(key, read.required<std::string>("key"));
  VORNEK_TRY_VALUE(ca, read.required<std::string>("ca"));
  return MtlsPaths{std::move(*cert), std::move(*key), std::move(*ca)};
}

Result<ConnectOptions> read_connect_options(napi_env env, napi_value value) {
  // Undefined and null both count as no options and give the defaults; another value goes on to
  // the field reader.
  VORNEK_TRY_VALUE(missing, napi::is_nullish(env, value));
  if (*missing) return ConnectOptions{};
  napi::FieldReader read(env, value, "JsClientConnectOptions");
  // The nested object is read by read_mtls only when present, so a bad field inside it fails the
  // whole connect call.
  VORNEK_TRY_VALUE(mtls, read.optional_with<MtlsPaths>("mtls", read_mtls));
  VORNEK_TRY_VALUE(token, read.optional<std::string>("bearerToken"));
  ConnectOptions options{std::move(*mtls), std::nullopt};
  // Stored verbatim, an empty token included: it then stands in place of VORNEK_PEER_TOKEN.
  if (*token) options.bearer_token.emplace(std::move(**token));
  return options;
}

using NewClient = napi::FactoryProduct<JsControlPlaneClient>;

// The parameters are taken by value because the coroutine outlives the callback that started it:
// references into js_connect's locals would dangle at the first suspension. `receiver` is the kept
// `this` of the static call, passed on untouched to the factory product.
Awaitable<Result<NewClient>> connect_body(std::string endpoint, ConnectOptions options,
                                          napi::JsRef receiver) {
  std::optional<peer::ClientTlsSettings> tls;
  if (options.mtls) {
    // Loading goes through run_blocking so that the coroutine suspends meanwhile instead of
    // holding up the thread it runs on. The paths move into the closure, since `options.mtls` is
    // not needed again.
    auto reading = runtime::run_blocking([paths = std::move(*options.mtls)] {
      return peer::load_client_tls(paths.cert, paths.key, paths.ca);
    });
    auto loaded = co_await std::move(reading);
    if (!loaded) {
      // Wrapped as a control-plane TLS error first, so that a bad certificate and a failed
      // connection reach JavaScript through the same conversion.
      co_return std::unexpected(
          control_plane_error_to_napi(cp::ControlPlaneError::tls(loaded.error().message())));
    }
    tls = std::move(*loaded);
  }
  auto connecting = cp::ControlPlaneClient::connect(std::move(endpoint), std::move(tls),
                                                    std::move(options.bearer_token));
  auto connected = co_await std::move(connecting);
  if (!connected)
    co_return std::unexpected(control_plane_error_to_napi(std::move(connected.error())));
  // The product carries the native object, the receiver of the call and the method's name; the
  // JavaScript instance is not built in this coroutine.
  co_return NewClient{JsControlPlaneClient{Client(std::move(*connected))}, std::move(receiver),
                      "connect"};
}

// Everything is read from the napi values before the coroutine is created, because those handles
// are valid only while the callback runs. An argument that does not convert therefore ends the
// call before any file is read or connection tried.
Result<napi_value> js_connect(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<2>(env, info));
  VORNEK_TRY_VALUE(endpoint, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(options, read_connect_options(env, call->args[1]));
  return napi::execute_future<NewClient>(
      env, connect_body(std::move(*endpoint), std::move(*options), std::move(call->kept_this)));
}

// ---- workflow calls --------------------------------------------------------------------------

Result<cp::SubmitWorkflowArgs> read_submit_options(napi_env env, napi_value value) {
  // The required fields come first, so a missing workflowName is reported before any fault in the
  // optional ones.
  napi::FieldReader read(env, value, "JsSubmitWorkflowOptions");
  VORNEK_TRY_VALUE(name, read.required<std::string>("workflowName"));
  VORNEK_TRY_VALUE(input, read.required<JsonValue>("input"));
  VORNEK_TRY_VALUE(version, read.optional<std::uint32_t>("workflowVersion"));
  VORNEK_TRY_VALUE(tags, read.optional<std::vector<std::string>>("requiredTags"));
  VORNEK_TRY_VALUE(key, read.optional<std::string>("idempotencyKey"));
  // Taken as a bigint and reduced to 64 bits further down: 1500n gives 1500, -5n gives 5, and 2^64
  // + 7 gives 7.
  VORNEK_TRY_VALUE(deadline, read.optional<napi::BigInt>("deadlineMs"));
  VORNEK_TRY_VALUE(wait, read.optional<bool>("waitForWorker"));
  cp::SubmitWorkflowArgs args;
  args.workflow_name = std::move(*name);
  args.input = std::move(*input);
  // Passed on as an optional, so an absent version stays distinguishable from version 0.
  args.workflow_version = *version;
  // Absent tags leave the member as SubmitWorkflowArgs initialised it; a given list replaces it,
  // even when empty.
  if (*tags) args.required_tags = std::move(**tags);
  args.idempotency_key = std::move(*key);
  // The lowest word of the magnitude: the sign and any higher words are dropped.
  if (*deadline) args.deadline_ms = (*deadline)->words.front();
  args.wait_for_worker = wait->value_or(false);
  return args;
}

// Shared tail of submit, describe and cancel: it awaits the call it is handed and converts both
// outcomes, so the three fail with the same kind of error. An Asio awaitable does not run until
// awaited, so creating the call and passing it here sends nothing yet.
Awaitable<Result<RunInfoValue>> run_info_of(
    Awaitable<std::expected<cp::RunInfo, core::WorkflowError>> call) {
  auto info = co_await std::move(call);
  if (!info) co_return std::unexpected(errors::workflow_error_to_napi(info.error()));
  co_return RunInfoValue{std::move(*info)};
}

// `client` is a shared pointer held in this coroutine's frame, which keeps the client alive until
// the awaited call has finished, whatever happens to the JavaScript object meanwhile.
Awaitable<Result<RunInfoValue>> submit_body(Client client, cp::SubmitWorkflowArgs args) {
  auto calling = run_info_of(client->submit_workflow(std::move(args)));
  co_return co_await std::move(calling);
}

// The client pointer is copied out of the wrapped object here, so the body never touches that
// object; `keep` goes to the future rather than to the body.
Result<napi_value> js_submit_workflow(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsControlPlaneClient, 1>(env, info)));
  VORNEK_TRY_VALUE(args, read_submit_options(env, member->call.args[0]));
  return napi::execute_future<RunInfoValue>(
      env, submit_body(member->self->client, std::move(*args)), std::move(member->keep));
}

using RunIdCall = Awaitable<std::expected<cp::RunInfo, core::WorkflowError>> (
    cp::ControlPlaneClient::*)(common::Uuid);

// The run id is parsed here, in the body: one that does not parse rejects, unsent.
template <RunIdCall Call>
Awaitable<Result<RunInfoValue>> run_id_body(Client client, std::string run_id) {
  auto id = parse_run_id(run_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Call is a member-function pointer fixed at compile time, so the method is chosen by the
  // instantiation and not by a runtime argument.
  auto calling = run_info_of(((*client).*Call)(*id));
  co_return co_await std::move(calling);
}

// One callback template serves the methods that take a run id and give a run back. The argument's
// type is checked here, its form only in the body: passing 42 fails at this conversion, while
// "abc" gets as far as parse_run_id and rejects the promise.
template <RunIdCall Call>
Result<napi_value> js_run_id_member(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsControlPlaneClient, 1>(env, info)));
  VORNEK_TRY_VALUE(run_id, napi::from_napi<std::string>(env, member->call.args[0]));
  return napi::execute_future<RunInfoValue>(
      env, run_id_body<Call>(member->self->client, std::move(*run_id)), std::move(member->keep));
}

// Unlike the calls that return a run, a failure here goes through the control-plane conversion. A
// run id that does not parse is reported before the request id or the response is used.
Awaitable<Result<napi::Undefined>> respond_body(Client client, std::string run_id,
                                                std::string request_id, JsonValue response) {
  auto id = parse_run_id(run_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto calling = client->respond_to_input(*id, std::move(request_id), std::move(response));
  auto answered = co_await std::move(calling);
  if (!answered)
    co_return std::unexpected(control_plane_error_to_napi(std::move(answered.error())));
  // The reply carries no data, so the promise resolves with undefined.
  co_return napi::Undefined{};
}

// The response may be any value JsonValue can hold. It is converted to native JSON now, so later
// changes to the JavaScript object do not alter what is sent.
Result<napi_value> js_respond_to_input(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsControlPlaneClient, 3>(env, info)));
  VORNEK_TRY_VALUE(run_id, napi::from_napi<std::string>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(request_id, napi::from_napi<std::string>(env, member->call.args[1]));
  VORNEK_TRY_VALUE(response, napi::from_napi<JsonValue>(env, member->call.args[2]));
  return napi::execute_future<napi::Undefined>(
      env,
      respond_body(member->self->client, std::move(*run_id), std::move(*request_id),
                   std::move(*response)),
      std::move(member->keep));
}

// ---- worker administration -------------------------------------------------------------------

Awaitable<Result<WorkerList>> list_workers_body(Client client) {
  auto calling = client->list_workers();
  auto workers = co_await std::move(calling);
  // Listing fails as a workflow error, whereas draining, the other administration call, fails as a
  // tagged control-plane error.
  if (!workers) co_return std::unexpected(errors::workflow_error_to_napi(workers.error()));
  co_return WorkerList{std::move(*workers)};
}

Result<napi_value> js_list_workers(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsControlPlaneClient, 0>(env, info)));
  return napi::execute_future<WorkerList>(env, list_workers_body(member->self->client),
                                          std::move(member->keep));
}

// The node id is passed on as given, with no parsing like that of run ids, so an unknown or
// malformed one is for the client call to answer.
Awaitable<Result<napi::Undefined>> drain_body(Client client, std::string node_id, bool immediate) {
  auto calling = client->drain_worker(std::move(node_id), immediate);
  auto drained = co_await std::move(calling);
  if (!drained) co_return std::unexpected(control_plane_error_to_napi(std::move(drained.error())));
  co_return napi::Undefined{};
}

// `immediate` is read as a plain bool with no default here, unlike `waitForWorker`, which becomes
// false when absent.
Result<napi_value> js_drain_worker(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsControlPlaneClient, 2>(env, info)));
  VORNEK_TRY_VALUE(node_id, napi::from_napi<std::string>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(immediate, napi::from_napi<bool>(env, member->call.args[1]));
  return napi::execute_future<napi::Undefined>(
      env, drain_body(member->self->client, std::move(*node_id), *immediate),
      std::move(member->keep));
}

// ---- subscriptions ---------------------------------------------------------------------------

// The events of one subscription: the stream is opened by the first step, so that nothing is
// sent before the first next(), then read one event per step. It ends for good at the stream's
// end, at its first failure (an open that fails, a status, an event that does not read) and at
// return(), which a for-await loop left early calls: dropping the stream cancels the call, so the
// control plane stops sending to nobody instead of holding it until the iterator is collected.
class RunEventSource final : public napi::AsyncIteratorSource<RunEventValue> {
 public:
  //! One run's events, or those of every run matching the required tags.
  using Subscription = std::variant<common::Uuid, std::vector<std::string>>;

  // Only stores its arguments. The client pointer is shared, so the subscription can outlast the
  // JavaScript client object it came from.
  RunEventSource(Client client, Subscription subscription)
      : client_(std::move(client)), subscription_(std::move(subscription)) {}

  Awaitable<Result<std::optional<RunEventValue>>> advance() override {
    // Checked before the stream, because an ended source also has no stream and would otherwise
    // try to open a second one with a null client.
    if (done_) co_return std::nullopt;
    if (!stream_) {
      auto opening = open();
      auto opened = co_await std::move(opening);
      // A failed open is final: fail() marks the source done, so the next step reports the end
      // instead of trying again.
      if (!opened) co_return fail(std::move(opened.error()));
      stream_.emplace(std::move(*opened));
    }
    auto reading = stream_->next();
    auto item = co_await std::move(reading);
    if (!item) co_return finish();
    // The argument is evaluated before fail() runs, so the error is already converted when the
    // stream is dropped.
    if (!*item) co_return fail(errors::workflow_error_to_napi(item->error()));
    co_return RunEventValue{std::move(**item)};
  }

  // Events already at hand are taken in the same step: a busy stream then crosses to JavaScript
  // in runs instead of one trip per event.
  std::optional<Result<RunEventValue>> advance_if_ready() override {
    // This method cannot suspend, so it leaves opening the stream to advance(). Nullopt here means
    // that nothing can be taken now, not that the subscription has ended.
    if (done_ || !stream_) return std::nullopt;
    auto item = stream_->next_if_ready();
    if (!item) return std::nullopt;
    if (!*item) {
      // Converted before finish(), so that the error to return depends on nothing the stream held.
      Error error = errors::workflow_error_to_napi(item->error());
      finish();
      return Result<RunEventValue>(std::unexpected(std::move(error)));
    }
    return Result<RunEventValue>(RunEventValue{std::move(**item)});
  }

  // Closing before the first step is fine too: `done_` is set, so a later next() ends without ever
  // subscribing.
  void close() override { finish(); }

 private:
  // One run's subscription fails as the typed calls do, the other with the tag of its error.
  Awaitable<Result<cp::RunEventStream>> open() {
    // The form of the subscription picks the client call. This runs at most once per source:
    // success fills `stream_`, and failure sets `done_`.
    if (const auto* run_id = std::get_if<common::Uuid>(&subscription_)) {
      auto subscribing = client_->subscribe_run_events(*run_id);
      auto stream = co_await std::move(subscribing);
      if (!stream) co_return std::unexpected(errors::workflow_error_to_napi(stream.error()));
      co_return std::move(*stream);
    }
    // The tags are moved out, leaving the stored list unspecified. Opening a second time, for
    // instance to reconnect, would need a copy instead.
    auto subscribing =
        client_->subscribe_all(std::move(std::get<std::vector<std::string>>(subscription_)));
    auto stream = co_await std::move(subscribing);
    if (!stream) co_return std::unexpected(control_plane_error_to_napi(std::move(stream.error())));
    co_return std::move(*stream);
  }

  // Every ending passes through here, and repeating it does no harm. Dropping the client as well
  // means an ended iterator that JavaScript still holds does not keep the connection object alive.
  // The nullopt it returns is the end marker, which lets advance() return the call directly.
  std::optional<RunEventValue> finish() {
    done_ = true;
    stream_.reset();
    client_.reset();
    return std::nullopt;
  }
  // `error` is taken by value, so it survives the resets in finish().
  Result<std::optional<RunEventValue>> fail(Error error) {
    finish();
    return std::unexpected(std::move(error));
  }

  // Null once finished; only open() uses it.
  Client client_;
  Subscription subscription_;
  // Empty both before the first step and after the end, which is why `done_` is needed to tell the
  // two apart.
  std::optional<cp::RunEventStream> stream_;
  bool done_ = false;
};

// With IteratorReturn::Closes, the iterator's return() leads to close(), which cancels the
// subscription early. The source is shared because the iterator keeps it for as long as steps may
// come.
Result<napi_value> run_event_iterator(napi_env env, Client client,
                                      RunEventSource::Subscription subscription) {
  auto source = std::make_shared<RunEventSource>(std::move(client), std::move(subscription));
  return napi::create_js_async_iterator<RunEventValue>(env, std::move(source),
                                                       napi::IteratorReturn::Closes);
}

Result<napi_value> js_subscribe_run_events(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsControlPlaneClient>(env, call->this_value));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[0]));
  // Parsed in the callback, not at the first step: a bad run id fails the subscribe call itself
  // and no iterator is created. The methods returning promises report the same mistake by
  // rejecting.
  VORNEK_TRY_VALUE(run_id, parse_run_id(*text));
  return run_event_iterator(env, (*self)->client, *run_id);
}

Result<napi_value> js_subscribe_all(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsControlPlaneClient>(env, call->this_value));
  // Stays empty when the options, or their requiredTags, are missing; the client then receives an
  // empty list, exactly as if the caller had passed [].
  std::vector<std::string> required_tags;
  VORNEK_TRY_VALUE(missing, napi::is_nullish(env, call->args[0]));
  if (!*missing) {
    napi::FieldReader read(env, call->args[0], "JsSubscribeAllOptions");
    VORNEK_TRY_VALUE(tags, read.optional<std::vector<std::string>>("requiredTags"));
    if (*tags) required_tags = std::move(**tags);
  }
  return run_event_iterator(env, (*self)->client, std::move(required_tags));
}

}  // namespace

}  // namespace vornek::node::controlplane::client_members

namespace vornek::napi {

namespace {

// Milliseconds go out as a BigInt because a JavaScript number is exact only up to 2^53:
// 9007199254740993 would arrive as 9007199254740992.
Result<napi_value> run_time_ms(napi_env env, std::uint64_t value) {
  return to_napi(env, BigInt::from_u64(value));
}

// The array is created at its final length and filled by index, keeping the order of the list. The
// first element that fails abandons the whole array.
Result<napi_value> worker_capabilities_to_js(
    napi_env env, const std::vector<controlplane::WorkerCapability>& list) {
  VORNEK_TRY_VALUE(array, Array::create(env, static_cast<std::uint32_t>(list.size())));
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    VORNEK_TRY_VALUE(kind, to_napi(env, std::string_view(list[i].kind)));
    VORNEK_TRY_VALUE(version, to_napi(env, list[i].version));
    VORNEK_TRY_VALUE(capability,
                     Object::with_properties(
                         env, {data_property("kind", *kind), data_property("version", *version)}));
    if (auto set = array->set_element(i, capability->value()); !set)
      return std::unexpected(std::move(set.error()));
  }
  return array->value();
}

// Tags become plain properties, set in the map's sorted key order; no tags give an empty object,
// not undefined.
Result<napi_value> worker_tags_to_js(napi_env env, const std::map<std::string, std::string>& tags) {
  VORNEK_TRY_VALUE(object, Object::create(env));
  for (const auto& [name, value] : tags) {
    if (auto set = object->set(name, std::string_view(value)); !set)
      return std::unexpected(std::move(set.error()));
  }
  return object->value();
}

// Nested values are built before the object that holds them, so a worker is either returned
// complete or not at all. Its five properties are present in every result.
Result<napi_value> worker_to_js(napi_env env, const controlplane::WorkerInfo& worker) {
  VORNEK_TRY_VALUE(node_id, to_napi(env, std::string_view(worker.node_id)));
  VORNEK_TRY_VALUE(capabilities, worker_capabilities_to_js(env, worker.capabilities));
  VORNEK_TRY_VALUE(tags, worker_tags_to_js(env, worker.tags));
  VORNEK_TRY_VALUE(in_flight, to_napi(env, worker.in_flight));
  VORNEK_TRY_VALUE(connected_at, run_time_ms(env, worker.connected_at_ms));
  VORNEK_TRY_VALUE(
      object,
      Object::with_properties(
          env, {data_property("nodeId", *node_id), data_property("capabilities", *capabilities),
                data_property("tags", *tags), data_property("inFlight", *in_flight),
                data_property("connectedAtMs", *connected_at)}));
  return object->value();
}

}  // namespace

Result<napi_value> ToNapiValue<node::controlplane::RunInfoValue>::to_napi_value(
    napi_env env, node::controlplane::RunInfoValue value) {
  controlplane::RunInfo& info = value.info;
  // These three are read without a presence check, so they are part of every result; a run with
  // none of the optional fields gives an object with exactly these keys.
  VORNEK_TRY_VALUE(run_id, to_napi(env, info.run_id.to_string()));
  VORNEK_TRY_VALUE(status, to_napi(env, controlplane::run_status_name(info.status)));
  VORNEK_TRY_VALUE(started_at, run_time_ms(env, info.started_at_ms));
  VORNEK_TRY_VALUE(object,
                   Object::with_properties(
                       env, {data_property("runId", *run_id), data_property("status", *status),
                             data_property("startedAtMs", *started_at)}));
  // Carries the first failure through the optional fields: it starts as success, and each later
  // step runs only while it still holds. A field the reply lacks is left out rather than set to
  // undefined, so `"output" in run` tells whether there was one. New optional fields must keep the
  // `set &&` guard, or they would overwrite an earlier error.
  Result<void> set = {};
  if (info.completed_at_ms)
    set = object->set("completedAtMs", BigInt::from_u64(*info.completed_at_ms));
  if (set && info.assigned_to) set = object->set("assignedTo", std::move(*info.assigned_to));
  if (set && info.last_event_at_ms)
    set = object->set("lastEventAtMs", BigInt::from_u64(*info.last_event_at_ms));
  if (set && info.output) set = object->set("output", *info.output);
  if (set && info.error) set = object->set("error", std::move(*info.error));
  // One check covers all the optional fields above.
  if (!set) return std::unexpected(std::move(set.error()));
  return object->value();
}

Result<napi_value> ToNapiValue<node::controlplane::WorkerList>::to_napi_value(
    napi_env env, node::controlplane::WorkerList value) {
  const auto& workers = value.workers;
  // An empty listing gives an empty array.
  VORNEK_TRY_VALUE(array, Array::create(env, static_cast<std::uint32_t>(workers.size())));
  for (std::uint32_t i = 0; i < workers.size(); ++i) {
    VORNEK_TRY_VALUE(worker, worker_to_js(env, workers[i]));
    if (auto set = array->set_element(i, *worker); !set)
      return std::unexpected(std::move(set.error()));
  }
  return array->value();
}

Result<napi_value> ToNapiValue<node::controlplane::RunEventValue>::to_napi_value(
    napi_env env, node::controlplane::RunEventValue value) {
  controlplane::RunEvent& event = value.event;
  VORNEK_TRY_VALUE(run_id, to_napi(env, event.run_id.to_string()));
  VORNEK_TRY_VALUE(event_type, to_napi(env, std::string_view(event.event_type)));
  // The payload is native JSON and is converted to the matching JavaScript value, not handed over
  // as text.
  VORNEK_TRY_VALUE(data, to_napi(env, event.data));
  VORNEK_TRY_VALUE(timestamp, run_time_ms(env, event.timestamp_ms));
  VORNEK_TRY_VALUE(
      object, Object::with_properties(
                  env, {data_property("runId", *run_id), data_property("eventType", *event_type),
                        data_property("data", *data), data_property("timestampMs", *timestamp)}));
  return object->value();
}

}  // namespace vornek::napi

namespace vornek::node::controlplane {

// The object is built when the callback is given an environment, not at registration. The lambda
// captures nothing, as the names it reads are constants with static storage.
void register_run_status_export() {
  napi::register_module_export(std::nullopt, "JsRunStatus", [](napi_env env) {
    return napi::enumeration_object(env, client_members::kRunStatuses);
  });
}

void register_control_plane_client() {
  using napi::js_callback;
  using namespace client_members;
  // The class is declared before its block of members is added. Only `connect` is static, since it
  // is what produces an instance; the other methods take their client from the wrapped `this`.
  napi::declare_class<JsControlPlaneClient>();
  // Cancel and describe are two instantiations of the same callback, differing only in the client
  // method named as template argument.
  napi::class_block<JsControlPlaneClient>()
      .method("cancelWorkflow",
              js_callback<js_run_id_member<&cp::ControlPlaneClient::cancel_workflow>>)
      .static_method("connect", js_callback<js_connect>)
      .method("describeWorkflow",
              js_callback<js_run_id_member<&cp::ControlPlaneClient::describe_workflow>>)
      .method("drainWorker", js_callback<js_drain_worker>)
      .method("listWorkers", js_callback<js_list_workers>)
      .method("respondToInput", js_callback<js_respond_to_input>)
      .method("submitWorkflow", js_callback<js_submit_workflow>)
      .method("subscribeAll", js_callback<js_subscribe_all>)
      .method("subscribeRunEvents", js_callback<js_subscribe_run_events>)
      .commit();
}

}  // namespace vornek::node::controlplane
