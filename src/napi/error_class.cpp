/*
 * Builds JavaScript error classes at run time and keeps a reference to each in its environment's
 * state, keyed by name. Registration hands a parent constructor and the new name to a factory
 * function and stores the class it returns; exporting and instantiating later find that class by
 * the same name. A class must therefore be registered in an environment before it can serve there
 * as a parent, be exported or be instantiated. A failed Node-API call ends the operation at once
 * with its mapped status and a text naming the step; an exception it left pending is not cleared
 * here.
 */
#include "napi/error_class.hpp"

#include <fmt/format.h>

#include <array>

#include "napi/env_state.hpp"

namespace vornek::napi {
namespace {

// An unknown name gives InvalidArg with the caller's own message, while a failed dereference keeps
// the mapped status. The returned value is a local handle, so it lasts only as long as the
// caller's handle scope; the stored reference is what keeps the class alive.
Result<napi_value> recorded_class(napi_env env, std::string_view name,
                                  std::string_view missing_message, const char* deref_failed) {
  auto state = env_state(env);
  auto found = state->error_classes.find(std::string(name));
  if (found == state->error_classes.end()) {
    return std::unexpected(Error(Status::InvalidArg, std::string(missing_message)));
  }
  napi_value cls;
  napi_status status = sys::napi_get_reference_value(env, found->second, &cls);
  if (status != napi_ok) return std::unexpected(napi_failure(status, deref_failed));
  return cls;
}

// Runs for each registration and caches nothing, so a host factory installed later serves the
// classes registered from then on.
Result<napi_value> class_factory(napi_env env) {
  napi_value global;
  napi_status status = sys::napi_get_global(env, &global);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "register_error_class: get globalThis failed (factory lookup)"));
  }
  napi_value host;
  status = sys::napi_get_named_property(env, global, "__vornekErrorClassFactory", &host);
  if (status != napi_ok) {
    return std::unexpected(napi_failure(
        status, "register_error_class: probe globalThis.__vornekErrorClassFactory failed"));
  }
  // A missing property reads as undefined without failing, so the type check, not the status,
  // selects the built-in factory.
  napi_valuetype type;
  status = sys::napi_typeof(env, host, &type);
  if (status != napi_ok)
    return std::unexpected(
        napi_failure(status, "register_error_class: typeof host factory failed"));
  if (type == napi_function) return host;

  napi_value script;
  status = sys::napi_create_string_utf8(env, kBuiltinErrorClassFactory.data(),
                                        kBuiltinErrorClassFactory.size(), &script);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "register_error_class: create factory script string failed"));
  }
  // The source is one parenthesised function expression, so running it yields the factory function
  // itself and defines no global.
  napi_value factory;
  status = sys::napi_run_script(env, script, &factory);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "register_error_class: run factory script failed"));
  return factory;
}

}  // namespace

// The parent is resolved before the factory runs and the map is written last, so a failure at any
// step leaves an earlier class of the same name in place. For example, registering a child of
// `Base` before `Base` itself fails with InvalidArg and no class is made.
Result<void> register_error_class(napi_env env, std::string_view name,
                                  std::optional<std::string_view> parent) {
  napi_value parent_class;
  if (parent) {
    auto found = recorded_class(
        env, *parent,
        fmt::format("parent error class `{}` not yet registered; register parents before children",
                    *parent),
        "register_error_class: deref parent class reference failed");
    if (!found) return std::unexpected(std::move(found.error()));
    parent_class = *found;
  } else {
    napi_value global;
    napi_status status = sys::napi_get_global(env, &global);
    if (status != napi_ok)
      return std::unexpected(napi_failure(status, "register_error_class: get globalThis failed"));
    status = sys::napi_get_named_property(env, global, "Error", &parent_class);
    if (status != napi_ok) {
      return std::unexpected(
          napi_failure(status, "register_error_class: get globalThis.Error failed"));
    }
  }

  auto factory = class_factory(env);
  if (!factory) return std::unexpected(std::move(factory.error()));

  napi_value name_value;
  napi_status status = sys::napi_create_string_utf8(env, name.data(), name.size(), &name_value);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "register_error_class: create name string failed"));
  napi_value receiver;
  status = sys::napi_get_undefined(env, &receiver);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "register_error_class: get undefined failed"));
  // The order is the factory's calling convention, (parent, name), which a host factory has to
  // follow too.
  std::array<napi_value, 2> args{parent_class, name_value};
  napi_value cls;
  status = sys::napi_call_function(env, receiver, *factory, args.size(), args.data(), &cls);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "register_error_class: call factory failed"));
  // The initial count of 1 makes the reference strong: the class survives garbage collection even
  // when no JavaScript holds it.
  napi_ref ref;
  status = sys::napi_create_reference(env, cls, 1, &ref);
  if (status != napi_ok)
    return std::unexpected(
        napi_failure(status, "register_error_class: create class reference failed"));

  // A class registered again replaces the earlier entry; the earlier reference lives on with
  // its environment.
  env_state(env)->error_classes[std::string(name)] = ref;
  return {};
}

