#pragma once
// ModelStatus: one registered model as the model manager's status report shows it.

#include <cstdint>
#include <string>
#include <vector>

#include "llm/adapter_records.hpp"
#include "manager/pool.hpp"

namespace vornek::manager {

struct ModelStatus {
  std::string id;
  Pool pool;
  std::uint64_t memory_estimate_bytes = 0;  //!< the registered estimate plus mounted adapters
  //! The registry's own flag. A registration without a local model shows false until its first
  //! load, although the manager's is_loaded answers true for it all along.
  bool loaded = false;
  std::vector<llm::AdapterStatus> adapters;

  friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
};

}  // namespace vornek::manager
