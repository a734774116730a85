#pragma once
// The five abstract bases that JavaScript extends to supply its own tool, image model, local
// model, model registry or structured-output extractor: `Tool`, `ImageModel`, `LocalModel`,
// `ModelRegistry`, `StructuredOutput`. Nothing in the module calls their members; a member that
// a subclass does not define falls through to a native default that fails with "subclass must
// override <member>()" (a plain Error, code GenericFailure), except `LocalModel.memoryBytes`,
// which resolves null.

namespace vornek::node::types {

//! Declares the five classes and commits their member blocks, in load order.
void register_abstract_bases();

}  // namespace vornek::node::types
