#pragma once
// The parts of the workflow area's registration that live beside the step bridge: the typed
// events, the native serializer export and the context classes. The area's registration calls
// each at its place of the load sequence.

namespace vornek::node::workflow {

//! Declares `DynamicEvent`, commits its members, then exports `internEventType`,
//! `tryDeserializeEvent` and `registerEventDeserializer`, in that order.
void register_dynamic_event_and_exports();

//! Exports `registerNativeSerializer`.
void register_native_serializer_export();

//! Declares `Context` and `StateNamespace`, commits `Context`'s members, declares
//! `SessionNamespace`, then commits the members of `StateNamespace` and `SessionNamespace`.
void register_context_classes();

}  // namespace vornek::node::workflow
