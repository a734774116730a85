#pragma once
// The Anthropic renderer of message parts: image blocks and the content blocks of a part list,
// as the Anthropic message builder puts them into a message's "content". Parts the API cannot
// take, or that need a content store, are dropped with a warning; nothing is fetched, resolved
// or uploaded here.

#include <optional>
#include <span>

#include "codec/fwd.hpp"
#include "llm/content/content_part.hpp"

namespace vornek::llm::anthropic {

//! The target of the renderer's own warnings.
inline constexpr const char* kProviderTarget = "vornek_llm::providers::anthropic";

//! {"type": "image", "source": ...} from a URL, inline data (media type "image/png" when the
//! image names none) or an Anthropic file; none, after a warning, for a local path, a handle
//! or another provider's file.
std::optional<codec::JsonValue> image_block(const ImageContent& image);

//! The blocks of the parts, one per part that can be sent, in part order, as a JSON array:
//! text blocks, image blocks and document blocks; audio and video parts and unsendable media
//! are dropped with a warning. Never fails; the array may be empty.
codec::JsonValue content_blocks(std::span<const ContentPart> parts);

}  // namespace vornek::llm::anthropic
