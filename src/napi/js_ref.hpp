#pragma once
// An owned count of a persistent reference to a JavaScript value.
//
// The value stays alive while a JsRef holds it; the JsRef itself may travel to and be dropped on
// any thread. Releasing the count is bound to the JavaScript thread of the environment that
// made it: there it happens at once; elsewhere it is queued to that environment's release route
// ("CustomGC"); once the environment is closing nothing is released (the environment takes its
// references with it).

#include <memory>

#include "napi/napi_api.hpp"

namespace vornek::napi {

class EnvState;

//! Which messages a failed release reports; they name the kind of value that held the reference.
enum class RefKind { Buffer, ArrayBuffer, Error, Value };

class JsRef {
 public:
  JsRef() = default;
  JsRef(napi_ref ref, std::shared_ptr<EnvState> owner, RefKind kind);
  JsRef(JsRef&& other) noexcept;
  JsRef& operator=(JsRef&& other) noexcept;
  // An empty reference (most of them: every call's CallInfo has one) has nothing to release.
  ~JsRef() {
    if (ref_ != nullptr) release();
  }

  //! Creates a reference of count 1 to `value`; nullopt-like empty JsRef on failure with `status`.
  static JsRef create(napi_env env, napi_value value, RefKind kind, napi_status* status);

  explicit operator bool() const { return ref_ != nullptr; }
  napi_ref get() const { return ref_; }
  napi_env env() const;
  const std::shared_ptr<EnvState>& owner() const { return owner_; }
  //! True when the calling thread is the owner's JavaScript thread and the owner is alive.
  bool usable_here() const;

  //! Gives up the reference without releasing it (the caller took it over).
  napi_ref take();

  //! Releases the count now, following the rules above.
  void release();

 private:
  napi_ref ref_ = nullptr;
  std::shared_ptr<EnvState> owner_;
  RefKind kind_ = RefKind::Value;
};

//! The callback of an environment's release route: unrefs and deletes one queued reference.
void release_route_call_js(napi_env env, napi_value js_callback, void* context, void* data);

}  // namespace vornek::napi
