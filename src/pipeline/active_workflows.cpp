/*
 * Guards one vector of shared handlers with a mutex that each method locks. Removal swaps the
 * vector into a local, while the two broadcasts call the handlers with the lock still held, so a
 * handler must not call back into the list from there.
 */
#include "pipeline/active_workflows.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "events/input_response_event.hpp"

namespace vornek::pipeline {

void ActiveWorkflowList::add(Entry handler) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(handler));
}

void ActiveWorkflowList::replace_all(Entry handler) {
  std::vector<Entry> released;
  std::lock_guard lock(mutex_);
  released.swap(entries_);
  entries_.push_back(std::move(handler));
  // `released` goes after the lock (declared before the guard).
}

void ActiveWorkflowList::clear() {
  // Declared ahead of the guard for the same reason as in replace_all().
  std::vector<Entry> released;
  std::lock_guard lock(mutex_);
  released.swap(entries_);
}

void ActiveWorkflowList::resume_all_in_place() const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) (void)entry->resume_in_place();
}

void ActiveWorkflowList::forward_input_response(const std::string& request_id,
                                                const events::JsonValue& response) const {
  std::lock_guard lock(mutex_);
  // A fresh event is built for each entry.
  for (const auto& entry : entries_)
    (void)entry->respond_to_input(events::InputResponseEvent(request_id, response));
}

std::size_t ActiveWorkflowList::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vornek::pipeline
