/*
 * Holds the default settings and hooks that JavaScript attaches to providers, and exposes them as
 * one class for completions, one for the shared base, one for embeddings and nine that differ only
 * in name. Settings live in shared, locked slots: constructors fill them, setters replace their
 * contents, and getters work on copies. Copied defaults keep referring to the same slots, so a
 * later change reaches the holders of earlier copies. JavaScript functions become threadsafe
 * functions before they are stored. `snapshot` collects the plain native values from the slots for
 * use outside JavaScript.
 */
#include "node/providers/defaults.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <utility>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/members.hpp"
#include "node/types/tool_definition_lists.hpp"

namespace vornek::node::providers {

// The payload of one before-request hook call. It owns its data, so it can be queued for the
// JavaScript thread without referring back to the request being sent.
struct BeforeRequestCall {
  std::string operation;
  napi::JsonValue request;
};

// Only the JavaScript hook is filled in; the first member starts out value-initialized. A null
// hook is allowed and means that none is set.
BaseDefaults BaseDefaults::create(JsBeforeRequestHook hook) {
  return BaseDefaults{{}, SharedSlot<JsBeforeRequestHook>(std::move(hook))};
}

// Each setting gets a new slot, so two objects created from the same arguments don't see each
// other's setters. The base is the exception: when one is given, its hook slots stay shared with
// the original. Without one, a fresh base is made, so the base slot is filled either way and
// readers need no check for it.
CompletionDefaults CompletionDefaults::create(std::optional<BaseDefaults> base,
                                              std::optional<std::string> system_prompt,
                                              std::vector<llm::ToolDefinition> tools,
                                              std::optional<events::OwnedJson> response_format,
                                              JsJsonHook before_model) {
  return CompletionDefaults{
      SharedSlot<BaseDefaults>(base ? std::move(*base) : BaseDefaults::create()),
      SharedSlot<std::optional<std::string>>(std::move(system_prompt)),
      SharedSlot<std::vector<llm::ToolDefinition>>(std::move(tools)),
      SharedSlot<std::optional<events::OwnedJson>>(std::move(response_format)),
      SharedSlot<JsJsonHook>(std::move(before_model)),
  };
}

// Copies the slots one after another, each under its own lock. The result is detached, so later
// setters don't change it, but it isn't one atomic picture: a setter that runs between two loads
// shows up only in the slots read after it. The JavaScript hooks `before_model` and
// `before_request` are not carried into the result.
llm::ProviderDefaults CompletionDefaults::snapshot() const {
  llm::ProviderDefaults out;
  // The native hook sits in a slot inside the base, which is itself in a slot. It is loaded while
  // the base is locked, which copies just that hook and not the whole base. Code that needs both
  // locks has to take them in this order, base first.
  out.base.before_request =
      base.locked([](const BaseDefaults& held) { return held.native_before_request.load(); });
  out.system_prompt = system_prompt.load();
  out.tools = tools.load();
  out.response_format = response_format.load();
  return out;
}

namespace {

using napi::Result;

// A before-request hook gets one argument: [operation, request].
Result<std::vector<napi_value>> before_request_arguments(napi_env env, BeforeRequestCall& call) {
  // The two values are packed into one array of length 2, with the operation at index 0 and the
  // request at index 1. The returned vector has a single entry because it lists the arguments of
  // the call, and the hook takes just one.
  VORNEK_TRY_VALUE(pair, napi::Array::create(env, 2));
  VORNEK_TRY_VALUE(operation, napi::to_napi(env, call.operation));
  VORNEK_TRY_VALUE(request, napi::to_napi(env, call.request));
  VORNEK_TRY_VALUE(first, pair->set_element(0, *operation));
  VORNEK_TRY_VALUE(second, pair->set_element(1, *request));
  return std::vector<napi_value>{pair->value()};
}

// A JSON hook receives the converted value directly as its only argument, with no surrounding
// array as in the before-request case.
Result<std::vector<napi_value>> json_hook_arguments(napi_env env, napi::JsonValue& value) {
  VORNEK_TRY_VALUE(argument, napi::to_napi(env, value));
  return std::vector<napi_value>{*argument};
}

}  // namespace

// Turns a JavaScript function into a hook that native code can hold. The shared pointer lets
// copies of the hook refer to one threadsafe function, which goes away with the last of them. A
// failed creation returns the error and no hook.
Result<JsBeforeRequestHook> make_before_request_hook(napi_env env, napi_value function) {
  VORNEK_TRY_VALUE(made, napi::ThreadsafeFunction<BeforeRequestCall>::create(
                             env, function, before_request_arguments, napi::ThreadsafeMode::Weak));
  return std::make_shared<const napi::ThreadsafeFunction<BeforeRequestCall>>(std::move(*made));
}

// The same as the before-request version, but for hooks whose payload is a single JSON value; it
// serves both `beforeModel` and the `before` setters.
Result<JsJsonHook> make_json_hook(napi_env env, napi_value function) {
  VORNEK_TRY_VALUE(made, napi::ThreadsafeFunction<napi::JsonValue>::create(
                             env, function, json_hook_arguments, napi::ThreadsafeMode::Weak));
  return std::make_shared<const napi::ThreadsafeFunction<napi::JsonValue>>(std::move(*made));
}

namespace {

//! The native value of a `BaseProviderDefaults` instance.
struct JsBaseProviderDefaults {
  static constexpr std::string_view kJsName = "BaseProviderDefaults";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::defaults::JsBaseProviderDefaults";
  // Held directly and not in a slot: what is shared with defaults built from this object are the
  // slots inside it, and those are what its setter writes to.
  BaseDefaults base;
};

//! The per-capability classes with a `before` hook; they differ only in their names.
struct HookedDefaultsClass {
  std::string_view js_name;
  std::string_view native_path;
};

// The position of an entry is its identity: the `k...` indices below select entries by number.
// Reordering or inserting entries without changing the indices would register classes under the
// wrong constants. The array size must grow with a new entry as well.
constexpr std::array<HookedDefaultsClass, 9> kHookedDefaultsClasses{{
    {"VideoProviderDefaults", "vornek_node::providers::defaults::JsVideoProviderDefaults"},
    {"ThreeDProviderDefaults", "vornek_node::providers::defaults::JsThreeDProviderDefaults"},
    {"AudioMusicProviderDefaults",
     "vornek_node::providers::defaults::JsAudioMusicProviderDefaults"},
    {"AudioSpeechProviderDefaults",
     "vornek_node::providers::defaults::JsAudioSpeechProviderDefaults"},
    {"ImageUpscaleProviderDefaults",
     "vornek_node::providers::defaults::JsImageUpscaleProviderDefaults"},
    {"VoiceCloningProviderDefaults",
     "vornek_node::providers::defaults::JsVoiceCloningProviderDefaults"},
    {"TranscriptionProviderDefaults",
     "vornek_node::providers::defaults::JsTranscriptionProviderDefaults"},
    {"ImageGenerationProviderDefaults",
     "vornek_node::providers::defaults::JsImageGenerationProviderDefaults"},
    {"BackgroundRemovalProviderDefaults",
     "vornek_node::providers::defaults::JsBackgroundRemovalProviderDefaults"},
}};

// Indices into the table above, used as template arguments. `kVideo` is 0, so
// `JsHookedDefaults<kVideo>` takes its names from the first entry, "VideoProviderDefaults".
constexpr std::size_t kVideo = 0;
constexpr std::size_t kThreeD = 1;
constexpr std::size_t kAudioMusic = 2;
constexpr std::size_t kAudioSpeech = 3;
constexpr std::size_t kImageUpscale = 4;
constexpr std::size_t kVoiceCloning = 5;
constexpr std::size_t kTranscription = 6;
constexpr std::size_t kImageGeneration = 7;
constexpr std::size_t kBackgroundRemoval = 8;

// Each index yields a separate C++ type, and so a class id of its own, although the fields are
// identical. This is what lets unwrapping tell a `VideoProviderDefaults` from an
// `AudioMusicProviderDefaults`.
template <std::size_t H>
struct JsHookedDefaults {
  static constexpr std::string_view kJsName = kHookedDefaultsClasses[H].js_name;
  static constexpr std::string_view kNativePath = kHookedDefaultsClasses[H].native_path;
  // Filled by the constructor; the class has no JavaScript member that replaces the base later.
  // Changes reach it through the hook slots it shares with the base object it was built from.
  SharedSlot<BaseDefaults> base;
  SharedSlot<JsJsonHook> before;
};

// Carries a base and no hook of its own, which is why it isn't one of the table's classes.
struct JsEmbeddingProviderDefaults {
  static constexpr std::string_view kJsName = "EmbeddingProviderDefaults";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::defaults::JsEmbeddingProviderDefaults";
  SharedSlot<BaseDefaults> base;
};

// Arguments and setter values: undefined and null both mean absent.

Result<std::optional<BaseDefaults>> read_optional_base(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, value));
  if (*absent) return std::optional<BaseDefaults>();
  VORNEK_TRY_VALUE(base, napi::unwrap<JsBaseProviderDefaults>(env, value));
  return std::optional<BaseDefaults>((*base)->base);
}

