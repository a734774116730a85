/*
 * Collects a workflow's settings and handler steps through chained JavaScript calls and hands them
 * over as a `Workflow`. The native object holds an optional state, which is open from construction
 * until `build()` moves it out; after that, members fail with the "already consumed" error. Nearly
 * all members go through `builder_member`, which converts arguments, checks that the state is
 * open, applies the change and returns the same object. Step-level members act on the step added
 * last, so their place in the chain matters. Time-outs are only stored here; they are checked when
 * an engine workflow is built.
 */
#include "node/workflow/workflow_builder.hpp"

#include <utility>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "node/persist/store.hpp"
#include "node/types/retry_config.hpp"
#include "node/workflow/enums.hpp"

namespace vornek::node::workflow {
namespace {

using napi::Result;

//! The configuration that `noRetry` and `noStepRetry` store: no retries, default delays.
constexpr llm::RetryConfig kNoRetry{0, 1000, 30000, true, true};

// Shared by `builder_member` and `js_build`, so a spent builder gives the same message whichever
// member is called.
napi::Error consumed_error() {
  return napi::Error(napi::Status::GenericFailure,
                     "WorkflowBuilder already consumed (build() was called)");
}

// A required `JsRetryConfig` argument. Undefined and null are no object: they fail where the
// object's first key is read, as every options object does.
Result<llm::RetryConfig> retry_arg(napi_env env, napi_value value) {
  // `read_step_retry_config` returns an optional because other callers let the configuration be
  // left out. Here it is required, so a missing value is turned away first; `clearRetryConfig` is
  // the way to have none.
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) {
    VORNEK_TRY_VALUE(first, napi::FieldReader(env, value, "JsRetryConfig").field("maxRetries"));
    return llm::RetryConfig{0, 0, 0, true, true};  // not reached: the read above fails
  }
  VORNEK_TRY_VALUE(config, types::read_step_retry_config(env, value));
  return config->value_or(llm::RetryConfig{0, 0, 0, true, true});
}

// One builder member: reads N arguments, converts them with `convert(env, args)`, then applies
// `apply(state, converted)` to the open state and returns `this`. `apply` may fail (the step-level
// members with no step); the state is then unchanged.
template <std::size_t N, class Convert, class Apply>
Result<napi_value> builder_member(napi_env env, napi_callback_info info, Convert&& convert,
                                  Apply&& apply) {
  // The template argument N fixes how many arguments are read and so the size of the array that
  // `convert` receives.
  VORNEK_TRY_VALUE(call, napi::read_call_info<N>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflowBuilder>(env, call->this_value));
  VORNEK_TRY_VALUE(converted, convert(env, call->args));
  // The state is checked after the conversion, not before. Reading an options object can run
  // JavaScript getters, and one of those could call `build()` on this same builder, which would
  // leave no state to apply the change to. It also means that a bad argument on a consumed builder
  // reports the argument's error.
  if (!(*self)->state) return std::unexpected(consumed_error());
  VORNEK_TRY_VALUE(applied, apply(*(*self)->state, std::move(*converted)));
  // Returning the receiver itself, not a new object, is what makes calls chain.
  return call->this_value;
}

// Stands in for the converted value where a member has nothing to pass from `convert` to `apply`,
// so that such members fit `builder_member` too.
struct NoArgs {};
template <std::size_t N>
Result<NoArgs> no_args(napi_env, const std::array<napi_value, N>&) {
  return NoArgs{};
}

// The last step, or the member's own "called before any step" error.
Result<JsStepRecord*> last_step(BuilderState& state, std::string_view member) {
  // With no step yet there is nothing to act on: `stepTimeout(5)` before the first `addStep` fails
  // with "stepTimeout() called before any step was registered". The state stays open, so the chain
  // can go on after the error is caught.
  if (state.steps.empty()) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    std::string(member) + "() called before any step was registered"));
  }
  // The pointer refers into the vector and is good only until the next step is added, which may
  // move the elements. Callers use it at once and do not keep it.
  return &state.steps.back();
}

using Done = Result<bool>;

// Handles `new WorkflowBuilder(name)`. When an instance is being made around a native builder, as
// in `js_workflow_builder`, it returns early and reads no arguments.
Result<napi_value> js_builder_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsWorkflowBuilder, 1>(env, info)));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  JsWorkflowBuilder builder;
  // `emplace()` opens the state. A default-constructed builder whose state is not opened would be
  // treated as already consumed.
  builder.state.emplace().name = std::move(*name);
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, std::move(builder)));
  return wrapped->first;
}

Result<napi_value> js_builder_name(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env env, const auto& args) { return napi::from_napi<std::string>(env, args[0]); },
      [](BuilderState& state, std::string name) -> Done {
        state.name = std::move(name);
        // The value inside `Done` carries no meaning; `builder_member` looks only at whether
        // `apply` failed.
        return true;
      });
}

