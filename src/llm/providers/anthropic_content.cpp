/*
 * Turns message parts into the JSON blocks that Anthropic accepts. content_blocks walks the parts
 * in order; text becomes a block directly, while images and documents share block_source, which
 * builds the "source" object or returns none. A none travels up as a skipped block and not as an
 * error, so one unsendable part does not stop the others. Nothing is kept between calls.
 */
#include "llm/providers/anthropic_content.hpp"

#include <nlohmann/json.hpp>

#include <variant>

#include "llm/content/content_warnings.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::anthropic {

namespace {

// The "source" of an image or document block, or none when the source cannot be sent; the
// drop is logged here, under `kind`.
std::optional<codec::JsonValue> block_source(const ImageSource& source,
                                             std::string_view inline_media_type,
                                             RenderedKind kind) {
  using codec::JsonValue;
  // inline_media_type matters to the base64 branch alone; a URL or file source goes out without a
  // media type, even when the image names one.
  if (const auto* url = std::get_if<UrlSource>(&source))
    return JsonValue{{"type", "url"}, {"url", url->url}};
  if (const auto* inline_data = std::get_if<Base64Source>(&source))
    return JsonValue{
        {"type", "base64"}, {"media_type", inline_media_type}, {"data", inline_data->data}};
  if (const auto* file = std::get_if<ProviderFileSource>(&source)) {
    if (file->provider == ProviderId::Anthropic)
      return JsonValue{{"type", "file"}, {"file_id", file->id}};
    warn_foreign_provider_file(ProviderId::Anthropic, file->provider, file->id, kind);
    return std::nullopt;
  }
  if (const auto* handle = std::get_if<HandleSource>(&source)) {
    warn_unresolved_handle(ProviderId::Anthropic, handle->handle, kind);
    return std::nullopt;
  }
  // A local path: the API takes no paths, and reading files on the caller's behalf is not
  // this renderer's business.
  if (kind == RenderedKind::Image)
    VORNEK_WARN(kProviderTarget,
                "anthropic: local file source is not supported — use a URL or base64 source "
                "instead; image content dropped.");
  else
    VORNEK_WARN(kProviderTarget,
                "anthropic: local file source is not supported — use a URL or base64 source "
                "instead; file content dropped.");
  return std::nullopt;
}

}  // namespace

std::optional<codec::JsonValue> image_block(const ImageContent& image) {
  // value_or yields a temporary that block_source sees as a view. It lives until that call
  // returns, so the media type has to be copied into the JSON there and not kept as a view.
  auto source =
      block_source(image.source, image.media_type.value_or("image/png"), RenderedKind::Image);
  if (!source) return std::nullopt;
  return codec::JsonValue{{"type", "image"}, {"source", std::move(*source)}};
}

codec::JsonValue content_blocks(std::span<const ContentPart> parts) {
  // Starts as an explicit empty array because a default JSON value is null: a list holding only
  // audio gives [] and not null.
  codec::JsonValue blocks = codec::JsonValue::array();
  for (const ContentPart& part : parts) {
    if (const auto* text = std::get_if<TextPart>(&part)) {
      blocks.push_back({{"type", "text"}, {"text", text->text}});
    } else if (const auto* image = std::get_if<ImageContent>(&part)) {
      // A dropped image leaves no null in its place: text, a local-path image and more text give
      // two blocks, so block positions need not match part positions.
      if (auto block = image_block(*image)) blocks.push_back(std::move(*block));
    } else if (const auto* file = std::get_if<FileContent>(&part)) {
      if (auto source = block_source(file->source, file->media_type, RenderedKind::Document))
        blocks.push_back({{"type", "document"}, {"source", std::move(*source)}});
    } else if (std::holds_alternative<AudioContent>(part)) {
      VORNEK_WARN(kProviderTarget,
                  "anthropic: audio chat input is not supported; audio content dropped.");
    } else {
      VORNEK_WARN(kProviderTarget,
                  "anthropic: video chat input is not supported; video content dropped.");
    }
  }
  return blocks;
}

}  // namespace vornek::llm::anthropic
