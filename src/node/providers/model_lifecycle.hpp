#pragma once
// The bodies of the lifecycle members that only report on an in-process model, shared by `Model`
// (model_lifecycle.cpp) and the classes of the in-process back-ends, and the member that runs a
// body for such a class. A null model stands for a `Model` without one: it is never loaded and
// has no memory figure.

#include <cstdint>
#include <memory>
#include <optional>

#include "napi/async_runtime.hpp"
#include "napi/error.hpp"
#include "napi/member_call.hpp"
#include "node/providers/model_calls.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {
class LocalModel;
}  // namespace vornek::llm

namespace vornek::node::providers {

//! Whether the model is loaded; false without a model.
runtime::Awaitable<napi::Result<bool>> local_model_is_loaded(
    std::shared_ptr<llm::LocalModel> local);
//! The model's memory figure as JavaScript gets it: a signed count, larger ones read as the
//! largest signed value; none without a model or a figure.
runtime::Awaitable<napi::Result<std::optional<std::int64_t>>> local_model_memory_bytes(
    std::shared_ptr<llm::LocalModel> local);

//! A lifecycle member of a class whose native value holds its provider in `Field`
//! (`&JsLlamaCppProvider::provider`): `this` kept until the promise settles, the provider taken
//! at call time and handed to `Body` (one of the above, or the class's own), whose T settles it.
//! A file instantiating this includes <asio/awaitable.hpp> first.
template <auto Field, class T, auto Body>
napi::Result<napi_value> held_lifecycle_member(napi_env env, napi_callback_info info) {
  using Self = typename detail::HeldModelClass<decltype(Field)>::type;
  auto member = napi::begin_async_member<Self, 0>(env, info);
  if (!member) return std::unexpected(std::move(member.error()));
  return napi::execute_future<T>(env, Body(member->self->*Field), std::move(member->keep));
}

}  // namespace vornek::node::providers