// Absent becomes an empty list, so assigning null to `tools` clears them and the getter then
// answers an empty array, not null.
Result<std::vector<llm::ToolDefinition>> read_optional_tools(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, value));
  if (*absent) return std::vector<llm::ToolDefinition>();
  return types::read_tool_definition_list(env, value);
}

// Null is caught before the JSON conversion, so a top-level JSON null is never stored: it means
// that there is no value. A null nested in an object isn't affected by this check.
Result<std::optional<events::OwnedJson>> read_optional_json(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, value));
  if (*absent) return std::optional<events::OwnedJson>();
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, value));
  return std::optional<events::OwnedJson>(std::move(*json));
}

// An absent value gives a null hook, which is a success. Storing it is how a hook gets removed,
// and the `has...` getters test for exactly this null.
Result<JsJsonHook> read_optional_json_hook(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, value));
  if (*absent) return JsJsonHook();
  return make_json_hook(env, value);
}

// The counterpart for before-request hooks, with the same meaning of a null result: no hook, and
// no error.
Result<JsBeforeRequestHook> read_optional_before_request_hook(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, value));
  if (*absent) return JsBeforeRequestHook();
  return make_before_request_hook(env, value);
}

// A new base slot refers to the given base's hook slots, so a hook set on that base later is
// seen here too; without one the slots are new and shared with nothing.
SharedSlot<BaseDefaults> base_slot(std::optional<BaseDefaults> base) {
  return SharedSlot<BaseDefaults>(base ? std::move(*base) : BaseDefaults::create());
}

