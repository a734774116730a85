/*
 * Keeps native threads from using a Node-API threadsafe function after Node has finalized it.
 * create makes one State block owned twice, by the handle and by Node's finalize data, so it
 * outlives whichever side goes first. Every path that touches the function takes the block's lock,
 * then checks aborted and fn: shared for queueing and for the destructor, exclusive where fn or
 * its reference state changes. The finalizer sets aborted under the exclusive lock.
 */
#include "napi/threadsafe_function_handle.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "common/fatal.hpp"
#include "napi/status.hpp"
#include "runtime/hand_overs.hpp"

namespace vornek::napi {

std::pair<std::shared_ptr<ThreadsafeFunctionHandle>, napi_status> ThreadsafeFunctionHandle::create(
    napi_env env, const Options& options) {
  auto state = std::make_shared<State>();
  // Node's finalize data holds the state block too, so the finalize callback can always
  // synchronise with a handle that is being dropped on another thread.
  auto* finalize_data = new std::shared_ptr<State>(state);
  napi_threadsafe_function fn = nullptr;
  napi_status status = sys::napi_create_threadsafe_function(
      env, options.function, nullptr, options.resource_name, 0, 1, finalize_data, thread_finalize,
      options.context, options.call_js, &fn);
  if (status != napi_ok) {
    // No finalizer is registered when creation fails, so the holder is freed here.
    delete finalize_data;
    return {nullptr, status};
  }
  state->fn = fn;
  state->hands_over_work = options.hands_over_work;
  return {std::shared_ptr<ThreadsafeFunctionHandle>(new ThreadsafeFunctionHandle(std::move(state))),
          napi_ok};
}

ThreadsafeFunctionHandle::~ThreadsafeFunctionHandle() {
  // A shared lock is enough because fn is only read, and it still holds off the finalizer until
  // the release call returns.
  std::shared_lock lock(state_->lock);
  if (state_->aborted.load(std::memory_order_acquire) || state_->fn == nullptr) return;
  napi_status status = sys::napi_release_threadsafe_function(state_->fn, napi_tsfn_release);
  if (status != napi_ok && status != napi_closing) {
    fatal(fmt::format("Threadsafe Function release failed {}", status_name(map_status(status))));
  }
}

void ThreadsafeFunctionHandle::thread_finalize(napi_env, void* finalize_data, void*) {
  auto* holder = static_cast<std::shared_ptr<State>*>(finalize_data);
  {
    // The inner scope unlocks before the holder is deleted: that delete may drop the last State
    // reference, and the mutex must not be destroyed while held.
    std::unique_lock lock((*holder)->lock);
    (*holder)->aborted.store(true, std::memory_order_release);
  }
  delete holder;
}

std::optional<napi_status> ThreadsafeFunctionHandle::call(void* data,
                                                          napi_threadsafe_function_call_mode mode) {
  std::shared_lock lock(state_->lock);
  if (state_->aborted.load(std::memory_order_acquire) || state_->fn == nullptr) return std::nullopt;
  if (state_->hands_over_work) runtime::count_hand_over();
  napi_status status = sys::napi_call_threadsafe_function(state_->fn, data, mode);
  // Storing under the shared lock works because aborted is atomic. From here the destructor skips
  // its release, which would otherwise give up a use that Node has already taken back.
  if (status == napi_closing) state_->aborted.store(true, std::memory_order_release);
  return status;
}

std::optional<napi_status> ThreadsafeFunctionHandle::release_now() {
  std::unique_lock lock(state_->lock);
  if (state_->aborted.load(std::memory_order_acquire) || state_->fn == nullptr) return std::nullopt;
  // The exclusive lock means no call is still using fn when it is cleared. It is forgotten even if
  // the release fails, so there is no second attempt.
  napi_threadsafe_function fn = std::exchange(state_->fn, nullptr);
  return sys::napi_release_threadsafe_function(fn, napi_tsfn_release);
}

napi_status ThreadsafeFunctionHandle::unref(napi_env env) {
  std::unique_lock lock(state_->lock);
  if (state_->aborted.load(std::memory_order_acquire) || state_->fn == nullptr) return napi_ok;
  napi_status status = sys::napi_unref_threadsafe_function(env, state_->fn);
  // The flag follows only a change that Node accepted; an unusable function returns napi_ok above
  // and leaves it as it was.
  if (status == napi_ok) referred_ = false;
  return status;
}

napi_status ThreadsafeFunctionHandle::ref(napi_env env) {
  std::unique_lock lock(state_->lock);
  if (state_->aborted.load(std::memory_order_acquire) || state_->fn == nullptr) return napi_ok;
  napi_status status = sys::napi_ref_threadsafe_function(env, state_->fn);
  if (status == napi_ok) referred_ = true;
  return status;
}

// Takes no lock, so a false answer can be out of date at once; call repeats the check under the
// lock.
bool ThreadsafeFunctionHandle::aborted() const {
  return state_->aborted.load(std::memory_order_acquire);
}

}  // namespace vornek::napi
