#pragma once
// `Context`, `StateNamespace` and `SessionNamespace`: the run context as JavaScript step
// handlers see it. Each object holds a copy of the run's context handle, so every object made
// for one run reads and writes the same state, session objects and registry. None has a
// JavaScript constructor: the step bridge makes the `Context` of a run, and its getters the
// namespaces. Every method returns a promise whose work runs on the task runtime.

#include <memory>
#include <optional>
#include <string_view>

#include "core/context.hpp"
#include "napi/error.hpp"

namespace vornek::node::workflow {

struct JsContext {
  static constexpr std::string_view kJsName = "Context";
  static constexpr std::string_view kNativePath = "vornek_node::workflow::context::JsContext";
  static constexpr bool kModuleLocal = true;  // one a run, made by the step bridge
  core::Context context;
};

struct JsStateNamespace {
  static constexpr std::string_view kJsName = "StateNamespace";
  static constexpr std::string_view kNativePath =
      "vornek_node::workflow::context::JsStateNamespace";
  core::Context context;
};

struct JsSessionNamespace {
  static constexpr std::string_view kJsName = "SessionNamespace";
  static constexpr std::string_view kNativePath =
      "vornek_node::workflow::context::JsSessionNamespace";
  core::Context context;
};

//! The `Context` object of `context`'s run (JavaScript thread): made on the run's first call
//! in this environment, then the same object for every later call while the run goes on.
napi::Result<napi_value> context_instance(napi_env env, const core::Context& context);

//! An object the binding keeps beside the run's `Context` object while the run goes on (the
//! external that holds the run's step waits, see step_bridge.cpp): made by `make` on the run's
//! first use in this environment, then the same one. Nothing when the run has ended, or has no
//! `Context` object in this environment yet, or `make` failed (JavaScript thread).
std::optional<napi_value> run_companion(napi_env env, const core::Context& context,
                                        napi::Result<napi_value> (*make)(napi_env env));

class NativeEventRef;

//! Notes `object`, on its way between the steps of `context`'s run, as ending with the run: when
//! the run's loop ends, it is let go of unless a step took it. Let go of at once when the run has
//! ended already.
void note_passing_object(const core::Context& context,
                         const std::shared_ptr<NativeEventRef>& object);

}  // namespace vornek::node::workflow
