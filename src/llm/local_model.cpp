/*
 * Default answers for a back-end that runs on the CPU, does not know its memory use and takes no
 * LoRA adapters; load, unload and is_loaded have no default and must come from the back-end.
 */
#include "llm/local_model.hpp"

#include <asio/awaitable.hpp>

namespace vornek::llm {

namespace {

// Shared by mounting and removing, so both refusals read alike.
LlmError no_adapters() {
  return LlmError::unsupported("this local model does not support LoRA adapters");
}

}  // namespace

Device LocalModel::device() const {
  return CpuDevice{};
}

runtime::Awaitable<std::optional<std::uint64_t>> LocalModel::memory_bytes() {
  co_return std::nullopt;
}

runtime::Awaitable<std::expected<AdapterHandle, LlmError>> LocalModel::load_adapter(
    std::filesystem::path, AdapterRequest) {
  co_return std::unexpected(no_adapters());
}

runtime::Awaitable<std::expected<void, LlmError>> LocalModel::unload_adapter(AdapterHandle) {
  co_return std::unexpected(no_adapters());
}

runtime::Awaitable<std::vector<AdapterStatus>> LocalModel::list_adapters() {
  co_return std::vector<AdapterStatus>{};
}

}  // namespace vornek::llm
