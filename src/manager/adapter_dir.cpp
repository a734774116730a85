/*
 * Sums an adapter's file sizes in two steps: a required file whose size cannot be had ends the
 * check with an error, while the optional one is simply left out.
 */
#include "manager/adapter_dir.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "common/blocking_file.hpp"
#include "common/utf8.hpp"
#include "manager/byte_count.hpp"

namespace vornek::manager {

namespace {

constexpr std::array<std::string_view, 2> kRequiredAdapterFiles = {"adapter_model.safetensors",
                                                                   "adapter_config.json"};
constexpr std::string_view kOptionalAdapterFile = "tokenizer.json";

}  // namespace

std::expected<std::uint64_t, llm::LlmError> check_adapter_dir(
    const std::filesystem::path& adapter_dir) {
  std::uint64_t total = 0;
  for (const std::string_view name : kRequiredAdapterFiles) {
    const std::filesystem::path file = adapter_dir / name;
    auto size = common::file_size_of(file.native());
    if (!size) {
      return std::unexpected(llm::LlmError::invalid_input(
          fmt::format("adapter directory missing required file '{}' at {}: {}", name,
                      common::utf8_lossy(file.native()), size.error().numbered())));
    }
    total = add_bytes(total, *size);
  }
  // A failed lookup of whatever cause leaves the total as it was: required files of 100 and 5
  // bytes still give 105, and the check succeeds.
  if (auto size = common::file_size_of((adapter_dir / kOptionalAdapterFile).native()))
    total = add_bytes(total, *size);
  return total;
}

}  // namespace vornek::manager
