/*
 * Turns what JavaScript records on a `Workflow` into engine workflows. The member callbacks
 * convert their arguments first and touch the definition through `edit()` last, so a call that
 * fails leaves both the definition and the cached engine workflow as they were.
 * `engine_workflow()` builds lazily through `build_core_workflow`, which maps each kind of record
 * to an engine step and stops at the first failure. A child workflow is built earlier, when it is
 * added, so a parent's record holds a finished child. The mappers chosen here carry data across
 * the boundary: the triggering event goes in as JSON, and the result comes back as an event.
 */
#include "node/workflow/workflow.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <utility>

#include "common/duration.hpp"
#include "common/try.hpp"
#include "core/workflow.hpp"
#include "events/dynamic_event.hpp"
#include "events/event.hpp"
#include "events/event_type_pool.hpp"
#include "events/stop_event.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/errors/workflow_error.hpp"
#include "node/types/retry_config.hpp"
#include "node/workflow/enums.hpp"
#include "node/workflow/subpipeline_step.hpp"
#include "node/workflow/subworkflow_step.hpp"
#include "node/workflow/workflow_builder.hpp"
#include "node/workflow/workflow_runs.hpp"

namespace vornek::node::workflow {
namespace {

using napi::Result;

// The duration of `seconds`, or none. A time-out that is no duration fails the build instead of
// reaching the engine: negative (for steps; the workflow's own is never negative), not a number,
// infinite, or beyond what a duration holds.
Result<std::optional<common::Duration>> time_limit(const std::optional<double>& seconds,
                                                   std::string_view owner) {
  // No value means no limit, which is a success; only a value that cannot be converted is an
  // error. The owner text leads the message, so a bad limit on step "load" reads "step 'load':
  // invalid time-out: ...".
  if (!seconds) return std::optional<common::Duration>();
  auto duration = common::duration_from_secs_f64(*seconds);
  if (!duration) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    fmt::format("{}: invalid time-out: {}", owner, duration.error().message())));
  }
  return std::optional<common::Duration>(*duration);
}

// Copies the configuration to shared, constant storage, so the engine step keeps no reference into
// the record. A null pointer stands for a record without a configuration, which differs from a
// configuration that asks for zero retries.
llm::SharedRetryConfig retry_box(const std::optional<llm::RetryConfig>& retry) {
  return retry ? std::make_shared<const llm::RetryConfig>(*retry) : nullptr;
}

core::EventTypeList type_list(const std::vector<std::string>& names) {
  return core::EventTypeList(std::span<const std::string>(names));
}

// A child's (or a pipeline's) input: the triggering event's JSON form.
const std::shared_ptr<const core::InputMapper>& event_to_json_mapper() {
  // The mapper captures nothing, so one instance serves every step. A function-local static is
  // initialised once even when several threads build workflows at the same time, which
  // `build_core_workflow` allows.
  static const auto mapper = std::make_shared<const core::InputMapper>(
      [](const events::Event& event) { return event.to_json(); });
  return mapper;
}

// The output event of type `type` holding the child's result as its data.
std::shared_ptr<const core::OutputMapper> typed_output_mapper(std::string type) {
  // The lambda owns its copy of the type name, because the mapper outlives the build and callers
  // may pass text taken from a temporary view. The name is copied again for each event, and the
  // result is moved into it.
  return std::make_shared<const core::OutputMapper>(
      [type = std::move(type)](events::JsonValue result) -> events::EventBox {
        return std::make_unique<events::DynamicEvent>(type, std::move(result));
      });
}

// A child's result as a stop event of the parent, for steps that declare no emitted type.
const std::shared_ptr<const core::OutputMapper>& stop_output_mapper() {
  static const auto mapper =
      std::make_shared<const core::OutputMapper>([](events::JsonValue result) -> events::EventBox {
        // The result is wrapped in an object beside its type name instead of becoming the event's
        // data directly. A child result of 42 gives {"result": 42, "type": "vornek::StopEvent"},
        // whereas `typed_output_mapper` would hand on plain 42.
        events::JsonValue data = events::JsonValue::object();
        data["result"] = std::move(result);
        data["type"] = std::string(events::StopEvent::type_name);
        return std::make_unique<events::DynamicEvent>(std::string(events::StopEvent::type_name),
                                                      std::move(data));
      });
  return mapper;
}