Result<void> export_class_to(napi_env env, napi_value exports, std::string_view name) {
  auto cls =
      recorded_class(env, name, fmt::format("error class `{}` not registered; cannot export", name),
                     "export_class_to: deref class reference failed");
  if (!cls) return std::unexpected(std::move(cls.error()));
  // The property setter reads its key up to the first NUL, so a name of `Ab`, NUL, `c` would be
  // exported as `Ab`; it is refused instead, with position 2 in the message.
  if (auto nul = name.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(
        Error(Status::InvalidArg, fmt::format("export_class_to: invalid name `{}`: {}", name,
                                              Error::from_nul_error(nul).reason)));
  }
  // A string_view need not end in NUL, so the key is copied into a string that does.
  std::string key(name);
  napi_status status = sys::napi_set_named_property(env, exports, key.c_str(), *cls);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "export_class_to: napi_set_named_property failed"));
  return {};
}

// The case numbers are the positions of the alternatives in ErrorFieldValue, so reordering that
// variant means renumbering them here; otherwise std::get throws. Each case sets both the status
// and its failure text for the single check after the switch.
Result<napi_value> field_to_napi_value(napi_env env, const ErrorFieldValue& value) {
  napi_value out;
  napi_status status;
  const char* failed;
  switch (value.index()) {
    case 0:
      status = sys::napi_get_null(env, &out);
      failed = "field_to_napi_value: get_null failed";
      break;
    case 1:
      status = sys::napi_get_boolean(env, std::get<bool>(value), &out);
      failed = "field_to_napi_value: get_boolean failed";
      break;
    case 2:
      // The result is a JavaScript number, exact only up to 2^53 in magnitude: 9007199254740993
      // arrives as 9007199254740992.
      status = sys::napi_create_int64(env, std::get<std::int64_t>(value), &out);
      failed = "field_to_napi_value: create_int64 failed";
      break;
    case 3:
      status = sys::napi_create_double(env, std::get<double>(value), &out);
      failed = "field_to_napi_value: create_double failed";
      break;
    default: {
      const auto& text = std::get<std::string>(value);
      status = sys::napi_create_string_utf8(env, text.data(), text.size(), &out);
      failed = "field_to_napi_value: create_string failed";
    }
  }
  if (status != napi_ok) return std::unexpected(napi_failure(status, failed));
  return out;
}

// Returns the new instance without throwing it. With the built-in class, the properties are
// assigned after the message and `name` are set, so a field called `name` or `message` replaces
// that value on the instance.
Result<napi_value> materialize_error_instance(napi_env env, std::string_view name,
                                              std::string_view message,
                                              const std::vector<ErrorField>& properties) {
  auto cls = recorded_class(
      env, name,
      fmt::format("error class `{}` not registered; call register_error_class at module init",
                  name),
      "materialize_error_instance: deref class reference failed");
  if (!cls) return std::unexpected(std::move(cls.error()));

  std::array<napi_value, 2> args{};
  napi_status status = sys::napi_create_string_utf8(env, message.data(), message.size(), &args[0]);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "materialize_error_instance: create reason string failed"));
  }
  // Undefined is falsy, so the built-in constructor skips its Object.assign when there are no
  // fields.
  if (properties.empty()) {
    status = sys::napi_get_undefined(env, &args[1]);
    if (status != napi_ok)
      return std::unexpected(
          napi_failure(status, "materialize_error_instance: get undefined failed"));
  } else {
    status = sys::napi_create_object(env, &args[1]);
    if (status != napi_ok) {
      return std::unexpected(
          napi_failure(status, "materialize_error_instance: create props object failed"));
    }
    // Fields are set in order, so of two with the same name the later value remains.
    for (const ErrorField& field : properties) {
      auto value = field_to_napi_value(env, field.value);
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto nul = field.name.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(
            Error(Status::InvalidArg, fmt::format("invalid field name `{}`: {}", field.name,
                                                  Error::from_nul_error(nul).reason)));
      }
      std::string key(field.name);
      status = sys::napi_set_named_property(env, args[1], key.c_str(), *value);
      if (status != napi_ok) {
        return std::unexpected(
            napi_failure(status, "materialize_error_instance: set_named_property failed"));
      }
    }
  }
  napi_value instance;
  // This runs the class's JavaScript constructor, which can throw; that surfaces as a failed
  // status here.
  status = sys::napi_new_instance(env, *cls, args.size(), args.data(), &instance);
  if (status != napi_ok)
    return std::unexpected(
        napi_failure(status, "materialize_error_instance: napi_new_instance failed"));
  return instance;
}

}  // namespace vornek::napi
