#pragma once
// `ToolCall` and `ToolDefinition`: value classes built from options objects, read by getters.

namespace vornek::node::types {

//! Declares both classes, then their member blocks.
void register_tool_classes();

}  // namespace vornek::node::types
