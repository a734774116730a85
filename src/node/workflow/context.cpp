#include "node/workflow/context.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/dynamic_event.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/js_ref.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "node/workflow/area_parts.hpp"
#include "node/workflow/event_json.hpp"
#include "node/workflow/native_passthrough.hpp"
#include "node/workflow/session_ref_serializable.hpp"

namespace vornek::node::workflow {

using events::JsonValue;

namespace {

// The binding's view of a run, kept with the run's record while the run goes on: the run's
// `Context` object, so that every step call of the run gets the same one, and the objects on their
// way between its steps. It holds the object, which holds the record: the record's loop drops the
// view as the run ends, and with it lets go of every object no step took, which the run's kept
// events would otherwise hold as long as the record lives.
class ContextView {
 public:
  explicit ContextView(napi::JsRef object) : object_(std::move(object)) {}
  ContextView(const ContextView&) = delete;
  ContextView& operator=(const ContextView&) = delete;
  ~ContextView() {
    for (const std::weak_ptr<NativeEventRef>& passing : passing_) {
      if (auto held = passing.lock()) held->release();
    }
  }

  const napi::JsRef& object() const { return object_; }
  //! Read and set on the JavaScript thread of the object only.
  napi::JsRef& companion() { return companion_; }

  void note_passing(const std::shared_ptr<NativeEventRef>& passing) {
    std::lock_guard guard(lock_);
    // Objects taken or dropped leave expired entries: cleared whenever the list has doubled.
    if (passing_.size() >= next_prune_) {
      std::erase_if(passing_, [](const auto& entry) { return entry.expired(); });
      next_prune_ = std::max<std::size_t>(kFirstPrune, 2 * passing_.size());
    }
    passing_.push_back(passing);
  }

 private:
  static constexpr std::size_t kFirstPrune = 64;
  napi::JsRef object_;
  napi::JsRef companion_;
  std::mutex lock_;
  std::vector<std::weak_ptr<NativeEventRef>> passing_;
  std::size_t next_prune_ = kFirstPrune;
};

}  // namespace

napi::Result<napi_value> context_instance(napi_env env, const core::Context& context) {
  auto view = std::static_pointer_cast<ContextView>(context.host_view());
  if (view && view->object().env() == env && view->object().usable_here()) {
    napi_value object = nullptr;
    if (napi::sys::napi_get_reference_value(env, view->object().get(), &object) == napi_ok &&
        object != nullptr) {
      return object;
    }
  }
  auto made = napi::instance_from_native(env, JsContext{context});
  if (!made) return made;
  napi_status status = napi_ok;
  napi::JsRef object = napi::JsRef::create(env, *made, napi::RefKind::Value, &status);
  // A view another environment made stays: its objects in flight are its own.
  if (object && !view)
    (void)context.set_host_view(std::make_shared<ContextView>(std::move(object)));
  return made;
}

std::optional<napi_value> run_companion(napi_env env, const core::Context& context,
                                        napi::Result<napi_value> (*make)(napi_env env)) {
  auto view = std::static_pointer_cast<ContextView>(context.host_view());
  if (!view || view->object().env() != env || !view->object().usable_here()) return std::nullopt;
  napi_value value = nullptr;
  if (view->companion()) {
    if (napi::sys::napi_get_reference_value(env, view->companion().get(), &value) != napi_ok ||
        value == nullptr)
      return std::nullopt;
    return value;
  }
  auto made = make(env);
  if (!made) return std::nullopt;
  napi_status status = napi_ok;
  view->companion() = napi::JsRef::create(env, *made, napi::RefKind::Value, &status);
  if (!view->companion()) return std::nullopt;
  return *made;
}

void note_passing_object(const core::Context& context,
                         const std::shared_ptr<NativeEventRef>& object) {
  if (auto view = std::static_pointer_cast<ContextView>(context.host_view())) {
    view->note_passing(object);
  } else {
    object->release();  // the run has ended: nothing will take it
  }
}

namespace {

// A session object: the JSON value a `SessionNamespace.set` stored. Its own type, so that a
// `get` answers only what `set` stored under the name. Setting a name that already holds one
// replaces the JSON inside it: the name keeps its one registry entry, and a set that cannot
// take a new entry (a full registry) never costs the name the value it had.
class SessionJsonValue {
 public:
  explicit SessionJsonValue(JsonValue value) : value_(std::move(value)) {}

