#include "llm/local_model.hpp"

#include <asio/awaitable.hpp>

namespace vornek::llm {

runtime::Awaitable<std::optional<std::uint64_t>> LocalModel::memory_bytes() {
  co_return std::nullopt;
}

}  // namespace vornek::llm
