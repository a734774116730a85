/*
 * Collects what an addon exports and builds it anew in each environment that loads the addon.
 * Load-time calls fill process-wide registries under locks; register_module then reads them to put
 * functions, classes and namespace objects on the exports, runs the hook, and sets up the release
 * route, the runtime and the host loop. Class constructors and wrapped instances are kept per
 * thread, since their references belong to one environment. A count of environments makes later
 * ones wait for the first registration and lets the last cleanup shut the runtime down.
 */
#include "napi/module_register.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/fatal.hpp"
#include "common/string_hash.hpp"
#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"
#include "napi/host_loop.hpp"
#include "napi/runtime_slot.hpp"
#include "napi/threadsafe_function_handle.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Tells the processor that the thread is spinning, which makes the wait in register_module
// cheaper.
#define VORNEK_CPU_RELAX() _mm_pause()
#else
#define VORNEK_CPU_RELAX() ((void)0)
#endif

namespace vornek::napi {
namespace {

struct ModuleExport {
  // Without a namespace the value goes straight on the exports object.
  std::optional<std::string> ns;
  std::string name;
  // Runs once for each environment that registers, so the value is made in that environment.
  ExportCallback callback;
};

// One class in one namespace. Several register_class calls with the same id and namespace add to
// the same entry, so a class's members may be registered in pieces.
struct ClassRegistration {
  std::optional<std::string> ns;
  std::vector<ClassProperty> properties;
  std::string class_name;
  bool iterator = false;
  // Run in the order added, after the class is defined and before it is put on its target.
  std::vector<ClassFinisher> finishers;
};

// The process-wide registries: written at load, read by every environment's registration.
// They live until the process ends and are never destroyed.
struct Registries {
  std::shared_mutex exports_lock;
  std::vector<ModuleExport> exports;
  std::shared_mutex classes_lock;
  // Insertion-ordered: a class's registrations keep the order in which they ran.
  std::vector<std::pair<ClassId, std::vector<ClassRegistration>>> classes;
  std::shared_mutex hook_lock;
  ModuleHook hook = nullptr;
};

Registries& registries() {
  static auto* instance = new Registries();
  return *instance;
}

// Counts environments from the start of their registration to their cleanup hook. The one that
// finds 0 goes ahead; one that finds 1 or more waits for module_registered.
std::atomic<std::uint64_t> env_count{0};
// Becomes true when a registration ends and is not set back, so later environments pass the wait
// at once.
std::atomic<bool> module_registered{false};

// Looked up by a name's view, without making a string of it: instances of native classes are
// made on hot paths (a workflow run's Context).
using ClassConstructors =
    std::unordered_map<std::string, napi_ref, common::StringHash, std::equal_to<>>;

// Strong references to the classes that this thread's registration defined, by class name without
// the namespace.
thread_local ClassConstructors class_constructors;
// Each wrapped native value: its wrap reference and its class.
struct WrappedInstance {
  napi_ref wrap_ref;
  ClassId id;
};
// Keyed by the address of the native value. Entries are seen just by the thread that added them,
// so lookups take no lock.
thread_local std::unordered_map<const void*, WrappedInstance> wrapped_instances;
// Set by ConstructingFromNative and cleared by the first constructing_from_native call that reads
// it.
thread_local bool constructing_flag = false;

void throw_error(napi_env env, Error error) {
  std::move(error).throw_into(env);
}

// Finds (or makes) the object a namespaced export or class goes on.
Result<napi_value> target_object(napi_env env, napi_value exports,
                                 const std::optional<std::string>& ns,
                                 std::set<std::string>& made) {
  if (!ns) return exports;
  napi_value object;
  // The set is shared by the exports and the classes of one registration, so a class in namespace
  // "a" joins the object that an export in "a" already made instead of replacing it.
  if (made.contains(*ns)) {
    napi_status status = sys::napi_get_named_property(env, exports, ns->c_str(), &object);
    if (status != napi_ok)
      return std::unexpected(
          napi_failure(status, fmt::format("Get mod {} from exports failed", *ns)));
    return object;
  }
  napi_status status = sys::napi_create_object(env, &object);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, fmt::format("Create export JavaScript Object [{}] failed", *ns)));
  }
  status = sys::napi_set_named_property(env, exports, ns->c_str(), object);
  if (status != napi_ok) {
    return std::unexpected(napi_failure(
        status, fmt::format("Set exports Object [{}] into exports object failed", *ns)));
  }
  // Recorded after the object is in place, so a namespace that failed above is created afresh the
  // next time it is needed.
  made.insert(*ns);
  return object;
}