  JsonValue get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  //! Swaps in `value`; the old value goes back to the caller, to be dropped outside the lock.
  JsonValue replace(JsonValue value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  JsonValue value_;
};

// ---- Bodies (task runtime). Every parameter is taken by value: they run after the call. ----

// The stored JSON value; bytes as an array of numbers; JSON null, native values and absent keys
// give the default, or null.
runtime::Awaitable<napi::Result<JsonValue>> state_get(core::Context context, std::string key,
                                                      std::optional<JsonValue> fallback) {
  auto lookup = context.get(std::move(key));
  std::optional<core::StateValue> stored = co_await std::move(lookup);
  if (stored) {
    if (stored->kind() == core::StateValue::Kind::Json && !stored->as_json()->is_null())
      co_return *stored->as_json();
    if (stored->kind() == core::StateValue::Kind::Bytes) {
      JsonValue numbers = JsonValue::array();
      for (std::uint8_t byte : *stored->as_bytes()) numbers.push_back(byte);
      co_return numbers;
    }
  }
  co_return fallback ? std::move(*fallback) : JsonValue();
}

runtime::Awaitable<napi::Result<napi::Undefined>> state_set(core::Context context, std::string key,
                                                            JsonValue value) {
  auto store = context.set(std::move(key), std::move(value));
  co_await std::move(store);
  co_return napi::Undefined{};
}

// Stored bytes as a new Buffer; otherwise the default Buffer itself, or null.
runtime::Awaitable<napi::Result<std::optional<napi::Buffer>>> state_get_bytes(
    core::Context context, std::string key, std::optional<napi::Buffer> fallback) {
  auto lookup = context.get_bytes(std::move(key));
  std::optional<std::vector<std::uint8_t>> bytes = co_await std::move(lookup);
  if (bytes) co_return std::optional<napi::Buffer>(napi::Buffer(std::move(*bytes)));
  co_return std::move(fallback);
}

runtime::Awaitable<napi::Result<napi::Undefined>> state_set_bytes(core::Context context,
                                                                  std::string key,
                                                                  std::vector<std::uint8_t> bytes) {
  auto store = context.set_bytes(std::move(key), std::move(bytes));
  co_await std::move(store);
  co_return napi::Undefined{};
}

runtime::Awaitable<napi::Result<std::string>> context_run_id(core::Context context) {
  auto lookup = context.run_id();
  std::expected<common::Uuid, core::AnyError> id = co_await std::move(lookup);
  if (!id)
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, id.error().message()));
  co_return id->to_string();
}

// The event a step would have returned, sent as a dynamic event of its type with its JSON form
// as data (the object itself does not pass through).
events::EventBox sent_event(JsonValue value) {
  events::EventBox built = event_from_step_json(std::move(value));
  return std::make_unique<events::DynamicEvent>(std::string(built->event_type()), built->to_json());
}

runtime::Awaitable<napi::Result<napi::Undefined>> context_send_event(core::Context context,
                                                                     JsonValue value) {
  auto send = context.send_event(sent_event(std::move(value)));
  co_await std::move(send);
  co_return napi::Undefined{};
}

runtime::Awaitable<napi::Result<napi::Undefined>> context_write_event_to_stream(
    core::Context context, JsonValue value) {
  auto publish = context.write_event_to_stream(sent_event(std::move(value)));
  co_await std::move(publish);
  co_return napi::Undefined{};
}

// A name that holds a session value gets the new JSON in place; any other name is bound to a
// new entry (which replaces an object of another kind bound there).
runtime::Awaitable<napi::Result<napi::Undefined>> session_set(core::Context context,
                                                              std::string name, JsonValue value) {
  {
    auto lookup = context.get_object<SessionJsonValue>(name);
    std::shared_ptr<SessionJsonValue> stored = co_await std::move(lookup);
    if (stored) {
      JsonValue replaced = stored->replace(std::move(value));
      co_return napi::Undefined{};
    }
  }
  auto object = std::make_shared<SessionJsonValue>(std::move(value));
  auto bind = context.set_object(std::move(name), core::LiveObject(std::move(object)));
  std::expected<void, core::AnyError> bound = co_await std::move(bind);
  if (!bound) {
    std::string text = bound.error().message();
    if (const core::AnyError* cause = bound.error().source()) text += ": " + cause->debug_text();
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, std::move(text)));
  }
  co_return napi::Undefined{};
}

