#pragma once
// The lifecycle members (`isLoaded`, `load`, `memoryBytes`, `unload`) of `Model`
// (model_lifecycle.cpp) and of the classes of the in-process back-ends: the frame they all share,
// and the bodies that only report on an in-process model. A null model stands for a `Model`
// without one: it is never loaded and has no memory figure.
//
// lifecycle_member's coroutine bodies are compiled where a member is instantiated: a file that
// does so includes <asio/awaitable.hpp> first.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/error.hpp"
#include "napi/member_call.hpp"
#include "node/providers/model_calls.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {
class LocalModel;
}  // namespace vornek::llm

namespace vornek::node::providers {

//! A lifecycle member of the class that holds the handle `Field`: `this` kept until the promise
//! settles, the instance's handle read at call time and given to `Body`, whose Result<T> the
//! promise settles with; arguments are ignored.
template <class T, auto Field, auto Body>
napi::Result<napi_value> lifecycle_member(napi_env env, napi_callback_info info) {
  using Self = typename detail::HeldModelClass<decltype(Field)>::type;
  auto member = napi::begin_async_member<Self, 0>(env, info);
  if (!member) return std::unexpected(std::move(member.error()));
  return napi::execute_future<T>(env, Body(member->self->*Field), std::move(member->keep));
}

//! Whether the model is loaded; false without a model.
runtime::Awaitable<napi::Result<bool>> local_model_is_loaded(
    std::shared_ptr<llm::LocalModel> local);
//! The model's memory figure as JavaScript gets it: a signed count, larger ones read as the
//! largest signed value; none without a model or a figure.
runtime::Awaitable<napi::Result<std::optional<std::int64_t>>> local_model_memory_bytes(
    std::shared_ptr<llm::LocalModel> local);

}  // namespace vornek::node::providers