// The whole record is made in the conversion stage, so an invalid handler or type list adds no
// step. Once added, the step becomes the target of the step-level members: after steps A and B,
// `stepRetry` changes B alone.
Result<napi_value> js_builder_add_step(napi_env env, napi_callback_info info) {
  return builder_member<3>(
      env, info,
      [](napi_env env, const auto& args) -> Result<JsStepRecord> {
        VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, args[0]));
        VORNEK_TRY_VALUE(types, napi::from_napi<std::vector<std::string>>(env, args[1]));
        return make_js_step_record(env, std::move(*name), std::move(*types), args[2]);
      },
      [](BuilderState& state, JsStepRecord step) -> Done {
        state.steps.push_back(std::move(step));
        return true;
      });
}

// Differs from `Workflow.setTimeout` for NaN, which clears the limit here but is kept there.
// Infinity passes the comparison, is stored, and fails once the engine workflow is built.
Result<napi_value> js_timeout(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env env, const auto& args) { return napi::from_napi<double>(env, args[0]); },
      [](BuilderState& state, double seconds) -> Done {
        // Only "> 0" keeps a time-out: zero, negative and NaN give none.
        if (seconds > 0) {
          state.timeout_secs = seconds;
        } else {
          state.timeout_secs.reset();
        }
        return true;
      });
}

Result<napi_value> js_no_timeout(napi_env env, napi_callback_info info) {
  return builder_member<0>(env, info, no_args<0>, [](BuilderState& state, NoArgs) -> Done {
    state.timeout_secs.reset();
    return true;
  });
}

// Zero is not a way to switch the limit off here: `stepTimeout(0)` stores 0, whereas `timeout(0)`
// clears the workflow's limit. Use `noStepTimeout` to remove it.
Result<napi_value> js_step_timeout(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env env, const auto& args) { return napi::from_napi<double>(env, args[0]); },
      [](BuilderState& state, double seconds) -> Done {
        // Stored as given; a value that is no duration fails when a run builds the workflow.
        VORNEK_TRY_VALUE(step, last_step(state, "stepTimeout"));
        (*step)->timeout_secs = seconds;
        return true;
      });
}

Result<napi_value> js_no_step_timeout(napi_env env, napi_callback_info info) {
  return builder_member<0>(env, info, no_args<0>, [](BuilderState& state, NoArgs) -> Done {
    VORNEK_TRY_VALUE(step, last_step(state, "noStepTimeout"));
    (*step)->timeout_secs.reset();
    return true;
  });
}

// Sets the workflow-level configuration, replacing an earlier one as a whole; fields are not
// merged between calls.
Result<napi_value> js_retry_config(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info, [](napi_env env, const auto& args) { return retry_arg(env, args[0]); },
      [](BuilderState& state, llm::RetryConfig config) -> Done {
        state.retry = config;
        return true;
      });
}

// Stores an explicit configuration with zero retries. That is not the same as `clearRetryConfig`,
// which leaves no configuration, so that `retry_box` passes a null pointer to the engine.
Result<napi_value> js_no_retry(napi_env env, napi_callback_info info) {
  return builder_member<0>(env, info, no_args<0>, [](BuilderState& state, NoArgs) -> Done {
    state.retry = kNoRetry;
    return true;
  });
}

Result<napi_value> js_clear_retry_config(napi_env env, napi_callback_info info) {
  return builder_member<0>(env, info, no_args<0>, [](BuilderState& state, NoArgs) -> Done {
    state.retry.reset();
    return true;
  });
}

Result<napi_value> js_step_retry(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info, [](napi_env env, const auto& args) { return retry_arg(env, args[0]); },
      [](BuilderState& state, llm::RetryConfig config) -> Done {
        VORNEK_TRY_VALUE(step, last_step(state, "stepRetry"));
        (*step)->retry = config;
        return true;
      });
}

// Writes the zero-retry configuration to the last step only; the workflow-level configuration is
// untouched. Calling `stepRetry` afterwards on the same step overwrites it, as the last call wins.
Result<napi_value> js_no_step_retry(napi_env env, napi_callback_info info) {
  return builder_member<0>(env, info, no_args<0>, [](BuilderState& state, NoArgs) -> Done {
    VORNEK_TRY_VALUE(step, last_step(state, "noStepRetry"));
    (*step)->retry = kNoRetry;
    return true;
  });
}

Result<napi_value> js_with_history(napi_env env, napi_callback_info info) {
  return builder_member<0>(env, info, no_args<0>, [](BuilderState& state, NoArgs) -> Done {
    state.with_history = true;
    return true;
  });
}

