#pragma once
// The parts of the workflow-state area's registration that live beside the session-reference
// classes. The area's registration calls each at its place of the load sequence.

namespace vornek::node::workflow_state {

//! Declares `RegistryKey`, exports `RefLifetime`, declares `SessionRefRegistry`, then commits the
//! members of `RegistryKey` and of `SessionRefRegistry`, in that order. Call it right after the
//! `PeerClient` block and before `StepDeserializerRegistry` is declared.
void register_registry_classes();

}  // namespace vornek::node::workflow_state
