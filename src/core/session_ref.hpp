#pragma once
// The session reference registry: the objects of a run that are not JSON (JavaScript objects,
// connections, model handles), each kept under a random RegistryKey that can travel inside
// events and state. An entry may also carry a serializer view that a snapshot can write, or
// stand for an object that lives on another node (RemoteRefDescriptor).
//
// The registry is shared (std::shared_ptr) by the run's context, its handler and result, and by
// the other runs it is handed to. Its entries sit behind one fair async reader-writer lock; a
// second map, native_sync, behind a blocking mutex, serves callers that cannot wait (the
// JavaScript thread). No operation holds both, nor holds either while it waits on anything
// else, and objects leave the registry only after the lock is released: a destructor may come
// back into the registry.
//
// The async operations are lazy awaitables that keep the registry's state alive themselves:
// the handle they were called on may go away before they are awaited.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/remote_ref_descriptor.hpp"
#include "core/session_ref_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {

//! How long an entry is meant to live. Only the snapshot acts on it (it purges UntilSnapshot
//! entries first); the registry stores and reports it. The value is the number (0 to 3).
enum class RefLifetime : std::uint8_t {
  UntilContextDrop = 0,  //!< what every entry the registry creates by itself gets
  UntilExplicitDrop = 1,
  UntilSnapshot = 2,
  UntilParentFinish = 3,
};

//! Each lifetime with its name, in value order; used in both directions.
inline constexpr std::array<std::pair<RefLifetime, std::string_view>, 4> kRefLifetimeNames = {{
    {RefLifetime::UntilContextDrop, "UntilContextDrop"},
    {RefLifetime::UntilExplicitDrop, "UntilExplicitDrop"},
    {RefLifetime::UntilSnapshot, "UntilSnapshot"},
    {RefLifetime::UntilParentFinish, "UntilParentFinish"},
}};

constexpr std::string_view ref_lifetime_name(RefLifetime lifetime) noexcept {
  return kRefLifetimeNames[static_cast<std::size_t>(lifetime)].second;
}

constexpr std::optional<RefLifetime> ref_lifetime_from_name(std::string_view name) noexcept {
  for (const auto& [lifetime, text] : kRefLifetimeNames) {
    if (text == name) return lifetime;
  }
  return std::nullopt;
}

//! An object that a snapshot can write. Its concrete type's identity is typeid of the object.
class SessionRefSerializable {
 public:
  virtual ~SessionRefSerializable() = default;
  //! The object's bytes, for the decoder named by type_tag().
  virtual std::expected<std::vector<std::uint8_t>, SessionRefError> serialize() const = 0;
  //! Names the decoder that restores the object from its bytes.
  virtual std::string type_tag() const = 0;
};

//! A shared live object of any type, with the identity of its concrete (most derived) type.
//! Empty stands for "no object".
class LiveObject {
 public:
  LiveObject() = default;
  //! As of(object): a shared object converts implicitly.
  template <class T>
  LiveObject(std::shared_ptr<T> object)  // NOLINT: implicit, so calls read like their objects
      : LiveObject(of(std::move(object))) {}

  //! Shares `object`; a null `object` gives an empty LiveObject. For a polymorphic T the
  //! concrete type is the dynamic one.
  template <class T>
  static LiveObject of(std::shared_ptr<T> object) {
    static_assert(!std::is_const_v<T>, "live objects are shared mutable");
    LiveObject out;
    if (!object) return out;
    if constexpr (std::is_polymorphic_v<T>) {
      out.type_ = &typeid(*object);
      void* most_derived = dynamic_cast<void*>(object.get());
      out.ptr_ = std::shared_ptr<void>(std::move(object), most_derived);
    } else {
      out.type_ = &typeid(T);
      out.ptr_ = std::move(object);
    }
    return out;
  }

  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  //! The concrete type; null when empty.
  const std::type_info* type() const noexcept { return type_; }
  //! The object's address (of its most derived object); null when empty.
  const std::shared_ptr<void>& pointer() const noexcept { return ptr_; }

  //! The object when its concrete type is exactly T (a base class of it does not match).
  template <class T>
  std::shared_ptr<T> as() const noexcept {
    if (!ptr_ || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(ptr_);
  }

  //! The same object.
  friend bool operator==(const LiveObject& a, const LiveObject& b) noexcept {
    return a.ptr_ == b.ptr_;
  }

 private:
  std::shared_ptr<void> ptr_;
  const std::type_info* type_ = nullptr;
};

//! One key's entry. Local: `value` present; remote: `remote` present (both may be); an entry
//! with neither (a clone of a remote-only entry) is hollow.
struct RegistryEntry {
  std::optional<RemoteRefDescriptor> remote;
  //! What a snapshot can keep of the entry; null when nothing.
  std::shared_ptr<const SessionRefSerializable> serializer;
  LiveObject value;
  RefLifetime lifetime = RefLifetime::UntilContextDrop;
};

//! An object that is both a live object and a SessionRefSerializable: the two views of it.
struct SerializableObject {
  template <class T>
  requires std::derived_from<T, SessionRefSerializable> SerializableObject(
      std::shared_ptr<T> object)  // NOLINT: implicit, as the object itself
      : view(object), value(LiveObject::of(std::move(object))) {}