void define_exports(napi_env env, napi_value exports, std::set<std::string>& made) {
  Registries& r = registries();
  // Held while the export callbacks run, so a callback must not call register_module_export, which
  // takes the same lock.
  std::unique_lock lock(r.exports_lock);
  // Group by namespace, keeping registration order within a group.
  std::map<std::optional<std::string>, std::vector<const ModuleExport*>> groups;
  // The pointers lead into the registry's vector, which cannot grow while the lock is held. An
  // empty namespace sorts first in the map, so plain exports come before the namespaces, which
  // follow in name order.
  for (const ModuleExport& e : r.exports) groups[e.ns].push_back(&e);
  for (auto& [ns, entries] : groups) {
    auto target = target_object(env, exports, ns, made);
    if (!target) {
      throw_error(env, std::move(target.error()));
      continue;
    }
    for (const ModuleExport* e : entries) {
      auto value = e->callback(env);
      if (!value) {
        throw_error(env, std::move(value.error()));
        continue;
      }
      napi_status status = sys::napi_set_named_property(env, *target, e->name.c_str(), *value);
      if (status != napi_ok)
        throw_error(env,
                    napi_failure(status, fmt::format("Failed to register export `{}`", e->name)));
    }
  }
}

ClassConstructors define_classes(napi_env env, napi_value exports, std::set<std::string>& made) {
  Registries& r = registries();
  // Held while the finishers run, so a finisher must not call register_class, which needs the lock
  // for itself.
  std::shared_lock lock(r.classes_lock);
  ClassConstructors constructors;
  for (const auto& [id, registrations] : r.classes) {
    for (const ClassRegistration& cls : registrations) {
      auto target = target_object(env, exports, cls.ns, made);
      if (!target) {
        throw_error(env, std::move(target.error()));
        continue;
      }
      napi_callback constructor = nullptr;
      std::vector<napi_property_descriptor> descriptors;
      descriptors.reserve(cls.properties.size());
      for (const ClassProperty& p : cls.properties) {
        if (p.is_constructor) {
          if (p.method == nullptr) fatal("Class constructor member without a callback");
          // The first constructor registered wins. It goes to napi_define_class as the
          // constructor, so it gets no property descriptor.
          if (constructor == nullptr) constructor = p.method;
          continue;
        }
        descriptors.push_back(napi_property_descriptor{p.name.c_str(), nullptr, p.method, p.getter,
                                                       p.setter, nullptr, p.attributes, nullptr});
      }
      // A class without a constructor of its own still needs a callback here; this one lets native
      // code make instances and throws when JavaScript tries.
      if (constructor == nullptr) constructor = no_constructor;
      napi_value js_class;
      napi_status status =
          sys::napi_define_class(env, cls.class_name.data(), cls.class_name.size(), constructor,
                                 nullptr, descriptors.size(), descriptors.data(), &js_class);
      if (status != napi_ok) {
        throw_error(env, napi_failure(
                             status, fmt::format("Failed to register class `{}`", cls.class_name)));
        continue;
      }
      // Comes before the finishers, so they see the class with its prototype chain already set.
      if (cls.iterator) inherit_iterator_prototype(env, js_class);
      for (ClassFinisher finish : cls.finishers) {
        if (auto finished = finish(env, js_class); !finished)
          throw_error(env, std::move(finished.error()));
      }
      napi_ref ref = nullptr;
      // The count of 1 keeps the class alive for native lookups even if JavaScript drops it from
      // the exports. If no reference can be made, the class is still exported but cannot be found
      // by name.
      if (sys::napi_create_reference(env, js_class, 1, &ref) == napi_ok)
        constructors[cls.class_name] = ref;
      status = sys::napi_set_named_property(env, *target, cls.class_name.c_str(), js_class);
      if (status != napi_ok) {
        throw_error(env, napi_failure(
                             status, fmt::format("Failed to register class `{}`", cls.class_name)));
      }
    }
  }
  return constructors;
}

