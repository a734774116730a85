/*
 * Ties the release of a JavaScript reference to the thread of its environment, wherever the holder
 * is dropped. On that thread release unrefs and deletes at once; on another it sends the bare
 * reference through the environment's release route, whose callback does the same two steps there.
 * A closing environment, or one with no route, gets no release call.
 */
#include "napi/js_ref.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "common/fatal.hpp"
#include "napi/env_state.hpp"
#include "napi/error.hpp"
#include "napi/threadsafe_function_handle.hpp"

namespace vornek::napi {
namespace {

// The unref and delete texts serve releases on the JavaScript thread, queue_failed those from
// other threads, where its {} takes the status name.
struct ReleaseTexts {
  const char* unref_failed;
  const char* delete_failed;
  const char* queue_failed;
};

ReleaseTexts texts_for(RefKind kind) {
  switch (kind) {
    case RefKind::Buffer:
      return {"Failed to unref Buffer reference in drop",
              "Failed to delete Buffer reference in drop",
              "Call custom GC in Buffer::drop failed {}"};
    case RefKind::ArrayBuffer:
      return {"Failed to unref ArrayBuffer reference in drop",
              "Failed to delete ArrayBuffer reference in drop",
              "Call custom GC in ArrayBuffer::drop failed {}"};
    case RefKind::Error:
      return {"unref error reference failed: {}", "delete error reference failed: {}",
              "Call custom GC in Error::drop failed {}"};
    case RefKind::Value:
      break;
  }
  return {"Failed to unref reference in drop", "Failed to delete reference in drop",
          "Call custom GC in drop failed {}"};
}

// A failed release on the JavaScript thread: errors print a line, the other kinds leave a
// pending exception for the callback that is running.
void report_release_failure(napi_env env, RefKind kind, const char* text, napi_status status) {
  if (kind == RefKind::Error) {
    std::fprintf(stderr, "%s\n",
                 fmt::format(fmt::runtime(text), status_name(map_status(status))).c_str());
    return;
  }
  // The texts of the other kinds hold no {} for a status, so they are thrown as they stand.
  Error(map_status(status), text).throw_into(env);
}

}  // namespace

JsRef::JsRef(napi_ref ref, std::shared_ptr<EnvState> owner, RefKind kind)
    : ref_(ref), owner_(std::move(owner)), kind_(kind) {}

// The source is left with a null reference, so its destructor releases nothing.
JsRef::JsRef(JsRef&& other) noexcept
    : ref_(std::exchange(other.ref_, nullptr)),
      owner_(std::move(other.owner_)),
      kind_(other.kind_) {}

JsRef& JsRef::operator=(JsRef&& other) noexcept {
  // Without this check, assigning an object to itself would release the very reference it should
  // keep.
  if (this != &other) {
    release();
    ref_ = std::exchange(other.ref_, nullptr);
    owner_ = std::move(other.owner_);
    kind_ = other.kind_;
  }
  return *this;
}

JsRef JsRef::create(napi_env env, napi_value value, RefKind kind, napi_status* status) {
  napi_ref ref = nullptr;
  napi_status s = sys::napi_create_reference(env, value, 1, &ref);
  if (status) *status = s;
  // On failure the result has no owner either, so its env() is null.
  if (s != napi_ok) return JsRef();
  return JsRef(ref, env_state(env), kind);
}

napi_env JsRef::env() const {
  return owner_ ? owner_->env() : nullptr;
}

bool JsRef::usable_here() const {
  return ref_ != nullptr && owner_ && !owner_->closing() && owner_->is_current_thread();
}

napi_ref JsRef::take() {
  // The owner stays set, so env() still answers, while the destructor finds nothing to release.
  return std::exchange(ref_, nullptr);
}

void JsRef::release() {
  // Cleared first, so a second release, or the destructor after an explicit one, does nothing.
  napi_ref ref = std::exchange(ref_, nullptr);
  if (ref == nullptr || !owner_) return;
  // The local copy keeps the environment's state alive until this call is done.
  std::shared_ptr<EnvState> owner = std::move(owner_);
  if (owner->closing()) return;
  const ReleaseTexts texts = texts_for(kind_);
  if (owner->is_current_thread()) {
    uint32_t remaining = 0;
    napi_status status = sys::napi_reference_unref(owner->env(), ref, &remaining);
    if (status != napi_ok) report_release_failure(owner->env(), kind_, texts.unref_failed, status);
    // The count made by create goes from 1 to 0 above; deletion then follows even when that unref
    // failed.
    status = sys::napi_delete_reference(owner->env(), ref);
    if (status != napi_ok) report_release_failure(owner->env(), kind_, texts.delete_failed, status);
    return;
  }
  if (!owner->release_route) return;
  std::optional<napi_status> queued = owner->release_route->call(ref, napi_tsfn_blocking);
  // An empty status or napi_closing means that the route is going away, and the reference is left
  // to the environment. Other failures are fatal.
  if (queued && *queued != napi_ok && *queued != napi_closing) {
    fatal(fmt::format(fmt::runtime(texts.queue_failed), status_name(map_status(*queued))));
  }
}

void release_route_call_js(napi_env env, napi_value, void*, void* data) {
  if (env == nullptr || data == nullptr) return;  // the environment is going away
  EnvState* state = current_env_state();
  // The reference is touched only when this thread's current state belongs to the env that the
  // callback was given.
  if (state == nullptr || state->env() != env) return;
  auto ref = static_cast<napi_ref>(data);
  uint32_t remaining = 0;
  napi_status status = sys::napi_reference_unref(env, ref, &remaining);
  if (status != napi_ok) {
    Error(map_status(status), "Failed to unref Buffer reference in Custom GC").throw_into(env);
  }
  status = sys::napi_delete_reference(env, ref);
  if (status != napi_ok) {
    Error(map_status(status), "Failed to delete Buffer reference in Custom GC").throw_into(env);
  }
}

}  // namespace vornek::napi
