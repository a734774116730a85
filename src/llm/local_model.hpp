#pragma once
// LocalModel: a model that runs inside this process and is loaded and unloaded on request
// (the in-process back-ends; the model manager drives their life cycle). Shared by reference
// count; operations may run concurrently from any runtime thread.
//
// Only the operations whose contract is settled are declared here; the device and the adapter
// operations arrive with the back-ends that implement them.

#include <cstdint>
#include <expected>
#include <optional>

#include "llm/llm_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class LocalModel {
 public:
  virtual ~LocalModel() = default;

  virtual runtime::Awaitable<std::expected<void, LlmError>> load() = 0;
  virtual runtime::Awaitable<std::expected<void, LlmError>> unload() = 0;
  virtual runtime::Awaitable<bool> is_loaded() = 0;
  //! The model's memory use in bytes, when it knows it. By default it does not: the answer is
  //! none, at once, and never a failure.
  virtual runtime::Awaitable<std::optional<std::uint64_t>> memory_bytes();
};

}  // namespace vornek::llm
