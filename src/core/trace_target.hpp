#pragma once
// The target that the workflow engine's spans and events carry (what `VORNEK_LOG` directives
// match): the event loop and the steps it runs log under one name.

namespace vornek::core {

inline constexpr const char* kEventLoopTarget = "vornek_core::event_loop";

}  // namespace vornek::core
