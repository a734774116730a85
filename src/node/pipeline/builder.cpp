#include "node/pipeline/builder.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "common/duration.hpp"
#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/optional.hpp"
#include "node/pipeline/loop_stage.hpp"
#include "node/pipeline/persist.hpp"
#include "node/pipeline/pipeline.hpp"
#include "node/pipeline/pipeline_error.hpp"
#include "node/pipeline/stage.hpp"
#include "node/types/retry_config.hpp"

namespace vornek::node::pipeline_area {
namespace {

using napi::Result;

constexpr const char* kConsumedSetting = "PipelineBuilder already consumed (build() was called)";
constexpr const char* kConsumedBuild = "PipelineBuilder already consumed";

// The retry configuration of `noRetry`: no retries, with the default delays.
constexpr llm::RetryConfig kNoRetry{.max_retries = 0,
                                    .initial_delay_ms = 1000,
                                    .max_delay_ms = 30000,
                                    .honor_retry_after = true,
                                    .jitter = true};

template <std::size_t N>
struct BuilderCall {
  napi::CallInfo<N> call;
  JsPipelineBuilder* self;
};

template <std::size_t N>
Result<BuilderCall<N>> builder_call(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<N>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsPipelineBuilder>(env, call->this_value));
  return BuilderCall<N>{std::move(*call), *self};
}

// The tail of every setting member: `change` applied to the record under the lock, `this`
// returned; a consumed builder fails (whatever was prepared for it is dropped).
template <std::size_t N, class Change>
Result<napi_value> apply(const BuilderCall<N>& member, Change&& change) {
  Result<void> changed = member.self->record->with([&](std::optional<pipeline::Pipeline>& held) {
    if (!held) return Result<void>(std::unexpected(generic_failure(kConsumedSetting)));
    return change(*held);
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return member.call.this_value;
}

// A time-out in seconds; refused when it is no duration (negative, not a number, infinite, or
// beyond what a duration holds).
Result<common::Duration> time_limit(double seconds, std::string_view member) {
  auto duration = common::duration_from_secs_f64(seconds);
  if (!duration) {
    return std::unexpected(generic_failure(
        fmt::format("{}: invalid time-out: {}", member, duration.error().message())));
  }
  return *duration;
}

Result<napi_value> js_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_constructor_call<JsPipelineBuilder, 1>(env, info));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  JsPipelineBuilder builder{make_locked(pipeline::Pipeline(std::move(*name)))};
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, std::move(builder)));
  return wrapped->first;
}

// `stage`, `parallel`, `loopStage`: the stage is taken out of its object first, and stays taken
// when the builder turns out to be consumed.
Result<napi_value> js_stage(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<1>(env, info));
  VORNEK_TRY_VALUE(stage, napi::unwrap<JsStage>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(taken, take_stage(**stage));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.stages.emplace_back(std::move(*taken));
    return {};
  });
}

Result<napi_value> js_parallel(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<1>(env, info));
  VORNEK_TRY_VALUE(stage, napi::unwrap<JsParallelStage>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(taken, take_parallel_stage(**stage));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.stages.emplace_back(std::move(*taken));
    return {};
  });
}

Result<napi_value> js_loop_stage(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<1>(env, info));
  VORNEK_TRY_VALUE(stage, napi::unwrap<JsLoopStage>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(taken, take_loop_stage(**stage));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.stages.emplace_back(std::move(*taken));
    return {};
  });
}

Result<napi_value> js_on_persist(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<1>(env, info));
  VORNEK_TRY_VALUE(hook, make_persist_hook(env, member->call.args[0]));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.on_persist = std::move(*hook);
    return {};
  });
}

Result<napi_value> js_on_persist_json(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<1>(env, info));
  VORNEK_TRY_VALUE(hook, make_persist_json_hook(env, member->call.args[0]));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.on_persist_json = std::move(*hook);
    return {};
  });
}