// The environment's release route for references dropped on other threads. Stored only when
// every step of its creation succeeded.
void create_release_route(napi_env env, EnvState& state) {
  // This function is just what the threadsafe function is built on: release_route_call_js ignores
  // it and does the releasing itself.
  napi_value function;
  napi_status status =
      sys::napi_create_function(env, "custom_gc", 9, noop_callback, nullptr, &function);
  if (status != napi_ok) {
    throw_error(
        env, napi_failure(status, "Create Custom GC Function in napi_register_module_v1 failed"));
    return;
  }
  napi_value name;
  status = sys::napi_create_string_utf8(env, "CustomGC", 8, &name);
  if (status != napi_ok) {
    throw_error(env,
                napi_failure(status, "Create async resource string in napi_register_module_v1"));
    return;
  }
  auto [handle, created] = ThreadsafeFunctionHandle::create(
      env, {.function = function, .resource_name = name, .call_js = release_route_call_js});
  if (created != napi_ok) {
    throw_error(
        env, napi_failure(created,
                          "Create Custom GC ThreadsafeFunction in napi_register_module_v1 failed"));
    return;
  }
  // Unreferenced, so that the route does not keep Node running by itself.
  status = handle->unref(env);
  if (status != napi_ok) {
    throw_error(
        env, napi_failure(status,
                          "Unref Custom GC ThreadsafeFunction in napi_register_module_v1 failed"));
    return;
  }
  // Until this is set, JsRef::release on another thread finds no route and returns without queuing
  // anything.
  state.release_route = std::move(handle);
}

// Runs when an environment is torn down. The last live environment takes the runtime with it.
void env_cleanup_hook(void* arg) {
  // This is the heap copy of the shared pointer that register_module made. It keeps the state
  // alive up to this hook, which deletes it.
  auto* state = static_cast<std::shared_ptr<EnvState>*>(arg);
  (*state)->mark_closing();
  // The tasks this environment started end with it.
  close_host_loop(**state);
  delete state;
  // fetch_sub gives the count before the decrement: with two environments the first cleanup gets 2
  // and leaves the runtime alone, the second gets 1 and asks for the shutdown.
  if (env_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // An environment registering meanwhile has counted itself first and keeps the runtime.
    shutdown_runtime_if([] { return env_count.load(std::memory_order_acquire) == 0; });
  }
}

}  // namespace

Result<ClassProperty> ClassProperty::with_name(ClassProperty tmpl, std::string_view name) {
  // Property names later go to Node as C strings, which end at the first NUL, so a name such as
  // "ab", NUL, "c" is refused, with position 2 in the error.
  if (auto nul = name.find('\0'); nul != std::string_view::npos)
    return std::unexpected(Error::from_nul_error(nul));
  tmpl.name = std::string(name);
  return tmpl;
}

void register_class(ClassId id, std::optional<std::string> ns, std::string_view class_name,
                    std::vector<ClassProperty> properties, bool iterator,
                    ClassFinisher finisher) {
  Registries& r = registries();
  std::unique_lock lock(r.classes_lock);
  // A linear search over a vector, which keeps the classes in the order of their first
  // registration; define_classes follows that order.
  auto entry = std::find_if(r.classes.begin(), r.classes.end(),
                            [&](const auto& e) { return e.first == id; });
  if (entry == r.classes.end()) {
    r.classes.emplace_back(id, std::vector<ClassRegistration>{});
    entry = std::prev(r.classes.end());
  }
  auto& registrations = entry->second;
  auto cls = std::find_if(registrations.begin(), registrations.end(),
                          [&](const auto& c) { return c.ns == ns; });
  if (cls == registrations.end()) {
    registrations.push_back(ClassRegistration{ns, {}, std::string(class_name), false, {}});
    cls = std::prev(registrations.end());
  }
  // For an entry that exists already, the latest class name replaces the earlier one, the iterator
  // mark stays once set, and members and finishers are appended. Calls with 2 and then 3
  // properties give one class with 5.
  cls->class_name = std::string(class_name);
  cls->iterator = cls->iterator || iterator;
  for (auto& p : properties) cls->properties.push_back(std::move(p));
  if (finisher != nullptr) cls->finishers.push_back(finisher);
}

void register_module_export(std::optional<std::string> ns, std::string_view name,
                            ExportCallback callback) {
  Registries& r = registries();
  std::unique_lock lock(r.exports_lock);
  r.exports.push_back(ModuleExport{std::move(ns), std::string(name), std::move(callback)});
}

