#pragma once
// JavaScript instances that own one native value.
//
// A class's native type T names its JavaScript class and its native path:
//   struct JsRegistryKey {
//     static constexpr std::string_view kJsName = "RegistryKey";
//     static constexpr std::string_view kNativePath =
//     "vornek_node::core::session_ref::JsRegistryKey";
//     ...
//   };
// The value lives in heap storage attached with napi_wrap; the class finalizer is the only
// place that frees it. Each wrapped object is listed in this thread's table of wrapped instances
// and, unless its class is module-local (module_local), type-tagged with the class identity, so
// unwrap<T> refuses objects of other classes instead of reading the wrong memory.

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "napi/callback.hpp"
#include "napi/class_id.hpp"
#include "napi/module_register.hpp"

namespace vornek::napi {

template <class T>
concept JsClass = requires {
  { T::kJsName } -> std::convertible_to<std::string_view>;
  { T::kNativePath } -> std::convertible_to<std::string_view>;
};

template <JsClass T>
constexpr ClassId class_id_of() {
  return ClassId::of(T::kNativePath);
}

template <JsClass T>
constexpr std::string_view short_native_name() {
  std::string_view path = T::kNativePath;
  auto colon = path.rfind("::");
  return colon == std::string_view::npos ? path : path.substr(colon + 2);
}

//! Whether T's objects are local to the module that made them: a class with no JavaScript
//! constructor whose objects no other copy of this code is handed (the run's `Context`) says so
//! with `static constexpr bool kModuleLocal = true;`. Its objects carry no type tag, which costs
//! V8 a private property and a big integer on each new object, and an unwrap refuses any object
//! of it that this module's table does not list.
template <JsClass T>
constexpr bool module_local() {
  if constexpr (requires { T::kModuleLocal; })
    return T::kModuleLocal;
  else
    return false;
}

//! The class finalizer: drops the value, removes its wrapped-instance entry, deletes the wrap
//! reference, then frees the storage (last, so the address cannot be reused while recorded).
template <JsClass T>
void finalize_instance(napi_env env, void* data, void* /*hint*/) {
  T* storage = static_cast<T*>(data);
  std::destroy_at(storage);
  if (auto ref = remove_wrapped_instance(storage)) sys::napi_delete_reference(env, *ref);
  std::allocator<T>().deallocate(storage, 1);
}

namespace detail {

// Moves `value` into new storage and attaches it to `object`. On failure the storage is freed.
template <JsClass T>
Result<T*> attach(napi_env env, napi_value object, T&& value, std::string_view message_format,
                  std::string_view name_in_message) {
  std::allocator<T> alloc;
  T* storage = alloc.allocate(1);
  std::construct_at(storage, std::move(value));
  napi_ref wrap_ref = nullptr;
  napi_status status =
      sys::napi_wrap(env, object, storage, finalize_instance<T>, nullptr, &wrap_ref);
  if (status != napi_ok) {
    std::destroy_at(storage);
    alloc.deallocate(storage, 1);
    return std::unexpected(
        napi_failure(status, fmt::format(fmt::runtime(message_format), name_in_message)));
  }
  constexpr ClassId id = class_id_of<T>();
  if constexpr (!module_local<T>()) {
    const napi_type_tag tag{id.lower, id.upper};
    sys::napi_type_tag_object(env, object, &tag);
  }
  register_wrapped_instance(storage, wrap_ref, env, id);
  return storage;
}

}  // namespace detail

//! The tail of a class constructor: wraps `value` into `this`.
template <JsClass T>
Result<std::pair<napi_value, T*>> wrap_instance(napi_env env, napi_value this_value, T value) {
  auto storage = detail::attach<T>(env, this_value, std::move(value),
                                   "Failed to initialize class `{}`", T::kJsName);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return std::pair{this_value, *storage};
}

//! The tail of a constructor member: as wrap_instance, but a failure says "Failed to initialize
//! class `constructor`".
template <JsClass T>
Result<std::pair<napi_value, T*>> wrap_constructed(napi_env env, napi_value this_value, T value) {
  auto storage = detail::attach<T>(env, this_value, std::move(value),
                                   "Failed to initialize class `{}`", "constructor");
  if (!storage) return std::unexpected(std::move(storage.error()));
  return std::pair{this_value, *storage};
}

namespace detail {
// The wrapped native value of `object` if it is an instance of T's class; otherwise the status
// of the failed check (InvalidArg for another class). Node-API refuses a value that is no object
// or wraps nothing. What it hands back is taken when this module wrapped it as T, which one
// look-up in this thread's table says; anything else (another class, or a value wrapped by
// another copy of this code, such as the test addon's) must carry T's type tag, whose check
// costs V8 a private-symbol read and a big integer's comparison. A module-local class has none.
template <JsClass T>
std::pair<napi_status, T*> unwrap_checked(napi_env env, napi_value object) {
  constexpr ClassId id = class_id_of<T>();
  void* data = nullptr;
  napi_status status = sys::napi_unwrap(env, object, &data);
  if (status == napi_ok && data == nullptr) status = napi_invalid_arg;
  if (status == napi_ok && !is_wrapped_instance(data, id)) {
    if constexpr (module_local<T>()) {
      status = napi_invalid_arg;
    } else {
      const napi_type_tag tag{id.lower, id.upper};
      bool matches = false;
      status = sys::napi_check_object_type_tag(env, object, &tag, &matches);
      if (status == napi_ok && !matches) status = napi_invalid_arg;
    }
  }
  return {status, status == napi_ok ? static_cast<T*>(data) : nullptr};
}
}  // namespace detail

//! The native value of a member's `this`: as unwrap, but a failure says "Failed to unwrap
//! exclusive reference of `Native` type from napi value".
template <JsClass T>
Result<T*> unwrap_this(napi_env env, napi_value this_value) {
  auto [status, data] = detail::unwrap_checked<T>(env, this_value);
  if (status != napi_ok) {
    return std::unexpected(napi_failure(
        status, fmt::format("Failed to unwrap exclusive reference of `{}` type from napi value",
                            short_native_name<T>())));
  }
  return data;
}

//! The native value wrapped by `object`, refused when it is not an instance of T's class.
template <JsClass T>
Result<T*> unwrap(napi_env env, napi_value object) {
  auto [status, data] = detail::unwrap_checked<T>(env, object);
  if (status != napi_ok) {
    return std::unexpected(napi_failure(
        status,
        fmt::format("Failed to recover `{}` type from napi value", short_native_name<T>())));
  }
  return data;
}

//! A new instance of T's class (by its constructor registered on this thread) owning `value`:
//! how native objects become JavaScript objects.
template <JsClass T>
Result<napi_value> instance_from_native(napi_env env, T value) {
  auto ctor_ref = get_class_constructor(T::kJsName);
  if (!ctor_ref) {
    return std::unexpected(
        Error(Status::InvalidArg,
              fmt::format("Failed to get constructor of class `{}` in `ToNapiValue`", T::kJsName)));
  }
  napi_value ctor;
  napi_status status = sys::napi_get_reference_value(env, *ctor_ref, &ctor);
  if (status != napi_ok) {
    return std::unexpected(napi_failure(
        status, fmt::format("Failed to get constructor reference of class `{}`", T::kNativePath)));
  }
  napi_value instance;
  {
    ConstructingFromNative guard;
    status = sys::napi_new_instance(env, ctor, 0, nullptr, &instance);
  }
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, fmt::format("Failed to construct class `{}`", T::kNativePath)));
  }
  auto storage = detail::attach<T>(env, instance, std::move(value),
                                   "Failed to wrap native object of class `{}`", T::kNativePath);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return instance;
}