// Builds the engine step from a record without changing it; the executable is shared, not copied.
// The limit is converted first, so a bad time-out fails before anything else is done.
Result<core::SubPipelineStep> make_subpipeline_step(const SubPipelineRecord& record) {
  VORNEK_TRY_VALUE(limit, time_limit(record.timeout_secs, fmt::format("step '{}'", record.name)));
  core::SubPipelineStep step;
  step.name = record.name;
  step.accepts = type_list(record.accepts);
  step.emits = type_list(record.emits);
  step.timeout = *limit;
  step.executable = record.executable;
  step.input_mapper = event_to_json_mapper();
  // The output type comes from the step's name and not from its `emits` list: step "load" produces
  // "load::output". A step meant to receive the result has to accept that derived name. The name
  // is interned before it is moved into the mapper.
  std::string output_type = record.name + "::output";
  events::intern_event_type(output_type);
  step.output_mapper = typed_output_mapper(std::move(output_type));
  step.retry = retry_box(record.retry);
  return step;
}

// The group itself carries no time-out or retry, since `ParallelRecord` has neither; each branch
// brings its own. One branch that cannot be made fails the whole group.
Result<core::ParallelSubWorkflowsStep> make_parallel_step(const ParallelRecord& record) {
  core::ParallelSubWorkflowsStep step;
  step.name = record.name;
  step.accepts = type_list(record.accepts);
  step.emits = type_list(record.emits);
  // The group's first emitted type is the fallback for branches that declare none. With group
  // emits ["Done"], a branch emitting ["A"] yields "A" and a branch with an empty list yields
  // "Done". The view points into `step.emits`, so that list must not change while the loop runs.
  std::string_view group_type = step.emits.empty() ? std::string_view() : step.emits[0];
  step.branches.reserve(record.branches.size());
  for (const SubWorkflowRecord& branch : record.branches) {
    VORNEK_TRY_VALUE(made, make_subworkflow_step(branch, group_type));
    step.branches.push_back(std::move(*made));
  }
  step.join_strategy = record.join;
  return step;
}

// ---- arguments ------------------------------------------------------------------------------

Result<std::string> string_arg(napi_env env, napi_value value) {
  return napi::from_napi<std::string>(env, value);
}

Result<std::vector<std::string>> names_arg(napi_env env, napi_value value) {
  return napi::from_napi<std::vector<std::string>>(env, value);
}

Result<std::optional<double>> seconds_arg(napi_env env, napi_value value) {
  return napi::from_napi<std::optional<double>>(env, value);
}

// One `SubWorkflowBranchSpec` with the child it pairs with still to come.
struct BranchSpec {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::optional<double> timeout_secs;
  std::optional<llm::RetryConfig> retry;
};

// Fields are read in a fixed order and the first failure is returned, so a spec with several bad
// fields reports the earliest one in this list.
Result<BranchSpec> read_branch_spec(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "SubWorkflowBranchSpec");
  VORNEK_TRY_VALUE(name, read.required<std::string>("name"));
  VORNEK_TRY_VALUE(accepts, read.required<std::vector<std::string>>("accepts"));
  VORNEK_TRY_VALUE(emits, read.required<std::vector<std::string>>("emits"));
  VORNEK_TRY_VALUE(timeout, read.optional<double>("timeoutSecs"));
  VORNEK_TRY_VALUE(retry, read.optional_with<std::optional<llm::RetryConfig>>(
                              "retryConfig", &types::read_step_retry_config));
  // The retry value is doubly optional: the outer level says whether the field was there, the
  // inner one whether it held a configuration. `value_or` folds both kinds of absence into one.
  // The initialisers follow the field order of `BranchSpec`, where swapping `accepts` and `emits`
  // would still compile.
  return BranchSpec{std::move(*name), std::move(*accepts), std::move(*emits), *timeout,
                    retry->value_or(std::nullopt)};
}

// The elements of a JavaScript array, each converted by `convert`; the first failure ends it.
template <class T, class Convert>
Result<std::vector<T>> array_arg(napi_env env, napi_value value, Convert&& convert) {
  VORNEK_TRY_VALUE(array, napi::Array::from_value(env, value));
  std::vector<T> out;
  out.reserve(array->reserve_hint());
  // The length is asked for on each pass and is not kept from before the loop, because converting
  // an element can run JavaScript getters that change the array. The reserved size is only a hint.
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    VORNEK_TRY_VALUE(element, array->get_element(i));
    VORNEK_TRY_VALUE(converted, convert(env, *element));
    out.push_back(std::move(*converted));
  }
  return out;
}

// Yields a borrowed pointer into the native value of the JavaScript object, so nothing is copied.
// Callers use it to build the child within the same call and must not store it.
Result<const WorkflowDefinition*> workflow_arg(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(workflow, napi::unwrap<JsWorkflow>(env, value));
  return &(*workflow)->definition();
}

