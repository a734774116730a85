#pragma once
// `Middleware`, `CacheMiddleware`, `RetryMiddleware` and `MiddlewareStack`: model decorators as
// values. A stack's `apply` wraps a model's provider in its layers, the first entry outermost;
// a plain labelled `Middleware` is a layer that changes nothing.

namespace vornek::node::providers {

//! Declares the four classes, then commits their member blocks.
void register_middleware_classes();

}  // namespace vornek::node::providers
