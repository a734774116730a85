#pragma once
// LocalModel: a model that runs inside this process and is loaded and unloaded on request
// (the in-process back-ends; the model manager drives their life cycle and mounts LoRA adapters
// on them). Shared by reference count; operations may run concurrently from any runtime thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "llm/adapter_records.hpp"
#include "llm/device.hpp"
#include "llm/llm_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class LocalModel {
 public:
  virtual ~LocalModel() = default;

  virtual runtime::Awaitable<std::expected<void, LlmError>> load() = 0;
  virtual runtime::Awaitable<std::expected<void, LlmError>> unload() = 0;
  virtual runtime::Awaitable<bool> is_loaded() = 0;
  //! Where the model runs; answered at once, without waiting. By default the CPU.
  virtual Device device() const;
  //! The model's memory use in bytes, when it knows it. By default it does not: the answer is
  //! none, at once, and never a failure.
  virtual runtime::Awaitable<std::optional<std::uint64_t>> memory_bytes();
  //! Mounts the PEFT LoRA adapter in `adapter_dir` under `request.adapter_id`. By default a model
  //! takes no adapters: the answer is an Unsupported error, at once.
  virtual runtime::Awaitable<std::expected<AdapterHandle, LlmError>> load_adapter(
      std::filesystem::path adapter_dir, AdapterRequest request);
  //! Removes the adapter that `handle` names (its id, the bytes and the strategy of the mount as
  //! the caller recorded them). By default an Unsupported error, at once.
  virtual runtime::Awaitable<std::expected<void, LlmError>> unload_adapter(AdapterHandle handle);
  //! The adapters the model holds. By default none.
  virtual runtime::Awaitable<std::vector<AdapterStatus>> list_adapters();
};

}  // namespace vornek::llm