Result<napi_value> undefined(napi_env env) {
  return napi::get_undefined(env);
}

// ---- members --------------------------------------------------------------------------------

Result<napi_value> js_constructor(napi_env env, napi_callback_info info) {
  // When the object is being made around an existing native value, as `WorkflowBuilder.build` does
  // through `instance_from_native`, there are no JavaScript arguments to read, so the constructor
  // leaves before reading or wrapping anything.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsWorkflow, 1>(env, info)));
  VORNEK_TRY_VALUE(name, string_arg(env, call->args[0]));
  // Apart from the name, the new workflow keeps the defaults of `WorkflowDefinition`: a 300 second
  // time-out, events published automatically and no steps. It can be created empty, because the
  // check for steps comes only with the engine build.
  JsWorkflow workflow;
  workflow.edit().name = std::move(*name);
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, std::move(workflow)));
  return wrapped->first;
}

// The handler and its accepted types become a complete record before `edit()` is called, so a bad
// argument neither adds half a step nor drops the cached engine workflow.
Result<napi_value> js_add_step(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflow>(env, call->this_value));
  VORNEK_TRY_VALUE(name, string_arg(env, call->args[0]));
  VORNEK_TRY_VALUE(accepts, names_arg(env, call->args[1]));
  VORNEK_TRY_VALUE(step,
                   make_js_step_record(env, std::move(*name), std::move(*accepts), call->args[2]));
  (*self)->edit().steps.push_back(std::move(*step));
  return undefined(env);
}

// Zero and negative numbers switch the workflow time-out off: 0 and -5 both clear it, while 2.5 is
// stored. Infinity is stored too and is rejected later by `time_limit`, when the engine workflow
// is built.
Result<napi_value> js_set_timeout(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflow>(env, call->this_value));
  VORNEK_TRY_VALUE(seconds, napi::from_napi<double>(env, call->args[0]));
  // Not "> 0": NaN is kept, and fails when a run builds the workflow.
  if (!(*seconds <= 0)) {
    (*self)->edit().timeout_secs = *seconds;
  } else {
    (*self)->edit().timeout_secs.reset();
  }
  return undefined(env);
}

Result<napi_value> js_set_auto_publish_events(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflow>(env, call->this_value));
  VORNEK_TRY_VALUE(enabled, napi::from_napi<bool>(env, call->args[0]));
  (*self)->edit().auto_publish_events = *enabled;
  return undefined(env);
}

Result<napi_value> js_set_session_pause_policy(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflow>(env, call->this_value));
  VORNEK_TRY_VALUE(policy, napi::from_napi<core::SessionPausePolicy>(env, call->args[0]));
  (*self)->edit().session_pause_policy = *policy;
  return undefined(env);
}

// The child is built during this call, so an invalid child fails here and not at the parent's
// first run. The step's own time-out is stored unchecked: -1 is accepted now and fails when the
// parent is built.
Result<napi_value> js_add_subworkflow_step(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<6>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflow>(env, call->this_value));
  VORNEK_TRY_VALUE(name, string_arg(env, call->args[0]));
  VORNEK_TRY_VALUE(accepts, names_arg(env, call->args[1]));
  VORNEK_TRY_VALUE(emits, names_arg(env, call->args[2]));
  VORNEK_TRY_VALUE(child, workflow_arg(env, call->args[3]));
  VORNEK_TRY_VALUE(timeout, seconds_arg(env, call->args[4]));
  VORNEK_TRY_VALUE(retry, types::read_step_retry_config(env, call->args[5]));
  VORNEK_TRY_VALUE(record,
                   make_subworkflow_record(std::move(*name), std::move(*accepts), std::move(*emits),
                                           **child, *timeout, std::move(*retry)));
  (*self)->edit().sub_workflows.push_back(std::move(*record));
  return undefined(env);
}

// Unlike a sub-workflow step, this one needs no engine build: the argument is resolved to an
// executable that the record then shares with each engine step made from it. The time-out is again
// checked only when the parent is built.
Result<napi_value> js_add_subpipeline_step(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<6>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflow>(env, call->this_value));
  VORNEK_TRY_VALUE(name, string_arg(env, call->args[0]));
  VORNEK_TRY_VALUE(accepts, names_arg(env, call->args[1]));
  VORNEK_TRY_VALUE(emits, names_arg(env, call->args[2]));
  VORNEK_TRY_VALUE(executable, pipeline_executable(env, call->args[3]));
  VORNEK_TRY_VALUE(timeout, seconds_arg(env, call->args[4]));
  VORNEK_TRY_VALUE(retry, types::read_step_retry_config(env, call->args[5]));
  (*self)->edit().sub_pipelines.push_back(
      SubPipelineRecord{*timeout, std::move(*name), std::move(*accepts), std::move(*emits),
                        std::move(*retry), std::move(*executable)});
  return undefined(env);
}

