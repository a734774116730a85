#pragma once
// The state shared by every native copy of one Node-API threadsafe function.
//
// Node finalizes a threadsafe function when its last user releases it or when its environment
// is torn down; after that, calling it is a use-after-free. The handle records that
// finalization (aborted) under a read-write lock that Node's finalize callback shares with it:
// calls hold the read lock while they queue, the finalize callback takes the write lock, so a
// call either completes its queueing before the function dies or sees it aborted and drops its
// value. A call answered with napi_closing has given up this thread's use of the function (Node
// took it back), so the handle counts as aborted from then on too. The last native copy
// releases the function unless it was aborted.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "napi/napi_api.hpp"

namespace vornek::napi {

class ThreadsafeFunctionHandle {
 public:
  struct Options {
    napi_value function = nullptr;  //!< JavaScript function, or null with a call_js
    napi_value resource_name = nullptr;
    void* context = nullptr;
    napi_threadsafe_function_call_js call_js = nullptr;
    //! False for a wake-up that only has the thread run what was handed to it another way (the
    //! host loop's, whose posts count themselves): its calls are not hand-overs of their own.
    bool hands_over_work = true;
  };

  //! Creates the threadsafe function (unlimited queue, one thread) and its handle. On failure
  //! the status of napi_create_threadsafe_function.
  static std::pair<std::shared_ptr<ThreadsafeFunctionHandle>, napi_status> create(
      napi_env env, const Options& options);

  ~ThreadsafeFunctionHandle();
  ThreadsafeFunctionHandle(const ThreadsafeFunctionHandle&) = delete;
  ThreadsafeFunctionHandle& operator=(const ThreadsafeFunctionHandle&) = delete;

  //! Queues `data` unless the function is no longer usable; nullopt when it is not (nothing
  //! queued: the caller still owns `data`). napi_closing also leaves `data` with the caller.
  std::optional<napi_status> call(void* data, napi_threadsafe_function_call_mode mode);

  //! Releases the function now (for the owner that knows it is the last user) and forgets it, so
  //! that the final drop releases nothing. nullopt when there was nothing to release.
  std::optional<napi_status> release_now();

  //! Unreferences the function so it does not keep the event loop alive.
  napi_status unref(napi_env env);
  //! References it again: the event loop stays alive while the function lives.
  napi_status ref(napi_env env);

  bool aborted() const;
  bool referred() const { return referred_; }

 private:
  struct State {
    std::shared_mutex lock;
    napi_threadsafe_function fn = nullptr;
    std::atomic<bool> aborted{false};
    bool hands_over_work = true;
  };

  explicit ThreadsafeFunctionHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void thread_finalize(napi_env env, void* finalize_data, void* hint);

  std::shared_ptr<State> state_;
  bool referred_ = true;
};

}  // namespace vornek::napi
