#pragma once
// `BatchConfig`: the bound on completions in flight that `completeBatchConfig` takes.

#include <cstdint>
#include <string_view>

namespace vornek::node::batch {

//! The native value of a `BatchConfig` instance; never changed after construction.
struct JsBatchConfig {
  static constexpr std::string_view kJsName = "BatchConfig";
  static constexpr std::string_view kNativePath = "vornek_node::batch::JsBatchConfig";
  std::uint32_t concurrency = 0;  //!< most completions in flight at once; 0: no limit
};

//! Declares `BatchConfig` (its member block is committed separately, after `BatchResult`'s
//! declaration, as the module's load order has it).
void declare_batch_config();
//! Commits the members of `BatchConfig`: `concurrency`, `constructor`, `unlimited`.
void commit_batch_config_members();

}  // namespace vornek::node::batch