Result<napi_value> js_add_parallel_subworkflows(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<6>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflow>(env, call->this_value));
  VORNEK_TRY_VALUE(name, string_arg(env, call->args[0]));
  VORNEK_TRY_VALUE(accepts, names_arg(env, call->args[1]));
  VORNEK_TRY_VALUE(emits, names_arg(env, call->args[2]));
  VORNEK_TRY_VALUE(specs, array_arg<BranchSpec>(env, call->args[3], read_branch_spec));
  VORNEK_TRY_VALUE(children,
                   array_arg<const WorkflowDefinition*>(env, call->args[4], workflow_arg));
  VORNEK_TRY_VALUE(join, napi::from_napi<std::optional<core::JoinStrategy>>(env, call->args[5]));
  // Specs and workflows are paired by index, so the lengths must agree before the loop uses one
  // index for both. Two specs with three workflows are refused with "branchSpecs (2) and
  // branchWorkflows (3)", and nothing is added.
  if (specs->size() != children->size()) {
    return std::unexpected(napi::Error(
        napi::Status::InvalidArg,
        fmt::format("addParallelSubworkflows: branchSpecs ({}) and branchWorkflows ({}) must be "
                    "the same length",
                    specs->size(), children->size())));
  }
  // The empty braces are the branch list, which the loop fills in declaration order. Without a
  // strategy argument the group waits for all branches.
  ParallelRecord group{std::move(*name),
                       std::move(*accepts),
                       std::move(*emits),
                       {},
                       join->value_or(core::JoinStrategy::WaitAll)};
  group.branches.reserve(specs->size());
  for (std::size_t i = 0; i < specs->size(); ++i) {
    BranchSpec& spec = (*specs)[i];
    // Each child is built as its branch is made. If a later child fails, the local group is
    // dropped with the branches already built, and the workflow stays unchanged.
    VORNEK_TRY_VALUE(branch, make_subworkflow_record(std::move(spec.name), std::move(spec.accepts),
                                                     std::move(spec.emits), *(*children)[i],
                                                     spec.timeout_secs, std::move(spec.retry)));
    group.branches.push_back(std::move(*branch));
  }
  (*self)->edit().parallel_groups.push_back(std::move(group));
  return undefined(env);
}

// The object forms append a copy of the step's record; the step object stays as it is.
template <class Step, auto Member>
Result<napi_value> js_add_step_object(napi_env env, napi_callback_info info) {
  // `Member` selects the list to append to and `Step` the class the argument must wrap, so one
  // body serves the three object forms. `Member` must be a list whose elements have the type of
  // `Step::record`. One step object can be added to several workflows, or more than once to the
  // same one.
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflow>(env, call->this_value));
  VORNEK_TRY_VALUE(step, napi::unwrap<Step>(env, call->args[0]));
  ((*self)->edit().*Member).push_back((*step)->record);
  return undefined(env);
}

}  // namespace

// Chooses the output event in three stages. Emits ["A", "B"] gives events of type "A"; an empty
// list with fallback "Done" gives "Done"; with neither, the stop mapper ends the parent run. Later
// entries of `emits` play no part in the choice.
napi::Result<core::SubWorkflowStep> make_subworkflow_step(const SubWorkflowRecord& record,
                                                          std::string_view fallback_type) {
  VORNEK_TRY_VALUE(limit, time_limit(record.timeout_secs, fmt::format("step '{}'", record.name)));
  core::SubWorkflowStep step;
  step.name = record.name;
  step.accepts = type_list(record.accepts);
  step.emits = type_list(record.emits);
  step.timeout = *limit;
  step.workflow = record.workflow;
  step.input_mapper = event_to_json_mapper();
  // The child's result goes on as an event of the declared type, so the parent run goes on.
  std::string_view output_type = step.emits.empty() ? fallback_type : step.emits[0];
  // The view may point into `step.emits` or into the caller's list, so the name is copied into a
  // string before the mapper keeps it.
  step.output_mapper =
      output_type.empty() ? stop_output_mapper() : typed_output_mapper(std::string(output_type));
  step.retry = retry_box(record.retry);
  return step;
}

