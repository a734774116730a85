#pragma once
// The value classes of the records that model responses carry.

namespace vornek::node::types {

//! `Citation` (declaration, members), then `ReasoningTrace` (declaration, members).
void register_citation_and_reasoning();

}  // namespace vornek::node::types
