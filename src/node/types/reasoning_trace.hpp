#pragma once
// `ReasoningTrace`: a model's reasoning with its signature, redaction flag and effort, built by
// JavaScript from an options object and read through getters; an instance never changes.

namespace vornek::node::types {

//! Declares `ReasoningTrace`, then its member block.
void register_reasoning_trace_class();

}  // namespace vornek::node::types
