#include "llm/content/content_warnings.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "llm/content/content_codec.hpp"
#include "telemetry/display.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm {

namespace {

constexpr std::array<std::string_view, 5> kRenderedKindNames{"image", "audio", "video", "file",
                                                             "document"};
constexpr std::array<std::string_view, 7> kProviderVariantNames{
    "OpenAi", "OpenAiCompat", "Azure", "Anthropic", "Gemini", "Responses", "Fal"};

std::string_view content_kind_wire_name(ContentKind kind) noexcept {
  static constexpr auto table = codec_enum(std::type_identity<ContentKind>{});
  for (const auto& [name, value] : table.variants)
    if (value == kind) return name;
  return "other";
}

}  // namespace

std::string_view rendered_kind_name(RenderedKind kind) noexcept {
  return kRenderedKindNames[static_cast<std::size_t>(kind)];
}

std::string_view provider_variant_name(ProviderId provider) noexcept {
  return kProviderVariantNames[static_cast<std::size_t>(provider)];
}

void warn_unresolved_handle(ProviderId target_provider, const ContentHandle& handle,
                            RenderedKind kind) {
  VORNEK_WARN("vornek::content",
              fmt::format("ContentHandle requires a wired ContentStore to resolve; {} content "
                          "dropped.",
                          rendered_kind_name(kind)),
              field("target_provider", display(provider_variant_name(target_provider))),
              field("handle_id", handle.id),
              field("handle_kind", content_kind_wire_name(handle.kind)),
              field("kind", rendered_kind_name(kind)));
}

void warn_foreign_provider_file(ProviderId target_provider, ProviderId source_provider,
                                std::string_view file_id, RenderedKind kind) {
  VORNEK_WARN("vornek::content",
              fmt::format("ProviderFile from a different provider requires a wired ContentStore "
                          "to rehost; {} content dropped.",
                          rendered_kind_name(kind)),
              field("target_provider", display(provider_variant_name(target_provider))),
              field("source_provider", display(provider_variant_name(source_provider))),
              field("file_id", file_id), field("kind", rendered_kind_name(kind)));
}

}  // namespace vornek::llm
