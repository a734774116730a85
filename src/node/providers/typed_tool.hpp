#pragma once
// `TypedTool` and `typedToolSimple`: one tool as a single immutable value (name, description,
// parameter schema, handler, exit mark). The handler is held as a weak threadsafe function, so
// tools never keep Node running; nothing here calls it.

namespace vornek::node::providers {

//! Declares `TypedTool`, commits its member block and registers the `typedToolSimple` export.
void register_typed_tool();

}  // namespace vornek::node::providers
