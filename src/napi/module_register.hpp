#pragma once
// The load-time registries from which every environment builds the module's exports and
// classes, the per-thread constructor and wrapped-instance maps, and the entry point.
//
// Registration functions run when the addon is loaded (see module_entry.hpp) and only append to
// process-wide tables; register_module() turns the tables into JavaScript, once per environment.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "napi/class_id.hpp"
#include "napi/error.hpp"

namespace vornek::napi {

//! Builds one export's value (a function, an enumeration object or a constant) for an environment.
using ExportCallback = std::function<Result<napi_value>(napi_env env)>;
//! The module-initialisation hook: runs after exports and classes are defined.
using ModuleHook = Result<napi_value> (*)(napi_env env, napi_value exports);

inline constexpr napi_property_attributes kInstanceMember =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
inline constexpr napi_property_attributes kStaticMember = napi_static;

//! Runs once per environment after the class is defined, before it is exported, with the class
//! itself: for what a class needs that a member table cannot say (members written in
//! JavaScript). A failure is thrown as the registration's other failures are.
using ClassFinisher = Result<void> (*)(napi_env env, napi_value js_class);

//! One member of a class as registered.
struct ClassProperty {
  std::string name;  //!< JavaScript member name ("constructor" for the constructor)
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  napi_property_attributes attributes = kInstanceMember;
  bool is_constructor = false;

  //! The template with its name replaced; fails when the name holds a NUL byte.
  static Result<ClassProperty> with_name(ClassProperty tmpl, std::string_view name);
};

//! Merges one registration of a class: the last name stands, the iterator flag is ORed in, the
//! properties are appended after those of earlier registrations, and so is `finisher` (if any)
//! after theirs.
void register_class(ClassId id, std::optional<std::string> ns, std::string_view class_name,
                    std::vector<ClassProperty> properties, bool iterator = false,
                    ClassFinisher finisher = nullptr);
void register_module_export(std::optional<std::string> ns, std::string_view name,
                            ExportCallback callback);
void register_module_exports(ModuleHook hook);
//! Registers an exported function `name` whose body is `callback`. A failure to create it names
//! `native_name` ("Failed to register function `estimate_tokens`") when given, else `name`.
void register_function_export(std::string_view name, napi_callback callback,
                              std::string_view native_name = {});

//! The calling thread's constructor of `class_name`, if this thread's environment defined it.
std::optional<napi_ref> get_class_constructor(std::string_view class_name);
//! Whether `value` is an instance of the class registered as `class_name` (or of a JavaScript
//! subclass of it). Asking the class rather than the wrapped value lets a reader that accepts
//! several classes try them in turn; any failure on the way (no such class, a prototype chain
//! that throws) counts as no, its exception cleared.
bool is_instance_of_registered(napi_env env, napi_value value, std::string_view class_name);

//! Records a freshly wrapped native value of the class `id`; replaces (and deletes the reference
//! of) any earlier entry at the same address.
void register_wrapped_instance(void* storage, napi_ref wrap_ref, napi_env env, ClassId id);
//! True when `storage` is a native value this thread's environment wrapped as the class `id`.
bool is_wrapped_instance(const void* storage, ClassId id);
//! Removes the entry of `storage`, returning its wrap reference.
std::optional<napi_ref> remove_wrapped_instance(void* storage);
std::size_t wrapped_instance_count();

//! True when native code is creating an instance with napi_new_instance on this thread and no
//! constructor has answered that yet. The flag is consumed: the first constructor that asks
//! (the one native code called) clears it, so an instance that constructor's JavaScript creates
//! in turn (a subclass constructor's `new Model(...)`) is built as usual. Every constructor asks
//! first thing.
bool constructing_from_native();
//! Sets the flag for the duration of one napi_new_instance call.
class ConstructingFromNative {
 public:
  ConstructingFromNative();
  ~ConstructingFromNative();
  ConstructingFromNative(const ConstructingFromNative&) = delete;
  ConstructingFromNative& operator=(const ConstructingFromNative&) = delete;

 private:
  bool previous_;
};

//! A function callback that does nothing (JavaScript sees undefined).
napi_value noop_callback(napi_env env, napi_callback_info info);

//! The constructor of classes without a "constructor" member.
napi_value no_constructor(napi_env env, napi_callback_info info);

//! Makes the class prototype inherit Iterator.prototype when the global Iterator exists.
void inherit_iterator_prototype(napi_env env, napi_value constructor);

//! The entry point's work for one environment; returns `exports`.
napi_value register_module(napi_env env, napi_value exports);

//! Environments that entered registration and have not been cleaned up.
std::uint64_t live_environment_count();

}  // namespace vornek::napi
