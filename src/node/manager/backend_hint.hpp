#pragma once
// `JsBackendHint`: the in-process back-ends that `ModelManager.loadFromHf` can be asked to load a
// Hub model into, exported as an enumeration object whose keys hold their own names.

namespace vornek::node::manager_area {

//! Registers the `JsBackendHint` export.
void register_backend_hint_export();

}  // namespace vornek::node::manager_area
