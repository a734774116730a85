#pragma once
// The bodies of the lifecycle members that only report on an in-process model, shared by `Model`
// (model_lifecycle.cpp) and the classes of the in-process back-ends. A null model stands for a
// `Model` without one: it is never loaded and has no memory figure.

#include <cstdint>
#include <memory>
#include <optional>

#include "napi/error.hpp"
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

}  // namespace vornek::node::providers