void register_function_export(std::string_view name, napi_callback callback,
                              std::string_view native_name) {
  register_module_export(
      std::nullopt, name,
      [name = std::string(name),
       native_name = std::string(native_name.empty() ? name : native_name),
       callback](napi_env env) -> Result<napi_value> {
        napi_value fn;
        napi_status status =
            sys::napi_create_function(env, name.data(), name.size(), callback, nullptr, &fn);
        if (status != napi_ok)
          return std::unexpected(
              napi_failure(status, fmt::format("Failed to register function `{}`", native_name)));
        return fn;
      });
}

void register_module_exports(ModuleHook hook) {
  Registries& r = registries();
  std::unique_lock lock(r.hook_lock);
  // There is one hook: a later call replaces the earlier one.
  r.hook = hook;
}

std::optional<napi_ref> get_class_constructor(std::string_view class_name) {
  // Searches the calling thread's classes, so a thread that registered no module gets nullopt. The
  // reference stays in the map for later lookups, so the caller must not delete it.
  auto found = class_constructors.find(class_name);
  if (found == class_constructors.end()) return std::nullopt;
  return found->second;
}

bool is_instance_of_registered(napi_env env, napi_value value, std::string_view class_name) {
  auto ref = get_class_constructor(class_name);
  if (!ref) return false;
  napi_value ctor = nullptr;
  if (sys::napi_get_reference_value(env, *ref, &ctor) != napi_ok || ctor == nullptr) return false;
  bool result = false;
  if (sys::napi_instanceof(env, value, ctor, &result) != napi_ok) {
    // The check can run JavaScript that throws. The exception is dropped, and the value counts as
    // no instance.
    clear_pending_exception(env);
    return false;
  }
  return result;
}

void register_wrapped_instance(void* storage, napi_ref wrap_ref, napi_env env, ClassId id) {
  auto [it, inserted] = wrapped_instances.try_emplace(storage, WrappedInstance{wrap_ref, id});
  // The address is registered already: the new reference and class take over the entry, and the
  // old reference is deleted here because nothing in the map leads to it any more.
  if (!inserted) {
    napi_ref replaced = std::exchange(it->second, WrappedInstance{wrap_ref, id}).wrap_ref;
    sys::napi_delete_reference(env, replaced);
  }
}

bool is_wrapped_instance(const void* storage, ClassId id) {
  auto found = wrapped_instances.find(storage);
  // The pointer is compared and not read, so an unknown address is simply answered with false. The
  // class must match too, which keeps a value of one class from passing as another.
  return found != wrapped_instances.end() && found->second.id == id;
}

std::optional<napi_ref> remove_wrapped_instance(void* storage) {
  auto found = wrapped_instances.find(storage);
  if (found == wrapped_instances.end()) return std::nullopt;
  napi_ref ref = found->second.wrap_ref;
  wrapped_instances.erase(found);
  // The entry is gone, but the reference itself has not been deleted: it passes to the caller.
  return ref;
}

std::size_t wrapped_instance_count() {
  return wrapped_instances.size();
}

bool constructing_from_native() {
  // Reading the flag clears it, so it covers one constructor call; a constructor that runs inside
  // that one sees false unless native code sets the flag again.
  return std::exchange(constructing_flag, false);
}
ConstructingFromNative::ConstructingFromNative() : previous_(constructing_flag) {
  constructing_flag = true;
}
ConstructingFromNative::~ConstructingFromNative() {
  // Puts back what was there before, so a nested guard leaves the outer one's flag as it found it,
  // whether still set or already used up.
  constructing_flag = previous_;
}

