#pragma once
// The descriptor watcher that each environment's JavaScript thread offers its host loop
// (runtime::HostLoop::set_descriptor_watcher): Node's own event loop polls the descriptor (a
// uv_poll_t), and its callback resumes the waiting task right there, on the JavaScript thread,
// inside the loop. A socket that a task reads and writes there then costs no thread hand-over
// per read. The poll handle is unreferenced (a socket waiting for its peer never keeps Node
// running: the promises of the calls that wait do), and closes with the watch or, at the latest,
// with its environment, whose waits then end.

#include "napi/napi_api.hpp"
#include "runtime/host_loop.hpp"

namespace vornek::napi {

//! The watcher of `env`'s event loop (JavaScript thread).
runtime::HostLoop::DescriptorWatcher descriptor_watcher(napi_env env);

}  // namespace vornek::napi
