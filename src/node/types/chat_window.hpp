#pragma once
// `ChatWindow`: a conversation kept under a token budget. The window keeps its own copies of the
// messages added to it and hands out new copies.

namespace vornek::node::types {

//! Declares `ChatWindow` and commits its member block.
void register_chat_window();

}  // namespace vornek::node::types