// The constructors. Arguments convert in order and the first failure is thrown; the threadsafe
// function of a hook is made last, so that a bad earlier argument never makes one.

Result<napi_value> provider_defaults_constructor(napi_env env, napi_callback_info info) {
  // An instance made from native code, as `to_napi_value` does, gets its native value from that
  // code, so the constructor must neither read arguments nor wrap anything.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsProviderDefaults, 5>(env, info)));
  // The five arguments are, in order, base, system prompt, tools, response format and before-model
  // hook. For `(null, "Hi", null, null, null)`, the result has a fresh base, the prompt "Hi", no
  // tools, no format and no hook.
  VORNEK_TRY_VALUE(base, read_optional_base(env, call->args[0]));
  VORNEK_TRY_VALUE(system_prompt, napi::from_napi<std::optional<std::string>>(env, call->args[1]));
  VORNEK_TRY_VALUE(tools, read_optional_tools(env, call->args[2]));
  VORNEK_TRY_VALUE(response_format, read_optional_json(env, call->args[3]));
  VORNEK_TRY_VALUE(before_model, read_optional_json_hook(env, call->args[4]));
  auto defaults =
      CompletionDefaults::create(std::move(*base), std::move(*system_prompt), std::move(*tools),
                                 std::move(*response_format), std::move(*before_model));
  // Wrapping is the last step, so `this` receives a native value only once each argument has
  // converted.
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsProviderDefaults{std::move(defaults)}));
  return nullptr;
}

