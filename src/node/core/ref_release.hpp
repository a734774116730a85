#pragma once
// Pinning the JavaScript objects an asynchronous member works on until its promise has settled.
//
// The member takes one persistent reference (count 1) on `this` and on every class instance it
// borrows, before it converts anything; the references travel with the call as a RefRelease,
// the promise's settle hook, which unrefs and deletes them in order right after the promise has
// settled, on the JavaScript thread. A call that fails before its body starts drops the hook on
// that thread, which releases what it took. A hook that never reaches the JavaScript thread (the
// environment is going away) makes no Node-API call: its references go with the environment.

#include <functional>  // std::move_only_function, which napi/deferred.hpp uses
#include <memory>
#include <span>
#include <vector>

#include "napi/deferred.hpp"
#include "napi/error.hpp"

namespace vornek::napi {
class EnvState;
}

namespace vornek::node::workflow_state {

class RefRelease {
 public:
  RefRelease(std::shared_ptr<napi::EnvState> owner, std::vector<napi_ref> refs);
  RefRelease(RefRelease&& other) noexcept;
  RefRelease& operator=(RefRelease&&) = delete;
  RefRelease(const RefRelease&) = delete;
  RefRelease& operator=(const RefRelease&) = delete;
  //! Unrun: releases on its own live JavaScript thread, elsewhere leaves the references.
  ~RefRelease();

  //! Unrefs and deletes every reference in order (JavaScript thread of `env`). A failing call
  //! breaks an invariant and stops the process with "failed to delete napi ref".
  void run(napi_env env);

 private:
  std::shared_ptr<napi::EnvState> owner_;
  std::vector<napi_ref> refs_;
};

//! References on `values`, in order, as a settle hook. A null handle fails with "referenced ptr
//! is null" (InvalidArg), a reference Node-API refuses with "failed to create napi ref" (its
//! status); the references taken before are released first.
napi::Result<napi::SettleHook> pin_until_settled(napi_env env, std::span<const napi_value> values);

}  // namespace vornek::node::workflow_state
