#include "node/types/content_parts.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/ascii_case.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"

namespace vornek::node::types {
namespace {

using napi::Error;
using napi::FieldReader;
using napi::Result;
using napi::Status;

// Reading: each reader names its record in the context it adds to a failing key.

Result<llm::JsImageSource> read_js_image_source(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsImageSource");
  llm::JsImageSource out;
  auto source_type = read.required<std::string>("sourceType");
  if (!source_type) return std::unexpected(std::move(source_type.error()));
  out.source_type = std::move(*source_type);
  const std::pair<const char*, std::optional<std::string> llm::JsImageSource::*> optional_keys[] = {
      {"url", &llm::JsImageSource::url},
      {"data", &llm::JsImageSource::data},
      {"provider", &llm::JsImageSource::provider},
      {"id", &llm::JsImageSource::id},
      {"handleId", &llm::JsImageSource::handle_id},
      {"handleKind", &llm::JsImageSource::handle_kind},
  };
  for (const auto& [key, member] : optional_keys) {
    auto text = read.optional<std::string>(key);
    if (!text) return std::unexpected(std::move(text.error()));
    out.*member = std::move(*text);
  }
  return out;
}

// The members that every media record opens with: `source`, then `mediaType` (required only in
// a file).
template <class Record>
Result<void> read_media_head(const FieldReader& read, Record& out) {
  auto source = read.required_with<llm::JsImageSource>("source", read_js_image_source);
  if (!source) return std::unexpected(std::move(source.error()));
  out.source = std::move(*source);
  if constexpr (std::is_same_v<Record, llm::JsFileContent>) {
    auto media_type = read.required<std::string>("mediaType");
    if (!media_type) return std::unexpected(std::move(media_type.error()));
    out.media_type = std::move(*media_type);
  } else {
    auto media_type = read.optional<std::string>("mediaType");
    if (!media_type) return std::unexpected(std::move(media_type.error()));
    out.media_type = std::move(*media_type);
  }
  return {};
}

Result<llm::JsImageContent> read_js_image_content(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsImageContent");
  llm::JsImageContent out;
  if (auto head = read_media_head(read, out); !head)
    return std::unexpected(std::move(head.error()));
  return out;
}

template <class Record>
Result<Record> read_js_timed_media(napi_env env, napi_value value, std::string_view type_name) {
  FieldReader read(env, value, type_name);
  Record out;
  if (auto head = read_media_head(read, out); !head)
    return std::unexpected(std::move(head.error()));
  auto duration = read.optional<double>("durationSeconds");
  if (!duration) return std::unexpected(std::move(duration.error()));
  out.duration_seconds = *duration;
  return out;
}

Result<llm::JsAudioContent> read_js_audio_content(napi_env env, napi_value value) {
  return read_js_timed_media<llm::JsAudioContent>(env, value, "JsAudioContent");
}

Result<llm::JsVideoContent> read_js_video_content(napi_env env, napi_value value) {
  return read_js_timed_media<llm::JsVideoContent>(env, value, "JsVideoContent");
}

Result<llm::JsFileContent> read_js_file_content(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsFileContent");
  llm::JsFileContent out;
  if (auto head = read_media_head(read, out); !head)
    return std::unexpected(std::move(head.error()));
  auto filename = read.optional<std::string>("filename");
  if (!filename) return std::unexpected(std::move(filename.error()));
  out.filename = std::move(*filename);
  return out;
}

Result<llm::JsContentPart> read_js_content_part(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsContentPart");
  llm::JsContentPart out;
  auto part_type = read.required<std::string>("partType");
  if (!part_type) return std::unexpected(std::move(part_type.error()));
  out.part_type = std::move(*part_type);
  auto text = read.optional<std::string>("text");
  if (!text) return std::unexpected(std::move(text.error()));
  out.text = std::move(*text);
  auto image = read.optional_with<llm::JsImageContent>("image", read_js_image_content);
  if (!image) return std::unexpected(std::move(image.error()));
  out.image = std::move(*image);
  auto audio = read.optional_with<llm::JsAudioContent>("audio", read_js_audio_content);
  if (!audio) return std::unexpected(std::move(audio.error()));
  out.audio = std::move(*audio);
  auto video = read.optional_with<llm::JsVideoContent>("video", read_js_video_content);
  if (!video) return std::unexpected(std::move(video.error()));
  out.video = std::move(*video);
  auto file = read.optional_with<llm::JsFileContent>("file", read_js_file_content);
  if (!file) return std::unexpected(std::move(file.error()));
  out.file = std::move(*file);
  return out;
}

// The names as read, aliases included (provider_id_text writes a provider's one name).

constexpr std::array<std::pair<std::string_view, llm::ProviderId>, 8> kProviderNames{{
    {"openai", llm::ProviderId::OpenAi},
    {"openai_compat", llm::ProviderId::OpenAiCompat},
    {"openaicompat", llm::ProviderId::OpenAiCompat},
    {"azure", llm::ProviderId::Azure},
    {"anthropic", llm::ProviderId::Anthropic},
    {"gemini", llm::ProviderId::Gemini},
    {"responses", llm::ProviderId::Responses},
    {"fal", llm::ProviderId::Fal},
}};

constexpr std::array<std::pair<std::string_view, llm::ContentKind>, 13> kContentKindNames{{
    {"image", llm::ContentKind::Image},
    {"audio", llm::ContentKind::Audio},
    {"video", llm::ContentKind::Video},
    {"document", llm::ContentKind::Document},
    {"three_d_model", llm::ContentKind::ThreeDModel},
    {"three-d-model", llm::ContentKind::ThreeDModel},
    {"threedmodel", llm::ContentKind::ThreeDModel},
    {"cad", llm::ContentKind::Cad},
    {"archive", llm::ContentKind::Archive},
    {"font", llm::ContentKind::Font},
    {"code", llm::ContentKind::Code},
    {"data", llm::ContentKind::Data},
    {"other", llm::ContentKind::Other},
}};

Error invalid_content(std::string message) {
  return Error(Status::InvalidArg, std::move(message));
}

Result<llm::ContentPart> into_content_part(llm::JsContentPart part) {
  const std::string& type = part.part_type;
  if (type == "text") return llm::ContentPart(llm::TextPart{part.text.value_or("")});
  if (type == "image") {
    if (!part.image)
      return std::unexpected(
          invalid_content("Content part with partType \"image\" must include an `image` field"));
    auto source = into_image_source(std::move(part.image->source), "image");
    if (!source) return std::unexpected(std::move(source.error()));
    return llm::ContentPart(llm::ImageContent{.source = std::move(*source),
                                              .media_type = std::move(part.image->media_type)});
  }
  if (type == "audio") {
    if (!part.audio)
      return std::unexpected(
          invalid_content("Content part with partType \"audio\" must include an `audio` field"));
    auto source = into_image_source(std::move(part.audio->source), "audio");
    if (!source) return std::unexpected(std::move(source.error()));
    std::optional<float> duration;
    if (part.audio->duration_seconds) duration = static_cast<float>(*part.audio->duration_seconds);
    return llm::ContentPart(llm::AudioContent{.source = std::move(*source),
                                              .media_type = std::move(part.audio->media_type),
                                              .duration_seconds = duration});
  }
  if (type == "video") {
    if (!part.video)
      return std::unexpected(
          invalid_content("Content part with partType \"video\" must include a `video` field"));
    auto source = into_image_source(std::move(part.video->source), "video");
    if (!source) return std::unexpected(std::move(source.error()));
    std::optional<float> duration;
    if (part.video->duration_seconds) duration = static_cast<float>(*part.video->duration_seconds);
    return llm::ContentPart(llm::VideoContent{.source = std::move(*source),
                                              .media_type = std::move(part.video->media_type),
                                              .duration_seconds = duration});
  }
  if (type == "file") {
    if (!part.file)
      return std::unexpected(
          invalid_content("Content part with partType \"file\" must include a `file` field"));
    auto source = into_image_source(std::move(part.file->source), "file");
    if (!source) return std::unexpected(std::move(source.error()));
    return llm::ContentPart(llm::FileContent{.source = std::move(*source),
                                             .media_type = std::move(part.file->media_type),
                                             .filename = std::move(part.file->filename)});
  }
  return std::unexpected(invalid_content(fmt::format(
      "Invalid content part type: \"{}\". Must be \"text\", \"image\", \"audio\", \"video\", or "
      "\"file\"",
      type)));
}

}  // namespace

Result<std::vector<llm::JsContentPart>> read_content_part_list(napi_env env, napi_value value) {
  auto array = napi::Array::from_value(env, value);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<llm::JsContentPart> out;
  out.reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    auto element = array->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    auto part = read_js_content_part(env, *element);
    if (!part) return std::unexpected(std::move(part.error()));
    out.push_back(std::move(*part));
  }
  return out;
}

