#pragma once
// The model manager's `load`, `ensureLoaded` and `unload`, driven on the JavaScript thread.
//
// Most calls of these members wait only for JavaScript: the hooks of models registered with
// registerLocalModel. Each call is a manager::ModelOperation taken step by step by a driver
// written in JavaScript over two native steps: every step runs at once under the registry's lock
// while that is free, a hook is called and its promise followed in JavaScript, and the call's
// promise is a JavaScript promise, so that a call makes no native promise, reference, task or
// hand-over of its own. Whatever needs more (the lock taken by another operation, a model of an
// in-process engine, a hook that returns a thenable of its own) goes on as a task, as the
// manager's own load and unload would.
//
// The results, their order and their texts are those of the manager's load and unload. A call
// starts after every task queued on the environment's loop before it, as a native member's task
// does, with the same share of microtask starts between turns of the event loop; a call that
// waits keeps Node running.

#include "napi/error.hpp"

namespace vornek::node::manager_area {

//! Puts the driven members on `js_class`'s prototype in place of the block's placeholders
//! (ClassFinisher: once per environment).
napi::Result<void> install_load_driver(napi_env env, napi_value js_class);

}  // namespace vornek::node::manager_area
