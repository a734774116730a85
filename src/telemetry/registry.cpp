/*
 * Keeps open spans in a map under a reader-writer lock, with each span's fields behind a mutex of
 * its own. References decide when a span closes: it starts with one, each child opened under it
 * adds one, and once release() returns true the caller calls remove() and releases the parent that
 * returns. Entered spans live apart, in a per-thread stack that touches neither the map nor the
 * counts.
 */
#include "telemetry/registry.hpp"

#include <algorithm>
#include <string>

namespace vornek::telemetry {

namespace {

struct EnteredEntry {
  const Registry* registry;
  SpanId id;
};

// One stack per thread shared by all registries: there is one subscriber in production, and the
// entries name their registry so that a test's own subscriber keeps a stack of its own.
thread_local std::vector<EnteredEntry> entered_stack;

}  // namespace

SpanRef Registry::create(const Metadata& metadata, SpanId parent, std::span<const Field> fields) {
  // Relaxed order is enough because the ids only have to differ; counting starts at 1, which
  // leaves 0 to mean no span.
  return open(next_id_.fetch_add(1, std::memory_order_relaxed), metadata, parent, fields);
}

SpanRef Registry::mirror(SpanId id, const Metadata& metadata, SpanId parent,
                         std::span<const Field> fields) {
  return open(id, metadata, parent, fields);
}

SpanRef Registry::open(SpanId id, const Metadata& metadata, SpanId parent,
                       std::span<const Field> fields) {
  // Copy the values (and render displayed objects) before taking the registry's lock.
  std::vector<RecordedField> recorded;
  recorded.reserve(fields.size());
  for (const Field& field : fields)
    recorded.push_back(RecordedField{std::string(field.name), RecordedValue(field.value)});

  // Held from the parent's lookup to the insertion, so that the parent cannot be removed before
  // the child's reference to it is counted.
  std::unique_lock lock(lock_);
  if (parent != 0) {
    auto found = spans_.find(parent);
    if (found == spans_.end()) {
      parent = 0;
    } else {
      found->second->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  auto data = std::make_shared<SpanData>(id, metadata, parent);
  data->fields = std::move(recorded);
  spans_.emplace(id, data);
  return SpanRef(std::move(data));
}

std::shared_ptr<SpanData> Registry::find(SpanId id) const {
  std::shared_lock lock(lock_);
  auto found = spans_.find(id);
  return found == spans_.end() ? nullptr : found->second;
}

std::optional<SpanRef> Registry::get(SpanId id) const {
  if (id == 0) return std::nullopt;
  auto data = find(id);
  if (!data) return std::nullopt;
  return SpanRef(std::move(data));
}

void Registry::record(SpanId id, std::span<const Field> fields) {
  auto data = find(id);
  if (!data) return;
  std::lock_guard lock(data->mutex);
  for (const Field& field : fields) {
    // With a=1, b=2 held, recording a=3, c=4 leaves a=3, b=2, c=4.
    auto same_name = std::ranges::find(data->fields, field.name, &RecordedField::name);
    if (same_name != data->fields.end()) {
      same_name->value = RecordedValue(field.value);
    } else {
      data->fields.push_back(RecordedField{std::string(field.name), RecordedValue(field.value)});
    }
  }
}

void Registry::clone(SpanId id) noexcept {
  std::shared_lock lock(lock_);
  auto found = spans_.find(id);
  if (found != spans_.end()) found->second->refs.fetch_add(1, std::memory_order_relaxed);
}

bool Registry::release(SpanId id) noexcept {
  std::shared_lock lock(lock_);
  auto found = spans_.find(id);
  if (found == spans_.end()) return false;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  return found->second->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

SpanId Registry::remove(SpanId id) noexcept {
  std::shared_ptr<SpanData> removed;  // destroyed after the lock is released
  std::unique_lock lock(lock_);
  auto found = spans_.find(id);
  if (found == spans_.end()) return 0;
  removed = std::move(found->second);
  spans_.erase(found);
  return removed->parent;
}

void Registry::push_entered(SpanId id) {
  entered_stack.push_back(EnteredEntry{this, id});
}

bool Registry::pop_entered(SpanId id) noexcept {
  // Spans may be left out of order: popping 2 from 1, 2, 3 leaves 1, 3, and 3 stays current.
  for (auto it = entered_stack.rbegin(); it != entered_stack.rend(); ++it) {
    if (it->registry == this && it->id == id) {
      // A reverse iterator's base() is one past its element, hence the step with std::next first.
      entered_stack.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

SpanId Registry::current() const noexcept {
  for (auto it = entered_stack.rbegin(); it != entered_stack.rend(); ++it)
    if (it->registry == this) return it->id;
  return 0;
}

std::size_t Registry::open_count() const {
  std::shared_lock lock(lock_);
  return spans_.size();
}

}  // namespace vornek::telemetry
