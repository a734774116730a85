#include "napi/threadsafe_function_handle.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "common/fatal.hpp"
#include "napi/status.hpp"

namespace vornek::napi {

std::shared_ptr<ThreadsafeFunctionHandle> ThreadsafeFunctionHandle::create() {
  return std::shared_ptr<ThreadsafeFunctionHandle>(new ThreadsafeFunctionHandle());
}

ThreadsafeFunctionHandle::~ThreadsafeFunctionHandle() {
  std::shared_lock lock(lock_);
  if (aborted_ || fn_ == nullptr) return;
  napi_status status = sys::napi_release_threadsafe_function(fn_, napi_tsfn_release);
  if (status != napi_ok) {
    fatal(fmt::format("Threadsafe Function release failed {}", status_name(map_status(status))));
  }
}

void* ThreadsafeFunctionHandle::finalize_data(
    const std::shared_ptr<ThreadsafeFunctionHandle>& handle) {
  return new std::weak_ptr<ThreadsafeFunctionHandle>(handle);
}

void ThreadsafeFunctionHandle::thread_finalize(napi_env, void* finalize_data, void*) {
  auto* weak = static_cast<std::weak_ptr<ThreadsafeFunctionHandle>*>(finalize_data);
  if (auto handle = weak->lock()) {
    std::unique_lock lock(handle->lock_);
    handle->aborted_ = true;
  }
  delete weak;
}

void ThreadsafeFunctionHandle::set_function(napi_threadsafe_function fn) {
  std::unique_lock lock(lock_);
  fn_ = fn;
}

std::optional<napi_status> ThreadsafeFunctionHandle::call(void* data,
                                                          napi_threadsafe_function_call_mode mode) {
  std::shared_lock lock(lock_);
  if (aborted_ || fn_ == nullptr) return std::nullopt;
  return sys::napi_call_threadsafe_function(fn_, data, mode);
}

std::optional<napi_status> ThreadsafeFunctionHandle::release_now() {
  std::unique_lock lock(lock_);
  if (aborted_ || fn_ == nullptr) return std::nullopt;
  napi_threadsafe_function fn = std::exchange(fn_, nullptr);
  return sys::napi_release_threadsafe_function(fn, napi_tsfn_release);
}

napi_status ThreadsafeFunctionHandle::unref(napi_env env) {
  std::unique_lock lock(lock_);
  if (aborted_ || fn_ == nullptr) return napi_ok;
  napi_status status = sys::napi_unref_threadsafe_function(env, fn_);
  if (status == napi_ok) referred_ = false;
  return status;
}

bool ThreadsafeFunctionHandle::aborted() const {
  std::shared_lock lock(lock_);
  return aborted_;
}

}  // namespace vornek::napi
