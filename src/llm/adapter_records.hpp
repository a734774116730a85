#pragma once
// The records of LoRA adapters on a local model: what a mount asks for (`AdapterOptions` from the
// caller of the model manager, `AdapterRequest` as the manager hands it to the model), what the
// model answers when it has mounted one (`AdapterHandle`) and what the manager keeps of each
// mounted adapter (`AdapterStatus`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::llm {

//! How a local model put an adapter into effect; the model chooses.
enum class MountStrategy : std::uint8_t {
  Attached,  //!< applied beside the base weights, which stay as they were
  Rebuilt,   //!< the model was built again with the adapter in it
  Merged,    //!< the adapter's deltas were added into the base weights
};

inline constexpr std::array<std::string_view, 3> kMountStrategyNames = {"attached", "rebuilt",
                                                                        "merged"};

//! "attached", "rebuilt" or "merged".
constexpr std::string_view mount_strategy_name(MountStrategy strategy) noexcept {
  return kMountStrategyNames[static_cast<std::size_t>(strategy)];
}

//! A mount request as the caller gives it: the scale is optional (1.0 when absent).
struct AdapterOptions {
  std::string adapter_id;
  std::optional<float> scale;

  friend bool operator==(const AdapterOptions&, const AdapterOptions&) = default;
};

//! A mount request as a local model receives it: the scale is settled.
struct AdapterRequest {
  std::string adapter_id;
  float scale = 1.0f;

  friend bool operator==(const AdapterRequest&, const AdapterRequest&) = default;
};

//! A local model's answer to a mount.
struct AdapterHandle {
  std::string adapter_id;
  std::uint64_t memory_bytes = 0;  //!< what the adapter adds to the model's memory use
  MountStrategy mount_strategy = MountStrategy::Attached;

  friend bool operator==(const AdapterHandle&, const AdapterHandle&) = default;
};

//! One adapter mounted on a model.
struct AdapterStatus {
  std::string adapter_id;
  std::filesystem::path source_dir;  //!< the directory it was mounted from, as requested
  float scale = 1.0f;
  std::uint64_t memory_bytes = 0;  //!< as the model reported when mounting

  friend bool operator==(const AdapterStatus&, const AdapterStatus&) = default;
};

}  // namespace vornek::llm