Result<std::vector<llm::ContentPart>> into_content_parts(std::vector<llm::JsContentPart> parts) {
  std::vector<llm::ContentPart> out;
  out.reserve(parts.size());
  for (auto& part : parts) {
    auto converted = into_content_part(std::move(part));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

Result<llm::ImageSource> into_image_source(llm::JsImageSource source, std::string_view label) {
  const std::string& type = source.source_type;
  if (type == "url") return llm::ImageSource(llm::UrlSource{source.url.value_or("")});
  if (type == "file") return llm::ImageSource(llm::FileSource{source.url.value_or("")});
  if (type == "base64") return llm::ImageSource(llm::Base64Source{source.data.value_or("")});
  if (type == "handle") {
    if (!source.handle_id) {
      return std::unexpected(invalid_content(
          fmt::format("{} source with sourceType \"handle\" must include `handleId`", label)));
    }
    llm::ContentKind kind = llm::ContentKind::Other;
    if (source.handle_kind) {
      auto parsed = parse_content_kind(*source.handle_kind);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      kind = *parsed;
    }
    return llm::ImageSource(
        llm::HandleSource{llm::ContentHandle{.id = std::move(*source.handle_id), .kind = kind}});
  }
  if (type == "providerFile") {
    if (!source.provider) {
      return std::unexpected(invalid_content(fmt::format(
          "{} source with sourceType \"providerFile\" must include `provider`", label)));
    }
    auto provider = parse_provider_id(*source.provider);
    if (!provider) return std::unexpected(std::move(provider.error()));
    if (!source.id) {
      return std::unexpected(invalid_content(
          fmt::format("{} source with sourceType \"providerFile\" must include `id`", label)));
    }
    return llm::ImageSource(
        llm::ProviderFileSource{.provider = *provider, .id = std::move(*source.id)});
  }
  return std::unexpected(invalid_content(fmt::format(
      "Invalid {} source type: \"{}\". Must be one of: url, base64, file, providerFile, handle",
      label, type)));
}

Result<llm::ContentKind> parse_content_kind(std::string_view text) {
  const std::string lower = common::ascii_lowered(text);
  for (const auto& [name, kind] : kContentKindNames)
    if (name == lower) return kind;
  return std::unexpected(invalid_content(fmt::format("Invalid content kind: \"{}\"", lower)));
}

Result<llm::ProviderId> parse_provider_id(std::string_view text) {
  const std::string lower = common::ascii_lowered(text);
  for (const auto& [name, provider] : kProviderNames)
    if (name == lower) return provider;
  return std::unexpected(invalid_content(fmt::format("Invalid provider: \"{}\"", lower)));
}

}  // namespace vornek::node::types
