#pragma once
// The process-wide slot of the task runtime: filled on first use and by every registration,
// emptied (without waiting for running tasks) when the last environment is cleaned up.

#include <memory>

#include "runtime/runtime.hpp"

namespace vornek::napi {

//! Puts a new runtime into the slot when it is empty.
void start_runtime();
//! Takes the runtime out of the slot and shuts it down in the background.
void shutdown_runtime();
//! The same, decided under the slot's lock: only when `still_unused()` holds then.
void shutdown_runtime_if(bool (*still_unused)());
//! The current runtime, creating it when the slot has never been filled; null after shutdown.
std::shared_ptr<runtime::Runtime> current_runtime();
//! Runs `task` on a runtime worker; false (task dropped) when there is no runtime.
bool spawn(runtime::Task task);
bool spawn_blocking(runtime::Task task);

}  // namespace vornek::napi
