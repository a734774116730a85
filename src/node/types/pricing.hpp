#pragma once
// The pricing functions: look-up and registration of model prices in the process-wide registry,
// the per-image and per-second costs, refreshes of the registry from the pricing service (a
// whole price document or one model's entry), and the service's two default addresses.

namespace vornek::node::types {

//! The twelve pricing exports, in load order.
void register_pricing_exports();

}  // namespace vornek::node::types