napi::Result<std::shared_ptr<const core::Workflow>> build_core_workflow(
    const WorkflowDefinition& definition) {
  core::WorkflowBuilder builder(definition.name);
  // `limit` is a result around an optional: `*limit` tells whether there is a time-out, and
  // `**limit` is the duration itself. Absence is passed on explicitly through `no_timeout()`.
  VORNEK_TRY_VALUE(
      limit, time_limit(definition.timeout_secs, fmt::format("workflow '{}'", definition.name)));
  if (*limit) {
    builder.timeout(**limit);
  } else {
    builder.no_timeout();
  }
  builder.retry_config(retry_box(definition.retry));
  for (const JsStepRecord& record : definition.steps) {
    // The record stays in the definition for later builds, so the engine gets a registration
    // cloned from it and the record is not moved from.
    VORNEK_TRY_VALUE(step, clone_step_registration(record));
    builder.step(std::move(*step));
  }
  for (const SubWorkflowRecord& record : definition.sub_workflows) {
    VORNEK_TRY_VALUE(step, make_subworkflow_step(record));
    builder.step(std::move(*step));
  }
  for (const ParallelRecord& record : definition.parallel_groups) {
    VORNEK_TRY_VALUE(step, make_parallel_step(record));
    builder.step(std::move(*step));
  }
  for (const SubPipelineRecord& record : definition.sub_pipelines) {
    VORNEK_TRY_VALUE(step, make_subpipeline_step(record));
    builder.step(std::move(*step));
  }
  builder.auto_publish_events(definition.auto_publish_events);
  builder.session_pause_policy(definition.session_pause_policy);
  // Building consumes the builder, hence the move. Validation by the engine, such as the refusal
  // of a workflow without steps, happens here, and its error is translated into one that
  // JavaScript can receive.
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(errors::workflow_error_to_napi(built.error()));
  return std::move(*built);
}

napi::Result<std::shared_ptr<const core::Workflow>> JsWorkflow::engine_workflow() {
  // A failed build leaves the cache empty, so the next call tries again and gets the same kind of
  // error until the definition is corrected. Runs that hold the returned pointer keep their
  // workflow alive after `edit()` has dropped it here.
  if (!engine_) {
    VORNEK_TRY_VALUE(built, build_core_workflow(definition_));
    engine_ = std::move(*built);
  }
  return engine_;
}

// The child is a snapshot: steps or settings changed on it afterwards do not reach this record.
// Adding a workflow to itself therefore nests the definition as it was before the new step, and no
// cycle arises.
napi::Result<SubWorkflowRecord> make_subworkflow_record(std::string name,
                                                        std::vector<std::string> accepts,
                                                        std::vector<std::string> emits,
                                                        const WorkflowDefinition& child,
                                                        std::optional<double> timeout_secs,
                                                        std::optional<llm::RetryConfig> retry) {
  VORNEK_TRY_VALUE(built, build_core_workflow(child));
  return SubWorkflowRecord{timeout_secs,     std::move(name),  std::move(accepts),
                           std::move(emits), std::move(retry), std::move(*built)};
}

// Binds the JavaScript names to their callbacks. The run and resume callbacks and
// `js_workflow_builder` are not defined beside the others but come in through the included
// headers; the three "Obj" names are instances of one template, each tied to its own list.
void commit_workflow_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsWorkflow>(), JsWorkflow::kJsName)
      .method("addParallelSubworkflows", js_callback<js_add_parallel_subworkflows>)
      .method(
          "addParallelSubworkflowsObj",
          js_callback<
              js_add_step_object<JsParallelSubWorkflowsStep, &WorkflowDefinition::parallel_groups>>)
      .method("addStep", js_callback<js_add_step>)
      .method("addSubpipelineStep", js_callback<js_add_subpipeline_step>)
      .method(
          "addSubpipelineStepObj",
          js_callback<js_add_step_object<JsSubPipelineStep, &WorkflowDefinition::sub_pipelines>>)
      .method("addSubworkflowStep", js_callback<js_add_subworkflow_step>)
      .method(
          "addSubworkflowStepObj",
          js_callback<js_add_step_object<JsSubWorkflowStep, &WorkflowDefinition::sub_workflows>>)
      .static_method("builder", js_callback<js_workflow_builder>)
      .constructor(js_callback<js_constructor>)
      .method("resume", js_callback<js_resume>)
      .method("resumeWithSerializableRefs", js_callback<js_resume_with_serializable_refs>)
      .method("run", js_callback<js_run>)
      .method("runStreaming", js_callback<js_run_streaming>)
      .method("runWithHandler", js_callback<js_run_with_handler>)
      .method("setAutoPublishEvents", js_callback<js_set_auto_publish_events>)
      .method("setSessionPausePolicy", js_callback<js_set_session_pause_policy>)
      .method("setTimeout", js_callback<js_set_timeout>)
      .commit();
}

}  // namespace vornek::node::workflow