Result<napi_value> base_defaults_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsBaseProviderDefaults, 1>(env, info)));
  // The base class takes its hook as the sole argument; leaving it null still creates the slot, so
  // `beforeRequest` can be set later and be seen by defaults already built on this base.
  VORNEK_TRY_VALUE(hook, read_optional_before_request_hook(env, call->args[0]));
  VORNEK_TRY_VALUE(wrapped,
                   napi::wrap_constructed(env, call->this_value,
                                          JsBaseProviderDefaults{BaseDefaults::create(*hook)}));
  return nullptr;
}

// One body for the nine table classes. The arguments are the base and then the hook, so a bad base
// is reported before a threadsafe function is created for the hook.
template <std::size_t H>
Result<napi_value> hooked_defaults_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  using T = JsHookedDefaults<H>;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<T, 2>(env, info)));
  VORNEK_TRY_VALUE(base, read_optional_base(env, call->args[0]));
  VORNEK_TRY_VALUE(hook, read_optional_json_hook(env, call->args[1]));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   T{base_slot(std::move(*base)),
                                                     SharedSlot<JsJsonHook>(std::move(*hook))}));
  return nullptr;
}

// Takes only a base. Without one the object still gets a fresh base slot, so its readers never
// meet an empty one.
Result<napi_value> embedding_defaults_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsEmbeddingProviderDefaults, 1>(env, info)));
  VORNEK_TRY_VALUE(base, read_optional_base(env, call->args[0]));
  VORNEK_TRY_VALUE(
      wrapped, napi::wrap_constructed(env, call->this_value,
                                      JsEmbeddingProviderDefaults{base_slot(std::move(*base))}));
  return nullptr;
}

// Setters: `this`, then the value converted before any lock is taken; a failure leaves the slot
// as it was. They answer undefined.

template <class T>
struct SetterCall {
  T* self;
  napi_value value;
};

// Checks `this` before the value is converted, so a setter called on a foreign object fails on
// that first, whatever value was passed.
template <class T>
Result<SetterCall<T>> read_setter_call(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<T>(env, call->this_value));
  return SetterCall<T>{*self, call->args[0]};
}

// Null or undefined removes the prompt. An empty string is a value, not an absence, and is stored
// as a prompt.
Result<napi_value> set_system_prompt(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(set, read_setter_call<JsProviderDefaults>(env, info));
  VORNEK_TRY_VALUE(prompt, napi::from_napi<std::optional<std::string>>(env, set->value));
  set->self->defaults.system_prompt.store(std::move(*prompt));
  return nullptr;
}

// Replaces the whole list and doesn't merge: after setting two tools and then one, a single tool
// remains. A list that fails to convert leaves the old tools in place.
Result<napi_value> set_tools(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(set, read_setter_call<JsProviderDefaults>(env, info));
  VORNEK_TRY_VALUE(tools, read_optional_tools(env, set->value));
  set->self->defaults.tools.store(std::move(*tools));
  return nullptr;
}

// Null clears the format. Another value is converted to JSON owned by the slot, so later changes
// to the JavaScript object don't reach it.
Result<napi_value> set_response_format(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(set, read_setter_call<JsProviderDefaults>(env, info));
  VORNEK_TRY_VALUE(format, read_optional_json(env, set->value));
  set->self->defaults.response_format.store(std::move(*format));
  return nullptr;
}

// Stores a new hook or, for null, none. Whoever loaded the earlier hook holds a share of it and
// can finish with it; the swap affects only later loads.
Result<napi_value> set_before_model(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(set, read_setter_call<JsProviderDefaults>(env, info));
  VORNEK_TRY_VALUE(hook, read_optional_json_hook(env, set->value));
  set->self->defaults.before_model.store(std::move(*hook));
  return nullptr;
}

Result<napi_value> set_before_request(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(set, read_setter_call<JsBaseProviderDefaults>(env, info));
  VORNEK_TRY_VALUE(hook, read_optional_before_request_hook(env, set->value));
  // Writes into the hook slot within the base and not to a copy of the base. This is why defaults
  // constructed from this object earlier pick up the new hook too.
  set->self->base.before_request.store(std::move(*hook));
  return nullptr;
}