// A stored null answers null even with a default: the name holds a value.
runtime::Awaitable<napi::Result<JsonValue>> session_get(core::Context context, std::string name,
                                                        std::optional<JsonValue> fallback) {
  auto lookup = context.get_object<SessionJsonValue>(std::move(name));
  std::shared_ptr<SessionJsonValue> stored = co_await std::move(lookup);
  if (stored) co_return stored->get();
  co_return fallback ? std::move(*fallback) : JsonValue();
}

runtime::Awaitable<napi::Result<bool>> session_has(core::Context context, std::string name) {
  auto lookup = context.has_object(std::move(name));
  bool bound = co_await std::move(lookup);
  co_return bound;
}

runtime::Awaitable<napi::Result<napi::Undefined>> session_remove(core::Context context,
                                                                 std::string name) {
  auto removal = context.remove_object(std::move(name));
  co_await std::move(removal);
  co_return napi::Undefined{};
}

// ---- Members (JavaScript thread) ----

// Bytes copied out of a Buffer argument at the call, on the JavaScript thread: the Buffer is a
// view of JavaScript memory that may change or be detached once the call has returned.
napi::Result<std::vector<std::uint8_t>> copy_buffer(napi_env env, napi_value value) {
  auto buffer = napi::from_napi<napi::Buffer>(env, value);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  auto bytes = buffer->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

template <class Native>
napi::Result<napi_value> js_get(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<Native, 2>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  auto fallback = napi::from_napi<std::optional<JsonValue>>(env, m->call.args[1]);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  return napi::execute_future<JsonValue>(
      env, state_get(m->self->context, std::move(*key), std::move(*fallback)), std::move(m->keep));
}

template <class Native>
napi::Result<napi_value> js_set(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<Native, 2>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  auto value = napi::from_napi<JsonValue>(env, m->call.args[1]);
  if (!value) return std::unexpected(std::move(value.error()));
  return napi::execute_future<napi::Undefined>(
      env, state_set(m->self->context, std::move(*key), std::move(*value)), std::move(m->keep));
}

template <class Native>
napi::Result<napi_value> js_get_bytes(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<Native, 2>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  auto fallback = napi::from_napi<std::optional<napi::Buffer>>(env, m->call.args[1]);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  return napi::execute_future<std::optional<napi::Buffer>>(
      env, state_get_bytes(m->self->context, std::move(*key), std::move(*fallback)),
      std::move(m->keep));
}

template <class Native>
napi::Result<napi_value> js_set_bytes(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<Native, 2>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  auto bytes = copy_buffer(env, m->call.args[1]);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return napi::execute_future<napi::Undefined>(
      env, state_set_bytes(m->self->context, std::move(*key), std::move(*bytes)),
      std::move(m->keep));
}

napi::Result<napi_value> js_run_id(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsContext, 0>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  return napi::execute_future<std::string>(env, context_run_id(m->self->context),
                                           std::move(m->keep));
}

napi::Result<napi_value> js_send_event(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsContext, 1>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto value = napi::from_napi<JsonValue>(env, m->call.args[0]);
  if (!value) return std::unexpected(std::move(value.error()));
  return napi::execute_future<napi::Undefined>(
      env, context_send_event(m->self->context, std::move(*value)), std::move(m->keep));
}

napi::Result<napi_value> js_write_event_to_stream(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsContext, 1>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto value = napi::from_napi<JsonValue>(env, m->call.args[0]);
  if (!value) return std::unexpected(std::move(value.error()));
  return napi::execute_future<napi::Undefined>(
      env, context_write_event_to_stream(m->self->context, std::move(*value)), std::move(m->keep));
}

napi::Result<napi_value> js_get_session_ref_serializable(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsContext, 1>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  return napi::execute_future<std::optional<SerializedSessionRef>>(
      env, get_session_ref_serializable(m->self->context, std::move(*key)), std::move(m->keep));
}

napi::Result<napi_value> js_insert_session_ref_serializable(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsContext, 2>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto tag = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto bytes = copy_buffer(env, m->call.args[1]);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return napi::execute_future<std::string>(
      env, insert_session_ref_serializable(m->self->context, std::move(*tag), std::move(*bytes)),
      std::move(m->keep));
}

// `state` and `session`: a new namespace object over the same run on every read.
template <class Namespace>
napi::Result<napi_value> js_namespace(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<0>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto native = napi::unwrap_this<JsContext>(env, call->this_value);
  if (!native) return std::unexpected(std::move(native.error()));
  return napi::instance_from_native(env, Namespace{(*native)->context});
}

napi::Result<napi_value> js_session_get(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsSessionNamespace, 2>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto name = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto fallback = napi::from_napi<std::optional<JsonValue>>(env, m->call.args[1]);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  return napi::execute_future<JsonValue>(
      env, session_get(m->self->context, std::move(*name), std::move(*fallback)),
      std::move(m->keep));
}

napi::Result<napi_value> js_session_has(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsSessionNamespace, 1>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto name = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  return napi::execute_future<bool>(env, session_has(m->self->context, std::move(*name)),
                                    std::move(m->keep));
}

napi::Result<napi_value> js_session_remove(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsSessionNamespace, 1>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto name = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  return napi::execute_future<napi::Undefined>(
      env, session_remove(m->self->context, std::move(*name)), std::move(m->keep));
}

napi::Result<napi_value> js_session_set(napi_env env, napi_callback_info info) {
  auto m = napi::begin_async_member<JsSessionNamespace, 2>(env, info);
  if (!m) return std::unexpected(std::move(m.error()));
  auto name = napi::from_napi<std::string>(env, m->call.args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto value = napi::from_napi<JsonValue>(env, m->call.args[1]);
  if (!value) return std::unexpected(std::move(value.error()));
  return napi::execute_future<napi::Undefined>(
      env, session_set(m->self->context, std::move(*name), std::move(*value)), std::move(m->keep));
}

}  // namespace

void register_context_classes() {
  using napi::js_callback;
  constexpr auto context_id = napi::class_id_of<JsContext>();
  constexpr auto state_id = napi::class_id_of<JsStateNamespace>();
  constexpr auto session_id = napi::class_id_of<JsSessionNamespace>();

  napi::declare_class(context_id, JsContext::kJsName);
  napi::declare_class(state_id, JsStateNamespace::kJsName);
  napi::ClassBlock(context_id, JsContext::kJsName)
      .method("get", js_callback<js_get<JsContext>>)
      .method("getBytes", js_callback<js_get_bytes<JsContext>>)
      .method("getSessionRefSerializable", js_callback<js_get_session_ref_serializable>)
      .method("insertSessionRefSerializable", js_callback<js_insert_session_ref_serializable>)
      .method("runId", js_callback<js_run_id>)
      .method("sendEvent", js_callback<js_send_event>)
      .getter("session", js_callback<js_namespace<JsSessionNamespace>>)
      .method("set", js_callback<js_set<JsContext>>)
      .method("setBytes", js_callback<js_set_bytes<JsContext>>)
      .getter("state", js_callback<js_namespace<JsStateNamespace>>)
      .method("writeEventToStream", js_callback<js_write_event_to_stream>)
      .commit();
  napi::declare_class(session_id, JsSessionNamespace::kJsName);
  napi::ClassBlock(state_id, JsStateNamespace::kJsName)
      .method("get", js_callback<js_get<JsStateNamespace>>)
      .method("getBytes", js_callback<js_get_bytes<JsStateNamespace>>)
      .method("set", js_callback<js_set<JsStateNamespace>>)
      .method("setBytes", js_callback<js_set_bytes<JsStateNamespace>>)
      .commit();
  napi::ClassBlock(session_id, JsSessionNamespace::kJsName)
      .method("get", js_callback<js_session_get>)
      .method("has", js_callback<js_session_has>)
      .method("remove", js_callback<js_session_remove>)
      .method("set", js_callback<js_session_set>)
      .commit();
}

}  // namespace vornek::node::workflow