//! A static factory's instance: made from `this` (the class it was called on, so subclasses get
//! subclass instances) while the constructor is told not to build a value of its own.
//! Fails with status PendingException, the exception left pending, when the constructor threw.
//! The other failure texts name `js_name`: the class, or the factory a class has several of, so
//! a detached `Model.openai` is reported by the name it was called by.
template <JsClass T, std::size_t N>
Result<napi_value> factory_instance(CallInfo<N>& call, T value,
                                    std::string_view js_name = T::kJsName) {
  napi_env env = call.env;
  napi_value ctor = call.this_value;
  if (call.kept_this) {
    napi_ref raw = call.kept_this.take();
    napi_status status = sys::napi_get_reference_value(env, raw, &ctor);
    if (status != napi_ok) {
      sys::napi_delete_reference(env, raw);
      return std::unexpected(
          napi_failure(status, "Failed to get reference value for `this` in async class factory"));
    }
    status = sys::napi_delete_reference(env, raw);
    if (status != napi_ok) {
      return std::unexpected(
          napi_failure(status, "Failed to delete reference for `this` in async class factory"));
    }
  }
  napi_value instance;
  napi_status status;
  {
    ConstructingFromNative guard;
    status = sys::napi_new_instance(env, ctor, 0, nullptr, &instance);
  }
  if (status == napi_pending_exception) {
    // The constructor threw: its exception stays pending and is what JavaScript sees (thrown by
    // a synchronous factory, the rejection of an asynchronous one). The value is dropped.
    return std::unexpected(Error(Status::PendingException));
  }
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, fmt::format("Failed to create instance of class `{}`", js_name)));
  }
  auto storage = detail::attach<T>(env, instance, std::move(value),
                                   "Failed to initialize class `{}`", js_name);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return instance;
}

}  // namespace vornek::napi
