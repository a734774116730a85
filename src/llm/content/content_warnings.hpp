#pragma once
// The warnings every provider renderer logs when it drops a part it cannot send: a content
// handle that no content store resolves, and a file uploaded to another provider. Both are
// warning-level events on the target "vornek::content"; the part is dropped either way, also
// when the filter hides the warning.

#include <cstdint>
#include <string_view>

#include "llm/content/content_handle.hpp"
#include "llm/content/provider_id.hpp"

namespace vornek::llm {

//! What a renderer was turning into a block when it dropped content. Wire texts, in this order:
//! "image", "audio", "video", "file", "document".
enum class RenderedKind : std::uint8_t { Image, Audio, Video, File, Document };

std::string_view rendered_kind_name(RenderedKind kind) noexcept;
//! The provider's variant name as events show it ("OpenAi", "Anthropic", ...).
std::string_view provider_variant_name(ProviderId provider) noexcept;

//! Fields in order: target_provider, handle_id, handle_kind (its wire name), kind.
void warn_unresolved_handle(ProviderId target_provider, const ContentHandle& handle,
                            RenderedKind kind);
//! Fields in order: target_provider, source_provider, file_id, kind.
void warn_foreign_provider_file(ProviderId target_provider, ProviderId source_provider,
                                std::string_view file_id, RenderedKind kind);

}  // namespace vornek::llm