// `H` decides which class `this` must belong to, so the setter of one hooked class refuses an
// instance of another.
template <std::size_t H>
Result<napi_value> set_before(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(set, read_setter_call<JsHookedDefaults<H>>(env, info));
  VORNEK_TRY_VALUE(hook, read_optional_json_hook(env, set->value));
  set->self->before.store(std::move(*hook));
  return nullptr;
}

// Getters copy under the slot's lock and build the JavaScript value after it.

Result<napi_value> get_system_prompt(napi_env env, JsProviderDefaults& self) {
  return napi::to_napi(env, self.defaults.system_prompt.load());
}

// A new array of new plain objects: changing what the getter answered changes nothing stored.
Result<napi_value> get_tools(napi_env env, JsProviderDefaults& self) {
  // Works on a copy, so the lock isn't held while JavaScript objects are created, and a concurrent
  // `tools` setter can't change the list during the loop.
  std::vector<llm::ToolDefinition> tools = self.defaults.tools.load();
  VORNEK_TRY_VALUE(array, napi::Array::create(env, static_cast<std::uint32_t>(tools.size())));
  for (std::uint32_t i = 0; i < tools.size(); ++i) {
    napi::ResultObject tool(env);
    // The strings can be moved out because they belong to the local copy; the stored definitions
    // keep theirs. An object with `name`, `description` and `parameters` results for each tool.
    tool.required("name", std::move(tools[i].name))
        .required("description", std::move(tools[i].description))
        .required("parameters", tools[i].parameters.get());
    VORNEK_TRY_VALUE(object, tool.finish());
    // The element index equals the tool's position, so the array keeps the order in which the
    // tools were set. An error at any element abandons the whole array.
    VORNEK_TRY_VALUE(set, array->set_element(i, *object));
  }
  return array->value();
}

Result<napi_value> get_response_format(napi_env env, JsProviderDefaults& self) {
  std::optional<events::OwnedJson> format = self.defaults.response_format.load();
  // An unset format reads as null explicitly, which matches what the setter accepts for clearing
  // it.
  if (!format) return napi::Object::get_null(env);
  return napi::to_napi(env, format->get());
}

// Reports on the `before_model` hook, despite the different word in the property name. Only
// presence is visible: there is no getter that hands the function back.
Result<napi_value> has_before_completion(napi_env env, JsProviderDefaults& self) {
  return napi::to_napi(env, self.defaults.before_model.load() != nullptr);
}

// Reads the slot shared with defaults built from this base, and covers the JavaScript hook only: a
// native before-request hook doesn't make it true.
Result<napi_value> has_before_request(napi_env env, JsBaseProviderDefaults& self) {
  return napi::to_napi(env, self.base.before_request.load() != nullptr);
}

// True once a hook was given to the constructor or the setter, and false again after `before` is
// set to null.
template <std::size_t H>
Result<napi_value> has_before(napi_env env, JsHookedDefaults<H>& self) {
  return napi::to_napi(env, self.before.load() != nullptr);
}

// Registration: every class is declared first and gets its block later, in the interleaving of
// the module's load order.

void declare_provider_defaults() {
  napi::declare_class(napi::class_id_of<JsProviderDefaults>(), JsProviderDefaults::kJsName);
}

// The members are listed in ascending byte order of their names, with the constructor among them
// under "constructor". `beforeModel` has a setter alone, so its presence is read through
// `hasBeforeCompletion`, while the other settings can be both read and written.
void commit_provider_defaults() {
  using T = JsProviderDefaults;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .setter("beforeModel", napi::js_callback<set_before_model>)
      .constructor(napi::js_callback<provider_defaults_constructor>)
      .getter("hasBeforeCompletion", types::member_callback<T, has_before_completion>)
      .accessor("responseFormat", types::member_callback<T, get_response_format>,
                napi::js_callback<set_response_format>)
      .accessor("systemPrompt", types::member_callback<T, get_system_prompt>,
                napi::js_callback<set_system_prompt>)
      .accessor("tools", types::member_callback<T, get_tools>, napi::js_callback<set_tools>)
      .commit();
}

