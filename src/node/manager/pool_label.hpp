#pragma once
// Pool labels: how JavaScript names a memory pool of the model manager ("cpu", "gpu", "gpu:N").
// The remote pool has no label: only registrations put models there.

#include <string_view>

#include "manager/pool.hpp"
#include "napi/error.hpp"

namespace vornek::node::manager_area {

//! "cpu", "gpu" (device 0) or "gpu:" with an unsigned 64-bit decimal index (an optional "+",
//! leading zeros allowed), matched exactly: no trimming, no other letter case. Anything else
//! fails (GenericFailure) with "invalid pool label '{label}': expected 'cpu', 'gpu', or 'gpu:N'
//! where N is a non-negative integer".
napi::Result<manager::Pool> parse_pool_spec(std::string_view label);

}  // namespace vornek::node::manager_area
