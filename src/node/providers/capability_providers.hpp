#pragma once
// The eleven capability base classes (`LLMProvider`, `TTSProvider`, ... `VcProvider`) that a
// JavaScript program subclasses to give its own providers one shape, and the `CapabilityKind`
// enumeration. Nothing native calls them: every base method only rejects, telling the subclass
// which method it has to override.

namespace vornek::node::providers {

//! Declares the eleven classes, commits their blocks and exports `CapabilityKind`, interleaved
//! in the module's load order.
void register_capability_provider_classes();

}  // namespace vornek::node::providers
