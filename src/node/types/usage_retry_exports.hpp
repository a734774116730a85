#pragma once
// The exports of usage events, retry stacks and provider identities, registered in their place
// among the types area's classes.

namespace vornek::node::types {

//! Registers, in this order: `Modality`, `ProgressKind`, `newUsageEvent`,
//! `addUsageToTokenUsage`, `newRetryStack`, `resolveRetryStack`, `ProviderId`.
void register_usage_and_retry_exports();

}  // namespace vornek::node::types
