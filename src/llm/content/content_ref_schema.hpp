#pragma once
// The parameters schema of a tool whose argument is a piece of stored content: the argument is
// a string (the content's handle id) marked with "x-vornek-content-ref": {"kind": ...}, so that
// the agent side knows which kind of content to hand in for it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "codec/fwd.hpp"
#include "llm/content/content_kind.hpp"

namespace vornek::llm {

//! The kinds a tool input can ask for; each is the ContentKind of the same name.
enum class ContentRefKind : std::uint8_t { Image, Audio, Video, Document, ThreeDModel, Cad };

ContentKind content_kind_of(ContentRefKind kind) noexcept;

//! {"type": "object", "properties": base_properties with `property` set to {"type": "string",
//! "description": description, "x-vornek-content-ref": {"kind": <wire name>}}, "required":
//! [property]}. The required list names only the new property, whatever the base held.
codec::JsonValue content_ref_input_schema(
    std::string property, ContentRefKind kind, std::string description,
    std::map<std::string, codec::JsonValue, std::less<>> base_properties = {});

}  // namespace vornek::llm
