#include "node/types/job_handle.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "napi/class_builder.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/result_object.hpp"
#include "napi/values/string_enum.hpp"
#include "node/types/members.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

struct JsJobHandleClass {
  static constexpr std::string_view kJsName = "JobHandle";
  static constexpr std::string_view kNativePath = "vornek_node::compute::job::JsJobHandleClass";
  llm::JobHandle handle;
};

constexpr std::array<napi::EnumerationEntry, 5> kJobStatuses = {{
    {"Queued", "queued"},
    {"Running", "running"},
    {"Completed", "completed"},
    {"Failed", "failed"},
    {"Cancelled", "cancelled"},
}};

struct JobHandleTexts {
  std::string id;
  std::string provider;
  std::string model;
  std::string submitted_at;
};

// The four required strings in order; field errors name `type_name`.
Result<JobHandleTexts> read_job_handle_texts(napi_env env, napi_value value,
                                             std::string_view type_name) {
  napi::FieldReader read(env, value, type_name);
  auto id = read.required<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto provider = read.required<std::string>("provider");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto model = read.required<std::string>("model");
  if (!model) return std::unexpected(std::move(model.error()));
  auto submitted_at = read.required<std::string>("submittedAt");
  if (!submitted_at) return std::unexpected(std::move(submitted_at.error()));
  return JobHandleTexts{std::move(*id), std::move(*provider), std::move(*model),
                        std::move(*submitted_at)};
}

Result<napi_value> job_handle_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsJobHandleClass>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto texts = read_job_handle_texts(env, call->args[0], "JobHandleOptions");
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto submitted_at = parse_job_submitted_at(texts->submitted_at);
  if (!submitted_at) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    fmt::format("JobHandle.submittedAt is not a valid RFC 3339 timestamp: {}",
                                submitted_at.error())));
  }
  auto wrapped = napi::wrap_constructed(
      env, call->this_value,
      JsJobHandleClass{llm::JobHandle{std::move(texts->id), std::move(texts->provider),
                                      std::move(texts->model), *submitted_at}});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

Result<napi_value> job_handle_from_object(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto handle = job_handle_from_js_object(env, call->args[0]);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return napi::factory_instance(*call, JsJobHandleClass{std::move(*handle)});
}

template <std::string llm::JobHandle::*Field>
Result<napi_value> job_handle_text(napi_env env, const JsJobHandleClass& self) {
  return napi::to_napi(env, self.handle.*Field);
}

Result<napi_value> job_handle_submitted_at(napi_env env, const JsJobHandleClass& self) {
  return napi::to_napi(env, format_job_submitted_at(self.handle.submitted_at));
}

Result<napi_value> job_handle_to_object(napi_env env, const JsJobHandleClass& self) {
  return job_handle_to_js_object(env, self.handle);
}

}  // namespace

std::expected<common::UtcTime, std::string> parse_job_submitted_at(std::string_view text) {
  auto time = common::parse_utc_time(text, {.keep_leap_second = true, .unicode_minus = true});
  if (!time) return std::unexpected(time.error().message());
  if (!common::in_four_digit_years(*time))
    return std::unexpected(common::TimestampError::out_of_range().message());
  return *time;
}

std::string format_job_submitted_at(common::UtcTime time) {
  return common::format_utc_time(time, common::UtcOffsetStyle::plus_zero);
}

napi::Result<llm::JobHandle> job_handle_from_js_object(napi_env env, napi_value value) {
  auto texts = read_job_handle_texts(env, value, "JsJobHandle");
  if (!texts) return std::unexpected(std::move(texts.error()));
  // A handle that comes back from JavaScript names a job that exists: a damaged time must not
  // stop asking about it, so it reads as the epoch.
  auto submitted_at = parse_job_submitted_at(texts->submitted_at);
  return llm::JobHandle{std::move(texts->id), std::move(texts->provider), std::move(texts->model),
                        submitted_at.value_or(common::UtcTime{})};
}

napi::Result<napi_value> job_handle_to_js_object(napi_env env, const llm::JobHandle& handle) {
  napi::ResultObject out(env);
  out.required("id", handle.id)
      .required("provider", handle.provider)
      .required("model", handle.model)
      .required("submittedAt", format_job_submitted_at(handle.submitted_at));
  return out.finish();
}

void register_job_handle() {
  using T = JsJobHandleClass;
  constexpr auto id = napi::class_id_of<T>();
  napi::declare_class(id, T::kJsName);
  napi::register_module_export(std::nullopt, "JsJobStatus", [](napi_env env) {
    return napi::enumeration_object(env, std::span<const napi::EnumerationEntry>(kJobStatuses));
  });
  napi::ClassBlock(id, T::kJsName)
      .constructor(napi::js_callback<job_handle_constructor>)
      .static_method("fromObject", napi::js_callback<job_handle_from_object>)
      .getter("id", member_callback<T, job_handle_text<&llm::JobHandle::id>>)
      .getter("model", member_callback<T, job_handle_text<&llm::JobHandle::model>>)
      .getter("provider", member_callback<T, job_handle_text<&llm::JobHandle::provider>>)
      .getter("submittedAt", member_callback<T, job_handle_submitted_at>)
      .method("toObject", member_callback<T, job_handle_to_object>)
      .commit();
}

}  // namespace vornek::node::types
