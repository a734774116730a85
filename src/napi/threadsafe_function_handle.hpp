#pragma once
// The state shared by every native copy of one Node-API threadsafe function.
//
// Node finalizes a threadsafe function when its last user releases it or when its environment
// is torn down; after that, calling it is a use-after-free. The handle records that
// finalization (aborted) under a read-write lock: calls hold the read lock while they queue, the
// finalize callback takes the write lock, so a call either completes its queueing before the
// function dies or sees it aborted and drops its value. The last native copy releases the
// function unless Node has already finalized it.

#include <memory>
#include <optional>
#include <shared_mutex>

#include "napi/napi_api.hpp"

namespace vornek::napi {

class ThreadsafeFunctionHandle {
 public:
  //! A handle with no function yet (not aborted, referred).
  static std::shared_ptr<ThreadsafeFunctionHandle> create();

  ~ThreadsafeFunctionHandle();
  ThreadsafeFunctionHandle(const ThreadsafeFunctionHandle&) = delete;
  ThreadsafeFunctionHandle& operator=(const ThreadsafeFunctionHandle&) = delete;

  //! Finalize data for napi_create_threadsafe_function: a weak reference to this handle, freed
  //! by thread_finalize().
  static void* finalize_data(const std::shared_ptr<ThreadsafeFunctionHandle>& handle);
  //! The thread-finalize callback to pass along with finalize_data(): marks the handle aborted.
  static void thread_finalize(napi_env env, void* finalize_data, void* hint);

  //! Stores the function once napi_create_threadsafe_function has succeeded.
  void set_function(napi_threadsafe_function fn);

  //! Queues `data` unless the function was finalized; nullopt when it was (nothing queued).
  std::optional<napi_status> call(void* data, napi_threadsafe_function_call_mode mode);

  //! Releases the function now (for the owner that knows it is the last user) and forgets it, so
  //! that the final drop releases nothing. nullopt when there was nothing to release.
  std::optional<napi_status> release_now();

  //! Unreferences the function so it does not keep the event loop alive.
  napi_status unref(napi_env env);

  bool aborted() const;
  bool referred() const { return referred_; }

 private:
  ThreadsafeFunctionHandle() = default;

  mutable std::shared_mutex lock_;
  napi_threadsafe_function fn_ = nullptr;
  bool aborted_ = false;
  bool referred_ = true;
};

}  // namespace vornek::napi
