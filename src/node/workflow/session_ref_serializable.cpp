#include "node/workflow/session_ref_serializable.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "common/uuid.hpp"
#include "core/session_ref.hpp"
#include "core/type_tagged_frame.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/result_object.hpp"

namespace vornek::node::workflow {

runtime::Awaitable<napi::Result<std::optional<SerializedSessionRef>>> get_session_ref_serializable(
    core::Context context, std::string key_text) {
  auto key = common::Uuid::parse(key_text);
  if (!key) {
    co_return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    fmt::format("invalid registry key `{}`: {}", key_text, key.error().message())));
  }
  const std::shared_ptr<core::SessionRefRegistry>& registry = context.session_registry();
  auto lookup = registry->get_serializable(*key);
  core::SessionRefRegistry::SerializerView view = co_await std::move(lookup);
  if (!view) co_return std::optional<SerializedSessionRef>();
  if (const auto* tagged = dynamic_cast<const core::TypeTaggedValue*>(view.get())) {
    co_return SerializedSessionRef{tagged->type_tag(), tagged->payload()};
  }
  auto bytes = view->serialize();
  if (!bytes)
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, bytes.error().message()));
  co_return SerializedSessionRef{view->type_tag(), std::move(*bytes)};
}

runtime::Awaitable<napi::Result<std::string>> insert_session_ref_serializable(
    core::Context context, std::string type_tag, std::vector<std::uint8_t> bytes) {
  auto value = std::make_shared<core::TypeTaggedValue>(std::move(type_tag), std::move(bytes));
  const std::shared_ptr<core::SessionRefRegistry>& registry = context.session_registry();
  auto insert = registry->insert_serializable(core::SerializableObject(std::move(value)));
  core::SessionRefRegistry::KeyResult key = co_await std::move(insert);
  if (!key)
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, key.error().message()));
  co_return key->to_string();
}

}  // namespace vornek::node::workflow

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::workflow::SerializedSessionRef>::to_napi_value(
    napi_env env, node::workflow::SerializedSessionRef ref) {
  ResultObject out(env);
  out.required("typeName", std::move(ref.type_name))
      .required("bytes", Buffer(std::move(ref.bytes)));
  return out.finish();
}

}  // namespace vornek::napi
