#pragma once
// Per-span storage in which each layer keeps its own record for a span, keyed by the record's
// type: the console formatter keeps the span's formatted fields there, an exporter its
// half-built export record.

#include <memory>
#include <utility>
#include <vector>

namespace vornek::telemetry {

//! A small map from type to one value of that type. Not synchronised: the registry hands it out
//! under the span's lock (SpanRef::with_extensions).
class Extensions {
 public:
  //! The stored value of type T, or null.
  template <class T>
  T* get() noexcept {
    for (auto& entry : entries_)
      if (entry.key == key<T>()) return static_cast<T*>(entry.value.get());
    return nullptr;
  }

  //! Stores `value`, replacing a value of the same type; returns the stored value.
  template <class T>
  T& insert(T value) {
    if (T* existing = get<T>()) {
      *existing = std::move(value);
      return *existing;
    }
    auto* stored = new T(std::move(value));
    entries_.push_back(Entry{key<T>(), Owned(stored, [](void* p) { delete static_cast<T*>(p); })});
    return *stored;
  }

  //! Removes the value of type T; false when there was none.
  template <class T>
  bool remove() noexcept {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key<T>()) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  using Owned = std::unique_ptr<void, void (*)(void*)>;
  struct Entry {
    const void* key;
    Owned value;
  };

  // The address of a per-type variable is the type's key: unique within the binary, and the
  // engine is linked into each addon as a whole, so no two copies of the key meet. Not const, so
  // that no constant merging can give two types one address.
  template <class T>
  static inline char key_of = 0;
  template <class T>
  static const void* key() noexcept {
    return &key_of<T>;
  }

  std::vector<Entry> entries_;
};

}  // namespace vornek::telemetry
