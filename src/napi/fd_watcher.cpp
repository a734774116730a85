#include "napi/fd_watcher.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "napi/env_handle.hpp"
#include "napi/guarded_call.hpp"

namespace vornek::napi {
namespace {

using HostDescriptor = runtime::HostLoop::HostDescriptor;

// One descriptor polled by the environment's event loop. The handle holds the record until its
// close callback (EnvHandle); the engine's HostDescriptor shares it, and either may go first.
struct PolledDescriptor : EnvHandle<PolledDescriptor, uv_poll_t> {
  napi_env env = nullptr;
  std::thread::id js_thread;
  HostDescriptor::Ready ready;
  //! The async resource the callbacks run in, as Node's own callbacks run in theirs.
  napi_async_context async_context = nullptr;
  int polled = 0;  //!< the libuv events polled for
  //! Polled for nothing any more, though the handle still polls (see watch()).
  bool stop_at_report = false;
  //! Set when the engine let go of it off the JavaScript thread, which must not touch the
  //! handle: its next callback, or the environment's end, closes it instead.
  std::atomic<bool> abandoned{false};

  bool watch(unsigned events) {
    if (closing()) return true;
    int wanted = 0;
    if ((events & HostDescriptor::kReadable) != 0) wanted |= UV_READABLE;
    if ((events & HostDescriptor::kWritable) != 0) wanted |= UV_WRITABLE;
    stop_at_report = wanted == 0 && polled != 0;
    // Watching for nothing leaves the handle polling until its next report, which then stops
    // it: a task woken by a report mostly waits again at once for the same event (a reader's
    // next read), which then finds it polled already, where stopping at once and starting
    // again cost the loop two system calls at every readiness.
    if (wanted == polled || stop_at_report) return true;
    polled = 0;
    if (wanted == 0) return sys::uv_poll_stop(uv_handle()) == 0;
    if (sys::uv_poll_start(uv_handle(), wanted, on_poll) != 0) return false;
    polled = wanted;
    return true;
  }

  static void on_poll(uv_poll_t* handle, int status, int events) {
    auto* polled = static_cast<PolledDescriptor*>(handle->data);
    if (polled->abandoned.load(std::memory_order_acquire)) {
      polled->close_handle();
      return;
    }
    if (polled->stop_at_report) {
      polled->stop_at_report = false;
      polled->polled = 0;
      (void)sys::uv_poll_stop(handle);
      return;
    }
    unsigned ready = 0;
    if (status < 0) {
      // libuv stopped the handle: what was waited for goes on, and its read or write says why.
      polled->polled = 0;
      ready = HostDescriptor::kReadable | HostDescriptor::kWritable;
    } else {
      // A hang-up reads as the end of the stream.
      if ((events & (UV_READABLE | UV_DISCONNECT)) != 0) ready |= HostDescriptor::kReadable;
      if ((events & UV_WRITABLE) != 0) ready |= HostDescriptor::kWritable;
    }
    polled->report(ready);
  }

  // Runs the engine's callback in a callback scope, as Node runs its own: the microtasks that the
  // woken tasks queue (a settled promise's reactions) run before the callback returns. The
  // callback may destroy the engine's side of the watch, which closes the handle; this record
  // stays until the close callback.
  void report(unsigned events) {
    napi_handle_scope handles = nullptr;
    if (sys::napi_open_handle_scope(env, &handles) != napi_ok) return;
    napi_callback_scope scope = nullptr;
    // The resource is the async context's own (the argument is no longer read).
    const bool scoped =
        sys::napi_open_callback_scope(env, nullptr, async_context, &scope) == napi_ok;
    ready(events);
    // No JavaScript called us: an exception the tasks left would fail every later call.
    clear_pending_exception(env);
    if (scoped) (void)sys::napi_close_callback_scope(env, scope);
    (void)sys::napi_close_handle_scope(env, handles);
  }

  // The environment ends: its waits end with false, before the handle closes.
  void on_environment_end() {
    if (!closing() && ready) ready(HostDescriptor::kGone);
  }

  // The handle has closed. The environment is still there: an asynchronous cleanup hook that has
  // not said it is done keeps it. The engine's callback goes now, while the handle still holds
  // this record.
  void on_handle_closed() {
    if (async_context != nullptr) (void)sys::napi_async_destroy(env, async_context);
    ready = nullptr;
  }
};

class PolledHostDescriptor final : public HostDescriptor {
 public:
  explicit PolledHostDescriptor(std::shared_ptr<PolledDescriptor> polled)
      : polled_(std::move(polled)) {}
  ~PolledHostDescriptor() override {
    if (std::this_thread::get_id() == polled_->js_thread) {
      polled_->close_handle();
    } else {
      polled_->abandoned.store(true, std::memory_order_release);
    }
  }

  bool watch(unsigned events) override { return polled_->watch(events); }

 private:
  std::shared_ptr<PolledDescriptor> polled_;
};

napi_async_context make_async_context(napi_env env) {
  napi_value name = nullptr;
  napi_async_context context = nullptr;
  if (sys::napi_create_string_utf8(env, "vornek_fd_watch", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      sys::napi_async_init(env, nullptr, name, &context) != napi_ok)
    return nullptr;
  return context;
}

std::unique_ptr<HostDescriptor> poll_descriptor(napi_env env, int fd, HostDescriptor::Ready ready) {
  uv_loop_t* loop = PolledDescriptor::event_loop_of(env);
  if (loop == nullptr) return nullptr;
  napi_handle_scope handles = nullptr;
  if (sys::napi_open_handle_scope(env, &handles) != napi_ok) return nullptr;
  napi_async_context async_context = make_async_context(env);
  (void)sys::napi_close_handle_scope(env, handles);
  if (async_context == nullptr) return nullptr;

  auto polled = std::make_shared<PolledDescriptor>();
  polled->env = env;
  polled->js_thread = std::this_thread::get_id();
  polled->ready = std::move(ready);
  polled->async_context = async_context;
  // Fails for what the event loop cannot poll (a regular file), or a descriptor it watches
  // already; the runtime's reactor watches those instead.
  if (sys::uv_poll_init(loop, polled->uv_handle(), fd) != 0) {
    (void)sys::napi_async_destroy(env, async_context);
    return nullptr;
  }
  if (!PolledDescriptor::bind(polled, env)) return nullptr;
  return std::make_unique<PolledHostDescriptor>(std::move(polled));
}

}  // namespace

runtime::HostLoop::DescriptorWatcher descriptor_watcher(napi_env env) {
  return [env](int fd, HostDescriptor::Ready ready) {
    return poll_descriptor(env, fd, std::move(ready));
  };
}

}  // namespace vornek::napi
