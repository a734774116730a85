#pragma once
// The calls of `CustomProvider`'s media members that run in place, made in JavaScript itself.
//
// A member whose request and reply JavaScript converts (`generateImage`, `removeBackground`), on
// an instance whose subclass method for it runs on this thread, needs nothing native but the
// look-up of that method: the request is converted, the method called and its promise followed,
// and the member's promise settled with the converted reply, all in JavaScript, so that a call
// makes no native promise, reference, record or allocation of its own. Whatever else a call
// meets goes to the native steps that the member itself would take: an instance whose method is
// not called in place, a request or a reply that the converters leave to the native readers, a
// method that returns something other than a native promise, and every failure's text.
//
// The results, their order and their texts are those of the native members. A promise of the
// method that is collected unsettled rejects the member's, as it does there; a call that still
// waits after a turn of the event loop keeps Node running, as a pending native promise does (and
// until then the immediate that finds it does).

#include <node_api.h>

#include "napi/error.hpp"

namespace vornek::node::providers {

//! Puts the driven members on `js_class`'s prototype in place of the block's native ones
//! (ClassFinisher: once per environment). Where this JavaScript cannot make them, the native
//! members stay.
napi::Result<void> install_custom_media_driver(napi_env env, napi_value js_class);

}  // namespace vornek::node::providers