Result<napi_value> js_auto_publish_events(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info, [](napi_env env, const auto& args) { return napi::from_napi<bool>(env, args[0]); },
      [](BuilderState& state, bool enabled) -> Done {
        state.auto_publish_events = enabled;
        return true;
      });
}

// The policy is converted to its enum value before the state is touched, so a value that cannot be
// converted leaves the earlier policy in place.
Result<napi_value> js_session_pause_policy(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env env, const auto& args) {
        return napi::from_napi<core::SessionPausePolicy>(env, args[0]);
      },
      [](BuilderState& state, core::SessionPausePolicy policy) -> Done {
        state.session_pause_policy = policy;
        return true;
      });
}

Result<napi_value> js_checkpoint_after_step(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info, [](napi_env env, const auto& args) { return napi::from_napi<bool>(env, args[0]); },
      [](BuilderState& state, bool enabled) -> Done {
        state.checkpoint_after_step = enabled;
        return true;
      });
}

Result<napi_value> js_checkpoint_store(napi_env env, napi_callback_info info) {
  return builder_member<1>(
      env, info,
      [](napi_env env, const auto& args) -> Result<NoArgs> {
        // A `CheckpointStore` (or subclass) instance; only the fact that one was given is kept.
        auto store = napi::unwrap<persist_area::JsCheckpointStore>(env, args[0]);
        if (!store) return std::unexpected(std::move(store.error()));
        return NoArgs{};
      },
      [](BuilderState& state, NoArgs) -> Done {
        state.has_checkpoint_store = true;
        return true;
      });
}

// Moving the value out of an optional leaves the optional engaged, so the explicit reset is what
// makes later calls fail. No validation takes place: a builder without steps still yields a
// `Workflow`, and the error appears when its engine workflow is built.
Result<napi_value> js_build(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflowBuilder>(env, call->this_value));
  if (!(*self)->state) return std::unexpected(consumed_error());
  // Consumed from here on, whether or not the Workflow instance can be made.
  BuilderState state = std::move(*(*self)->state);
  (*self)->state.reset();
  WorkflowDefinition definition;
  // Copied even when empty: after `noTimeout()` the absent value has to replace the 300 second
  // default that a new `WorkflowDefinition` starts with.
  definition.timeout_secs = state.timeout_secs;
  definition.name = std::move(state.name);
  definition.steps = std::move(state.steps);
  definition.retry = state.retry;
  definition.auto_publish_events = state.auto_publish_events;
  definition.session_pause_policy = state.session_pause_policy;
  // The builder fills only the handler steps, so the other three lists start empty. Sub-workflows,
  // parallel groups and pipelines can be added to the returned `Workflow`.
  return napi::instance_from_native(env, JsWorkflow(std::move(definition)));
}

}  // namespace

// The static `Workflow.builder(name)`, bound in `commit_workflow_members`. It opens the state just
// as the constructor does, but makes the JavaScript object from the native value instead of
// wrapping one that a `new` call supplied.
napi::Result<napi_value> js_workflow_builder(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  JsWorkflowBuilder builder;
  builder.state.emplace().name = std::move(*name);
  return napi::instance_from_native(env, std::move(builder));
}

// Binds the builder's JavaScript names, except `checkpointStore`, to their callbacks.
void commit_workflow_builder_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsWorkflowBuilder>(), JsWorkflowBuilder::kJsName)
      .method("addStep", js_callback<js_builder_add_step>)
      .method("autoPublishEvents", js_callback<js_auto_publish_events>)
      .method("build", js_callback<js_build>)
      .method("checkpointAfterStep", js_callback<js_checkpoint_after_step>)
      .method("clearRetryConfig", js_callback<js_clear_retry_config>)
      .constructor(js_callback<js_builder_constructor>)
      .method("name", js_callback<js_builder_name>)
      .method("noRetry", js_callback<js_no_retry>)
      .method("noStepRetry", js_callback<js_no_step_retry>)
      .method("noStepTimeout", js_callback<js_no_step_timeout>)
      .method("noTimeout", js_callback<js_no_timeout>)
      .method("retryConfig", js_callback<js_retry_config>)
      .method("sessionPausePolicy", js_callback<js_session_pause_policy>)
      .method("stepRetry", js_callback<js_step_retry>)
      .method("stepTimeout", js_callback<js_step_timeout>)
      .method("timeout", js_callback<js_timeout>)
      .method("withHistory", js_callback<js_with_history>)
      .commit();
}

// A second block for the same class, holding the one method missing from the main block. Both
// functions have to be called for the builder to have its full set of members.
void commit_workflow_builder_checkpoint_store() {
  napi::ClassBlock(napi::class_id_of<JsWorkflowBuilder>(), JsWorkflowBuilder::kJsName)
      .method("checkpointStore", napi::js_callback<js_checkpoint_store>)
      .commit();
}

}  // namespace vornek::node::workflow
