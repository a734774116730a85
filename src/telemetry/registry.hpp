#pragma once
// The span registry, innermost part of the subscriber: assigns span identifiers, keeps each
// open span's metadata, recorded fields, parent and extensions, counts its references, and
// tracks each thread's stack of entered spans.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telemetry/callsite.hpp"
#include "telemetry/extensions.hpp"
#include "telemetry/field.hpp"
#include "telemetry/recorded_field.hpp"
#include "telemetry/span.hpp"

namespace vornek::telemetry {

//! One open span as the registry keeps it.
struct SpanData {
  SpanData(SpanId id, const Metadata& metadata, SpanId parent)
      : id(id), metadata(&metadata), parent(parent) {}

  const SpanId id;
  const Metadata* const metadata;
  const SpanId parent;               //!< 0 for a root; the child holds a reference to it
  std::atomic<std::size_t> refs{1};  //!< Span handles plus open children

  mutable std::mutex mutex;           //!< guards the two members below
  std::vector<RecordedField> fields;  //!< in the order first recorded
  Extensions extensions;
};

//! A layer's view of one open span. Holding it keeps the span's data alive, not the span open.
class SpanRef {
 public:
  explicit SpanRef(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}

  SpanId id() const noexcept { return data_->id; }
  const Metadata& metadata() const noexcept { return *data_->metadata; }
  std::string_view name() const noexcept { return data_->metadata->name; }
  SpanId parent() const noexcept { return data_->parent; }

  //! Calls `f(const std::vector<RecordedField>&)` under the span's lock.
  template <class F>
  decltype(auto) with_fields(F&& f) const {
    std::lock_guard lock(data_->mutex);
    return std::forward<F>(f)(std::as_const(data_->fields));
  }
  //! Calls `f(Extensions&)` under the span's lock. Do not call back into the registry from `f`.
  template <class F>
  decltype(auto) with_extensions(F&& f) const {
    std::lock_guard lock(data_->mutex);
    return std::forward<F>(f)(data_->extensions);
  }

 private:
  std::shared_ptr<SpanData> data_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  //! Opens a span with one reference owned by the caller. A parent that is not open is ignored
  //! (the span becomes a root); an open parent gains a reference held by the child.
  SpanRef create(const Metadata& metadata, SpanId parent, std::span<const Field> fields);
  //! Opens a span under an identifier that another registry gave it, as create() does
  //! otherwise: a span journal's replay mirrors the spans of the registry it was fed from. `id`
  //! must not be open here, and a registry that mirrors creates no spans of its own.
  SpanRef mirror(SpanId id, const Metadata& metadata, SpanId parent, std::span<const Field> fields);

  //! The open span `id`, if any.
  std::optional<SpanRef> get(SpanId id) const;

  //! Records values on an open span: replaces fields of the same name, appends new ones.
  void record(SpanId id, std::span<const Field> fields);

  //! Adds a reference to an open span.
  void clone(SpanId id) noexcept;
  //! Drops a reference; true when it was the last one. The span stays readable until remove().
  bool release(SpanId id) noexcept;
  //! Forgets a span whose last reference is gone; returns its parent (whose reference the
  //! caller now has to release), or 0.
  SpanId remove(SpanId id) noexcept;

  //! The thread's stack of entered spans of this registry.
  void push_entered(SpanId id);
  //! Removes the innermost entry of `id` from the thread's stack; false when it was not there.
  bool pop_entered(SpanId id) noexcept;
  //! The thread's current span: the innermost entered span (0 when none).
  SpanId current() const noexcept;

  //! The number of open spans (tests use it to check that spans close).
  std::size_t open_count() const;

 private:
  std::shared_ptr<SpanData> find(SpanId id) const;
  SpanRef open(SpanId id, const Metadata& metadata, SpanId parent, std::span<const Field> fields);

  mutable std::shared_mutex lock_;
  std::unordered_map<SpanId, std::shared_ptr<SpanData>> spans_;
  std::atomic<SpanId> next_id_{1};
};

}  // namespace vornek::telemetry
