#pragma once
// The default native-payload serializer of the event model.

namespace vornek::node::types {

//! Fills the process-wide serializer slot with a serializer that gives no JSON value (so a
//! DynamicEvent falls back to its own data), unless a serializer is installed already.
void install_default_native_serializer() noexcept;

}  // namespace vornek::node::types
