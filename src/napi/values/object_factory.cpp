#include "napi/values/object_factory.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/scratch_array.hpp"
#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"
#include "napi/values/function.hpp"
#include "napi/values/object.hpp"

namespace vornek::napi {

namespace {

// Key lists are a property of the code (each result type has one or a few), so this many is
// never reached by a well-behaved caller; past it, objects are made the slow way.
constexpr std::size_t kMaxFactories = 256;

std::string factory_source(std::span<const napi_property_descriptor> properties) {
  std::string params, fields;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const std::string arg = fmt::format("v{}", i);
    if (i > 0) {
      params.push_back(',');
      fields.push_back(',');
    }
    params.append(arg);
    fields.append("\"").append(properties[i].utf8name).append("\":").append(arg);
  }
  std::string source = "(function(";
  source.append(params).append("){return {").append(fields).append("};})");
  return source;
}

// Most values an object is made with without allocating for them; longer lists allocate.
constexpr std::size_t kInlineValues = 16;

// The factory of the key list `key`, made on first use; null when it cannot be made.
napi_value factory_for(napi_env env, EnvState::ObjectFactories& factories, std::string_view key,
                       std::span<const napi_property_descriptor> properties) {
  napi_value factory = nullptr;
  auto found = factories.find(key);
  if (found != factories.end()) {
    if (sys::napi_get_reference_value(env, found->second, &factory) != napi_ok) return nullptr;
    return factory;
  }
  if (factories.size() >= kMaxFactories) return nullptr;
  std::string source_text = factory_source(properties);
  napi_ref ref = nullptr;
  if (run_source(env, source_text, &factory) != napi_ok) {
    clear_pending_exception(env);  // a script the environment refused: the slow way instead
    return nullptr;
  }
  if (sys::napi_create_reference(env, factory, 1, &ref) != napi_ok) return nullptr;
  factories.emplace(std::string(key), ref);
  return factory;
}

}  // namespace

// Written in double quotes as it is: printable ASCII without quote or backslash (so no NUL
// either). Anything else, and "__proto__" (which sets the prototype in a literal), is left to
// the slow way.
bool factory_key(std::string_view key) {
  if (key == "__proto__") return false;
  for (char c : key) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

std::optional<Result<napi_value>> object_from_factory(
    napi_env env, std::span<const napi_property_descriptor> properties, KeyListSource source) {
  // The key list's text, in a buffer the thread keeps, so that it allocates only for a list
  // longer than any before. It is read by the look-up below and not after: nothing on the way
  // runs JavaScript that could make another object here.
  thread_local std::string key;
  key.clear();
  for (const napi_property_descriptor& property : properties) {
    if (property.utf8name == nullptr || property.value == nullptr || property.getter != nullptr ||
        property.setter != nullptr || property.method != nullptr ||
        !factory_key(property.utf8name)) {
      return std::nullopt;
    }
    key.append(property.utf8name, std::strlen(property.utf8name) + 1);
  }
  std::shared_ptr<EnvState> state = env_state(env);
  napi_value factory = factory_for(
      env, source == KeyListSource::Data ? state->data_object_factories : state->object_factories,
      key, properties);
  if (factory == nullptr) return std::nullopt;
  common::ScratchArray<napi_value, kInlineValues> values(properties.size());
  for (std::size_t i = 0; i < properties.size(); ++i) values[i] = properties[i].value;
  napi_value undefined = nullptr, made = nullptr;
  napi_status status = sys::napi_get_undefined(env, &undefined);
  if (status == napi_ok)
    status = sys::napi_call_function(env, undefined, factory, properties.size(), values.data(), &made);
  if (status != napi_ok) {
    return Result<napi_value>(std::unexpected(napi_failure(status, "Failed to define properties")));
  }
  return Result<napi_value>(made);
}

Result<napi_value> plain_object(napi_env env, std::span<const napi_property_descriptor> properties,
                                KeyListSource source) {
  if (auto made = object_from_factory(env, properties, source)) return std::move(*made);
  auto object = Object::with_properties(
      env, std::vector<napi_property_descriptor>(properties.begin(), properties.end()));
  if (!object) return std::unexpected(std::move(object.error()));
  return object->value();
}

}  // namespace vornek::napi
