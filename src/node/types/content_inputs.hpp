#pragma once
// The tool inputs that take stored content by reference (`imageInput` ... `cadInput`: each
// builds the parameters schema of one string argument marked with the kind it refers to), and
// `JsContentKind`, the names of the content kinds.

namespace vornek::node::types {

//! The six schema functions, then `JsContentKind`, in load order.
void register_content_inputs();

}  // namespace vornek::node::types
