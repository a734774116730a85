#pragma once
// The one-shot slot behind builders, pipelines and stage objects: a value under a plain lock,
// present until the operation that consumes the object takes it out. Bodies that run on the task
// runtime reach the slot through a shared pointer, so it outlives the JavaScript object if need
// be. The lock is held only while a field is changed, copied or taken, never across a wait.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vornek::node::pipeline_area {

template <class T>
class Locked {
 public:
  explicit Locked(T value) : value_(std::move(value)) {}

  //! The value, leaving the slot empty for good; nullopt when it was taken already.
  std::optional<T> take() {
    std::lock_guard guard(lock_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  //! Runs `fn` with the slot's optional value under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard guard(lock_);
    return std::forward<F>(fn)(value_);
  }

 private:
  std::mutex lock_;
  std::optional<T> value_;
};

//! A new shared slot holding `value`.
template <class T>
std::shared_ptr<Locked<T>> make_locked(T value) {
  return std::make_shared<Locked<T>>(std::move(value));
}

}  // namespace vornek::node::pipeline_area