napi_value no_constructor(napi_env env, napi_callback_info) {
  // When native code is making the object, no exception is thrown and the wrapping is left to that
  // code.
  if (constructing_from_native()) return nullptr;
  sys::napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

napi_value noop_callback(napi_env, napi_callback_info) {
  return nullptr;
}

void inherit_iterator_prototype(napi_env env, napi_value constructor) {
  auto fail = [&](napi_status status, const char* message) {
    throw_error(env, napi_failure(status, message));
  };
  napi_value global, iterator, class_prototype, iterator_prototype, parent, object,
      set_prototype_of;
  napi_status status = sys::napi_get_global(env, &global);
  if (status != napi_ok) fail(status, "Get global object failed");
  status = sys::napi_get_named_property(env, global, "Iterator", &iterator);
  if (status != napi_ok) fail(status, "Get Global.Iterator failed");
  napi_valuetype type = napi_undefined;
  status = sys::napi_typeof(env, iterator, &type);
  if (status != napi_ok) fail(status, "Get Global.Iterator type failed");
  // A JavaScript engine without a global Iterator class leaves the native class as it is.
  if (type != napi_function) return;
  status = sys::napi_get_named_property(env, constructor, "prototype", &class_prototype);
  if (status != napi_ok) fail(status, "Failed to get class prototype");
  status = sys::napi_get_named_property(env, iterator, "prototype", &iterator_prototype);
  if (status != napi_ok) fail(status, "Failed to get Iterator.prototype");
  status = sys::napi_get_prototype(env, class_prototype, &parent);
  if (status != napi_ok) fail(status, "Failed to get class prototype parent");
  bool same = false;
  status = sys::napi_strict_equals(env, parent, iterator_prototype, &same);
  if (status != napi_ok) fail(status, "Failed to compare class prototype parent");
  // The class prototype already inherits from Iterator.prototype, so there is nothing to change.
  if (same) return;
  status = sys::napi_get_named_property(env, global, "Object", &object);
  if (status != napi_ok) fail(status, "Failed to get Object constructor");
  status = sys::napi_get_named_property(env, object, "setPrototypeOf", &set_prototype_of);
  if (status != napi_ok) fail(status, "Failed to get Object.setPrototypeOf");
  // Equals Object.setPrototypeOf(Class.prototype, Iterator.prototype) in JavaScript: instances
  // then inherit the engine's own iterator methods, while the class's own members still come
  // first.
  napi_value args[2] = {class_prototype, iterator_prototype};
  napi_value ignored;
  status = sys::napi_call_function(env, object, set_prototype_of, 2, args, &ignored);
  if (status != napi_ok) fail(status, "Failed to set prototype on object");
}

napi_value register_module(napi_env env, napi_value exports) {
  resolve_napi_api();

  // Only an environment that arrives while the first registration runs waits for it.
  if (env_count.fetch_add(1, std::memory_order_acq_rel) != 0) {
    while (!module_registered.load(std::memory_order_acquire)) VORNEK_CPU_RELAX();
  }
  // Set however this registration ends (also by an exception), so no environment waits forever.
  struct MarkRegistered {
    ~MarkRegistered() { module_registered.store(true, std::memory_order_release); }
  } mark_registered;
  std::shared_ptr<EnvState> state = env_state(env);

  // Passed to both steps below, so that exports and classes share their namespace objects.
  std::set<std::string> made_namespaces;
  define_exports(env, exports, made_namespaces);
  // Replaces this thread's whole map. It is done before the hook runs, so the hook can already
  // look classes up by name.
  class_constructors = define_classes(env, exports, made_namespaces);

  Registries& r = registries();
  {
    std::shared_lock hook_lock(r.hook_lock);
    if (r.hook != nullptr) {
      // The hook runs under a shared hold of hook_lock, so it must not call
      // register_module_exports, which needs the lock for itself.
      auto result = r.hook(env, exports);
      if (!result) throw_error(env, std::move(result.error()));
    }
    // Each environment gets its own release route, so that references are always released on
    // the JavaScript thread of the environment that made them.
    create_release_route(env, *state);
    // The runtime must be up before the host loop is made on it.
    start_runtime();
    if (auto loop = create_host_loop(env, *state); !loop) throw_error(env, std::move(loop.error()));
    // The cleanup hook takes a plain pointer, so it gets a heap copy of the shared pointer;
    // env_cleanup_hook deletes it, or the failure branch below does.
    auto* hook_arg = new std::shared_ptr<EnvState>(state);
    napi_status status = sys::napi_add_env_cleanup_hook(env, env_cleanup_hook, hook_arg);
    if (status != napi_ok) {
      delete hook_arg;
      throw_error(env, napi_failure(status, "Failed to add env cleanup hook"));
    }
  }
  return exports;
}

std::uint64_t live_environment_count() {
  // Includes environments that are still registering, since each is counted at the start of
  // register_module.
  return env_count.load(std::memory_order_acquire);
}

}  // namespace vornek::napi

#undef VORNEK_CPU_RELAX