  std::shared_ptr<const SessionRefSerializable> view;
  LiveObject value;
};

namespace detail {
struct RegistryState;
}

class SessionRefRegistry {
 public:
  using KeyResult = std::expected<RegistryKey, SessionRefError>;
  using SerializerView = std::shared_ptr<const SessionRefSerializable>;

  //! An empty registry.
  SessionRefRegistry();
  ~SessionRefRegistry();
  SessionRefRegistry(const SessionRefRegistry&) = delete;
  SessionRefRegistry& operator=(const SessionRefRegistry&) = delete;

  // Inserting. Every insert of a local entry fails with CapacityExceeded when the registry
  // already holds kSessionRefCapacity entries of any kind; nothing is stored then and the
  // object handed in is released.

  //! Stores `value` (no descriptor, no serializer) under a fresh random key.
  runtime::Awaitable<KeyResult> insert(LiveObject value, RefLifetime lifetime) const;

  //! Stores the object as value and as serializer, lifetime UntilContextDrop, under a fresh key.
  runtime::Awaitable<KeyResult> insert_serializable(SerializableObject object) const;

  //! The same under the given key, replacing any entry there. The capacity check counts every
  //! entry, the one being replaced too.
  runtime::Awaitable<std::expected<void, SessionRefError>> insert_with_key(
      RegistryKey key, SerializableObject object) const;

  //! insert(value, UntilContextDrop), then the same object under the same key in native_sync.
  runtime::Awaitable<KeyResult> insert_native(LiveObject value) const;

  //! Sets (or replaces) the descriptor of the entry under `key`, keeping the rest; without an
  //! entry adds a remote-only one (lifetime UntilContextDrop). Replacing a descriptor never
  //! fails; giving one to an entry without one, or adding an entry, fails with
  //! CapacityExceeded when kSessionRefCapacity entries already carry a descriptor (local
  //! entries do not count here).
  runtime::Awaitable<std::expected<void, SessionRefError>> insert_remote(
      RegistryKey key, RemoteRefDescriptor descriptor) const;

  // Looking up (read lock). An absent key answers nothing.

  //! The live object; empty for an absent key or an entry without one.
  runtime::Awaitable<LiveObject> get(RegistryKey key) const;
  //! The live object when its concrete type is exactly T, else null.
  template <class T>
  runtime::Awaitable<std::shared_ptr<T>> get_as(RegistryKey key) const {
    return cast_to<T>(get(key));
  }
  //! The entry's serializer view, or null.
  runtime::Awaitable<SerializerView> get_serializable(RegistryKey key) const;
  runtime::Awaitable<std::optional<RemoteRefDescriptor>> get_remote(RegistryKey key) const;
  //! The key exists and carries a descriptor.
  runtime::Awaitable<bool> is_remote(RegistryKey key) const;
  //! (key, descriptor) of every entry with a descriptor, in no particular order.
  runtime::Awaitable<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> remote_entries()
      const;
  //! The lifetime of an entry of any kind; nothing for an absent key.
  runtime::Awaitable<std::optional<RefLifetime>> lifetime_of(RegistryKey key) const;
  //! The keys of the live entries, in no particular order.
  runtime::Awaitable<std::vector<RegistryKey>> keys() const;
  //! The number of live entries.
  runtime::Awaitable<std::size_t> len() const;
  //! No live entry (remote-only and hollow entries do not count).
  runtime::Awaitable<bool> is_empty() const;
  //! (key, view) of every entry with a serializer view.
  runtime::Awaitable<std::vector<std::pair<RegistryKey, SerializerView>>> serializable_entries()
      const;

  // Removing.

  //! Removes the entry of any kind and answers its live object (empty when it had none or the
  //! key is absent). The key leaves native_sync too.
  runtime::Awaitable<LiveObject> remove(RegistryKey key) const;
  //! Removes every entry, then every native_sync object; answers how many entries there were.
  runtime::Awaitable<std::size_t> drain() const;

  // Copying and moving entries.

  //! Stores a copy of the entry under a fresh key: object and serializer shared, same lifetime,
  //! no descriptor. KeyNotFound for an absent key (checked first), then the capacity rule.
  runtime::Awaitable<KeyResult> clone_ref(RegistryKey key) const;
  //! Moves the entry under `key` from `from` into this registry, under the same key, replacing
  //! any entry there; the key leaves `from`'s native_sync too. KeyNotFound when `from` lacks it;
  //! CapacityExceeded when this registry holds kSessionRefCapacity entries (then `from` keeps
  //! the entry). With `from` being this registry: answers the key, or KeyNotFound, and changes
  //! nothing. Never holds both registries' locks; between storing here and removing there the
  //! entry is visible in both.
  runtime::Awaitable<KeyResult> transfer_ref(const SessionRefRegistry& from, RegistryKey key) const;

  // native_sync: plain blocking calls, each holding the mutex for one map operation.

  //! The object under `key` in native_sync; empty when none.
  LiveObject get_native_sync(const RegistryKey& key) const;
  //! Removes the object under `key` from native_sync and answers it; empty when none.
  LiveObject take_native_sync(const RegistryKey& key) const;

 private:
  // `Pending` is Awaitable<LiveObject>, a template parameter so that this header needs only the
  // awaitable's declaration.
  template <class T, class Pending>
  static runtime::Awaitable<std::shared_ptr<T>> cast_to(Pending pending) {
    LiveObject object = co_await std::move(pending);
    co_return object.as<T>();
  }

  std::shared_ptr<detail::RegistryState> state_;
};

}  // namespace vornek::core
