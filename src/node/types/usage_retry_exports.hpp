#pragma once
// The exports of usage events, retry stacks and provider identities, registered in their place
// among the types area's classes.

namespace vornek::node::types {

//! Registers, in this order: `Modality`, `ProgressKind`, `newUsageEvent`,
//! `addUsageToTokenUsage`.
void register_usage_event_exports();

//! Registers, in this order: `newRetryStack`, `resolveRetryStack`, `ProviderId`.
void register_retry_and_provider_exports();

}  // namespace vornek::node::types
