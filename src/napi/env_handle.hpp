#pragma once
// A libuv handle of one environment's event loop, which its owner derives from
// (`struct Poller : EnvHandle<Poller, uv_idle_t>`). The handle is unreferenced: it never keeps
// Node running. uv_close() ends only in the handle's close callback, a later turn of the loop, so
// the handle holds its owner until then, and an asynchronous cleanup hook closes it when the
// environment ends: Node runs the loop for such a hook before it closes the loop (a worker's loop
// refuses to close with a handle open).
//
// The owner may declare steps of its own, which hide the defaults here (they do nothing):
// - on_environment_end(), in that cleanup hook, before the handle closes;
// - on_handle_closed(), in the close callback, before the cleanup hook is removed: the
//   environment is still there, as a hook that has not said it is done keeps it, and so is the
//   owner.

#include <memory>
#include <utility>

#include "napi/napi_api.hpp"

namespace vornek::napi {

template <typename Owner, typename UvHandle>
class EnvHandle {
 public:
  EnvHandle() = default;
  EnvHandle(const EnvHandle&) = delete;
  EnvHandle& operator=(const EnvHandle&) = delete;

  //! The event loop of `env`, on which the owner inits its handle; null when there is none.
  static uv_loop_t* event_loop_of(napi_env env) {
    uv_loop_t* loop = nullptr;
    if (sys::napi_get_uv_event_loop(env, &loop) != napi_ok) return nullptr;
    return loop;
  }

  //! Binds the inited handle of `owner` to `env`. False when the cleanup hook cannot be added:
  //! the handle is then closing already, and the owner goes with its close callback.
  static bool bind(const std::shared_ptr<Owner>& owner, napi_env env) {
    EnvHandle& self = *owner;
    self.handle_.data = owner.get();
    sys::uv_unref(self.base_handle());
    self.held_by_handle_ = owner;
    if (sys::napi_add_async_cleanup_hook(env, on_cleanup, owner.get(), &self.cleanup_) != napi_ok) {
      self.cleanup_ = nullptr;
      self.close_handle();
      return false;
    }
    return true;
  }

  UvHandle* uv_handle() { return &handle_; }
  bool closing() const { return closing_; }

  void close_handle() {
    if (closing_) return;
    closing_ = true;
    sys::uv_close(base_handle(), on_closed);
  }

  // The owner's steps when it declares none.
  void on_environment_end() {}
  void on_handle_closed() {}

 private:
  uv_handle_t* base_handle() { return reinterpret_cast<uv_handle_t*>(&handle_); }

  static void on_cleanup(napi_async_cleanup_hook_handle, void* data) {
    auto* owner = static_cast<Owner*>(data);
    owner->on_environment_end();
    owner->close_handle();
  }

  static void on_closed(uv_handle_t* handle) {
    auto* owner = static_cast<Owner*>(handle->data);
    EnvHandle& self = *owner;
    owner->on_handle_closed();
    if (self.cleanup_ != nullptr) (void)sys::napi_remove_async_cleanup_hook(self.cleanup_);
    std::shared_ptr<Owner> last = std::move(self.held_by_handle_);
  }

  UvHandle handle_{};
  napi_async_cleanup_hook_handle cleanup_ = nullptr;
  bool closing_ = false;
  //! The owner itself, until the handle's close callback.
  std::shared_ptr<Owner> held_by_handle_;
};

}  // namespace vornek::napi