void declare_base_defaults() {
  napi::declare_class(napi::class_id_of<JsBaseProviderDefaults>(), JsBaseProviderDefaults::kJsName);
}

// Follows the same name order. The hook is written through one property and its presence is read
// through another, as the function itself isn't handed back.
void commit_base_defaults() {
  using T = JsBaseProviderDefaults;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .setter("beforeRequest", napi::js_callback<set_before_request>)
      .constructor(napi::js_callback<base_defaults_constructor>)
      .getter("hasBeforeRequest", types::member_callback<T, has_before_request>)
      .commit();
}

// Separate from the commit because other classes are declared and committed between the two steps.
template <std::size_t H>
void declare_hooked() {
  napi::declare_class(napi::class_id_of<JsHookedDefaults<H>>(), JsHookedDefaults<H>::kJsName);
}

// Gives each table class the same three members; only the class id, the name and the callbacks'
// `H` vary.
template <std::size_t H>
void commit_hooked() {
  using T = JsHookedDefaults<H>;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .setter("before", napi::js_callback<set_before<H>>)
      .constructor(napi::js_callback<hooked_defaults_constructor<H>>)
      .getter("hasBefore", types::member_callback<T, has_before<H>>)
      .commit();
}

void declare_embedding_defaults() {
  napi::declare_class(napi::class_id_of<JsEmbeddingProviderDefaults>(),
                      JsEmbeddingProviderDefaults::kJsName);
}

// The block holds just the constructor: an embedding defaults object has no properties of its own
// and is changed only through the base it was given.
void commit_embedding_defaults() {
  napi::ClassBlock(napi::class_id_of<JsEmbeddingProviderDefaults>(),
                   JsEmbeddingProviderDefaults::kJsName)
      .constructor(napi::js_callback<embedding_defaults_constructor>)
      .commit();
}

}  // namespace

// Wraps existing defaults in a new JavaScript object without going through argument conversion.
// The copied slots refer to the same contents, so setters on the new object also affect the
// defaults it was made from.
Result<napi_value> JsProviderDefaults::to_napi_value(napi_env env, CompletionDefaults defaults) {
  return napi::instance_from_native(env, JsProviderDefaults{std::move(defaults)});
}

// For callers that accept defaults as an optional argument. The result is a copy that still refers
// to the object's slots, so a setter used on the JavaScript object afterwards is visible through
// it. A value of another kind is an error and isn't treated as absent.
Result<std::optional<CompletionDefaults>> read_optional_provider_defaults(napi_env env,
                                                                          napi_value value) {
  VORNEK_TRY_VALUE(absent, napi::is_nullish(env, value));
  if (*absent) return std::optional<CompletionDefaults>();
  VORNEK_TRY_VALUE(defaults, napi::unwrap<JsProviderDefaults>(env, value));
  return std::optional<CompletionDefaults>((*defaults)->defaults);
}

// Each class needs one declaration and one later commit, and the two may be far apart:
// `EmbeddingProviderDefaults` is declared after the first commit and committed eight steps further
// on. A new table entry needs both calls, since the sequence is written out by hand and not
// derived from the table.
void register_provider_defaults_classes() {
  declare_provider_defaults();
  declare_base_defaults();
  declare_hooked<kVideo>();
  declare_hooked<kThreeD>();
  commit_provider_defaults();
  declare_embedding_defaults();
  declare_hooked<kAudioMusic>();
  declare_hooked<kAudioSpeech>();
  commit_base_defaults();
  declare_hooked<kImageUpscale>();
  declare_hooked<kVoiceCloning>();
  commit_hooked<kVideo>();
  declare_hooked<kTranscription>();
  commit_hooked<kThreeD>();
  declare_hooked<kImageGeneration>();
  commit_embedding_defaults();
  declare_hooked<kBackgroundRemoval>();
  commit_hooked<kAudioMusic>();
  commit_hooked<kAudioSpeech>();
  commit_hooked<kImageUpscale>();
  commit_hooked<kVoiceCloning>();
  commit_hooked<kTranscription>();
  commit_hooked<kImageGeneration>();
  commit_hooked<kBackgroundRemoval>();
}

}  // namespace vornek::node::providers
