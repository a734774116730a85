#pragma once
// `RetryModel`, `CachedModel` and `FallbackModel`: classes that hold one decorator of the model
// layer around the providers of `Model` objects, with the call members of `Model` and `toModel`,
// which hands the same decorator out as a new `Model`.

namespace vornek::node::providers {

//! Declares the three classes, then commits their member blocks.
void register_wrapper_model_classes();

}  // namespace vornek::node::providers