// The options object as JsRetryConfig: absent numbers 0, absent flags true. undefined and null
// are no options object and fail as other non-objects do.
Result<llm::RetryConfig> retry_options(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(config, types::read_step_retry_config(env, value));
  if (*config) return **config;
  VORNEK_TRY_VALUE(checked, napi::validate_type(env, value, napi::ValueType::Object));
  return std::unexpected(napi::Error(napi::Status::ObjectExpected));
}

Result<napi_value> js_retry_config(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<1>(env, info));
  VORNEK_TRY_VALUE(config, retry_options(env, member->call.args[0]));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.retry_config = std::make_shared<const llm::RetryConfig>(*config);
    return {};
  });
}

Result<napi_value> js_no_retry(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<0>(env, info));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.retry_config = std::make_shared<const llm::RetryConfig>(kNoRetry);
    return {};
  });
}

Result<napi_value> js_clear_retry_config(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<0>(env, info));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.retry_config = nullptr;
    return {};
  });
}

template <std::optional<common::Duration> pipeline::Pipeline::*Field>
Result<napi_value> js_set_timeout(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<1>(env, info));
  VORNEK_TRY_VALUE(seconds, napi::from_napi<double>(env, member->call.args[0]));
  const char* name =
      Field == &pipeline::Pipeline::total_timeout ? "totalTimeout" : "timeoutPerStage";
  // The number becomes a duration only for a builder that is not consumed.
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    VORNEK_TRY_VALUE(limit, time_limit(*seconds, name));
    p.*Field = *limit;
    return {};
  });
}

Result<napi_value> js_no_total_timeout(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<0>(env, info));
  return apply(*member, [&](pipeline::Pipeline& p) -> Result<void> {
    p.total_timeout.reset();
    return {};
  });
}

// At least one stage, and top-level names unique byte for byte.
std::optional<pipeline::PipelineError> validation_error(const pipeline::Pipeline& p) {
  if (p.stages.empty())
    return pipeline::PipelineError::validation_failed("pipeline must have at least one stage");
  std::unordered_set<std::string_view> names;
  for (const pipeline::PipelineStage& stage : p.stages) {
    if (!names.insert(stage.name()).second) {
      return pipeline::PipelineError::validation_failed(
          fmt::format("duplicate stage name: '{}'", stage.name()));
    }
  }
  return std::nullopt;
}

Result<napi_value> js_build(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, builder_call<0>(env, info));
  std::optional<pipeline::Pipeline> record = member->self->record->take();
  if (!record) return std::unexpected(generic_failure(kConsumedBuild));
  if (auto invalid = validation_error(*record)) {
    return std::unexpected(pipeline_error_to_napi(*invalid));
  }
  return napi::instance_from_native(env, JsPipeline{make_locked(std::move(*record))});
}

}  // namespace

void commit_pipeline_builder_members() {
  using napi::js_callback;
  using P = pipeline::Pipeline;
  napi::ClassBlock(napi::class_id_of<JsPipelineBuilder>(), JsPipelineBuilder::kJsName)
      .method("build", js_callback<js_build>)
      .method("clearRetryConfig", js_callback<js_clear_retry_config>)
      .constructor(js_callback<js_constructor>)
      .method("loopStage", js_callback<js_loop_stage>)
      .method("noRetry", js_callback<js_no_retry>)
      .method("noTotalTimeout", js_callback<js_no_total_timeout>)
      .method("onPersist", js_callback<js_on_persist>)
      .method("onPersistJson", js_callback<js_on_persist_json>)
      .method("parallel", js_callback<js_parallel>)
      .method("retryConfig", js_callback<js_retry_config>)
      .method("stage", js_callback<js_stage>)
      .method("timeoutPerStage", js_callback<js_set_timeout<&P::timeout_per_stage>>)
      .method("totalTimeout", js_callback<js_set_timeout<&P::total_timeout>>)
      .commit();
}

}  // namespace vornek::node::pipeline_area
