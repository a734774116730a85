#pragma once
// `Citation`: a source a model cites, built by JavaScript from an options object and read through
// getters; an instance never changes.

namespace vornek::node::types {

//! Declares `Citation`, then its member block.
void register_citation_class();

}  // namespace vornek::node::types
