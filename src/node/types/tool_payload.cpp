/*
 * Converts tool results, override payloads and content parts from native variants into JavaScript
 * objects in two steps. First `std::visit` flattens a variant into a record whose kind string
 * names the alternative and whose optionals hold the data of that one; this step needs no
 * `napi_env`. Then the writers turn the record into an object, adding a key for an optional when
 * it is set. `tool_output_to_js` runs both steps for an override, and the first failed call ends
 * the conversion with its error.
 */
#include "node/types/tool_payload.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <variant>

#include "common/overloaded.hpp"
#include "common/try.hpp"
#include "llm/content/content_kind.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/enums.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

llm::JsImageSource js_image_source_of(const llm::ImageSource& source) {
  // The cast at the end hands `std::visit` the variant underlying `ImageSource`. There is no
  // catch-all lambda, so a new source type will not compile until a lambda here takes it.
  return std::visit(
      common::Overloaded{
          [](const llm::UrlSource& url) {
            return llm::JsImageSource{.source_type = "url", .url = url.url};
          },
          [](const llm::Base64Source& inline_data) {
            return llm::JsImageSource{.source_type = "base64", .data = inline_data.data};
          },
          [](const llm::FileSource& file) {
            // A file path travels in `url`, just as a web address does, so `source_type` alone
            // tells the two apart.
            return llm::JsImageSource{.source_type = "file", .url = file.path};
          },
          [](const llm::ProviderFileSource& file) {
            return llm::JsImageSource{.source_type = "providerFile",
                                      .provider = std::string(provider_id_text(file.provider)),
                                      .id = file.id};
          },
          [](const llm::HandleSource& stored) {
            return llm::JsImageSource{
                .source_type = "handle",
                .handle_id = stored.handle.id,
                .handle_kind = std::string(llm::content_kind_name(stored.handle.kind))};
          },
      },
      static_cast<const llm::ImageSource::variant&>(source));
}

// An unset duration stays unset and does not become 0. Widening keeps the float's exact value, so
// 1.5 stays 1.5, while 0.1 shows up in JavaScript as 0.10000000149011612.
std::optional<double> widened(const std::optional<float>& seconds) {
  if (!seconds) return std::nullopt;
  return static_cast<double>(*seconds);
}

Result<napi_value> json_to_js(napi_env env, const events::OwnedJson& value) {
  return napi::to_napi(env, value.get());
}

Result<napi_value> image_source_to_js(napi_env env, const llm::JsImageSource& source) {
  napi::ResultObject out(env);
  out.required("sourceType", source.source_type)
      .optional("url", source.url)
      .optional("data", source.data)
      .optional("provider", source.provider)
      .optional("id", source.id)
      .optional("handleId", source.handle_id)
      .optional("handleKind", source.handle_kind);
  return out.finish();
}

// The image, audio and video objects: `source` alone, then the set keys.
template <class Media>
Result<napi_value> media_to_js(napi_env env, const Media& media) {
  // The nested source is built first, so a failure there returns before the outer object is
  // started. `RawValue` then passes on the finished JavaScript value.
  VORNEK_TRY_VALUE(source, image_source_to_js(env, media.source));
  napi::ResultObject out(env);
  out.required("source", napi::RawValue{*source}).optional("mediaType", media.media_type);
  // `if constexpr` drops this statement for images, so `JsImageContent` needs no
  // `duration_seconds` member for the template to compile.
  if constexpr (!std::is_same_v<Media, llm::JsImageContent>)
    out.optional("durationSeconds", media.duration_seconds);
  return out.finish();
}

Result<napi_value> file_to_js(napi_env env, const llm::JsFileContent& file) {
  VORNEK_TRY_VALUE(source, image_source_to_js(env, file.source));
  napi::ResultObject out(env);
  out.required("source", napi::RawValue{*source})
      .required("mediaType", file.media_type)
      .optional("filename", file.filename);
  return out.finish();
}

// Sets `key` to the object `write` makes of `member`, when the member is set.
template <class Member, class Write>
Result<void> set_member(const napi::Object& object, const char* key,
                        const std::optional<Member>& member, Write write) {
  // An unset member counts as success and its key is left out, so callers can run through the
  // members without testing each one.
  if (!member) return {};
  VORNEK_TRY_VALUE(value, write(object.env(), *member));
  return object.set_field(key, *value);
}

}  // namespace

llm::JsContentPart js_content_part_of(const llm::ContentPart& part) {
  return std::visit(
      common::Overloaded{
          [](const llm::TextPart& text) {
            return llm::JsContentPart{.part_type = "text", .text = text.text};
          },
          [](const llm::ImageContent& image) {
            return llm::JsContentPart{
                .part_type = "image",
                .image = llm::JsImageContent{.source = js_image_source_of(image.source),
                                             .media_type = image.media_type}};
          },
          [](const llm::FileContent& file) {
            return llm::JsContentPart{
                .part_type = "file",
                .file = llm::JsFileContent{.source = js_image_source_of(file.source),
                                           .media_type = file.media_type,
                                           .filename = file.filename}};
          },
          [](const llm::AudioContent& audio) {
            return llm::JsContentPart{
                .part_type = "audio",
                .audio = llm::JsAudioContent{.source = js_image_source_of(audio.source),
                                             .media_type = audio.media_type,
                                             .duration_seconds = widened(audio.duration_seconds)}};
          },
          [](const llm::VideoContent& video) {
            return llm::JsContentPart{
                .part_type = "video",
                .video = llm::JsVideoContent{.source = js_image_source_of(video.source),
                                             .media_type = video.media_type,
                                             .duration_seconds = widened(video.duration_seconds)}};
          },
      },
      static_cast<const llm::ContentPart::variant&>(part));
}

JsLlmPayload JsLlmPayload::from_payload(const llm::LlmPayload& payload) {
  // Designated initializers must follow the member order of `JsLlmPayload`, so `value` comes
  // before `provider`; members left out stay unset. As with image sources, a payload type that no
  // lambda takes does not compile.
  return std::visit(common::Overloaded{
                        [](const llm::TextPayload& text) {
                          return JsLlmPayload{.kind = "text", .text = text.text};
                        },
                        [](const llm::JsonPayload& json) {
                          return JsLlmPayload{.kind = "json", .value = json.value};
                        },
                        [](const llm::PartsPayload& parts) {
                          // Records keep the order of the native parts. An empty list still gives
                          // a set `parts`, which becomes [] in JavaScript and not a missing key.
                          std::vector<llm::JsContentPart> records;
                          records.reserve(parts.parts.size());
                          for (const llm::ContentPart& part : parts.parts)
                            records.push_back(js_content_part_of(part));
                          return JsLlmPayload{.kind = "parts", .parts = std::move(records)};
                        },
                        [](const llm::ProviderRawPayload& raw) {
                          return JsLlmPayload{
                              .kind = "provider_raw",
                              .value = raw.value,
                              .provider = std::string(provider_id_text(raw.provider))};
                        },
                    },
                    static_cast<const llm::LlmPayload::variant&>(payload));
}

Result<napi_value> js_content_part_to_js(napi_env env, const llm::JsContentPart& part) {
  // `partType` is defined while the object is made and the members are added afterwards, which
  // puts it first in key order. If a later step fails, the error is returned and the partial
  // object is not handed out.
  VORNEK_TRY_VALUE(made, (napi::ResultObject(env).required("partType", part.part_type).finish()));
  napi::Object object(env, *made);
  // The test is on the optional, not on the text: an optional holding an empty string still
  // defines the key.
  if (part.text) {
    VORNEK_TRY_VALUE(set, object.set("text", *part.text));
  }
  // These steps run one after another and do not switch on `part_type`, so a record with several
  // members set gets them all, in the order image, audio, video, file.
  VORNEK_TRY_VALUE(image,
                   set_member(object, "image", part.image, media_to_js<llm::JsImageContent>));
  VORNEK_TRY_VALUE(audio,
                   set_member(object, "audio", part.audio, media_to_js<llm::JsAudioContent>));
  VORNEK_TRY_VALUE(video,
                   set_member(object, "video", part.video, media_to_js<llm::JsVideoContent>));
  VORNEK_TRY_VALUE(file, set_member(object, "file", part.file, file_to_js));
  return *made;
}

Result<napi_value> js_llm_payload_to_js(napi_env env, const JsLlmPayload& payload) {
  VORNEK_TRY_VALUE(made, (napi::ResultObject(env).required("kind", payload.kind).finish()));
  napi::Object object(env, *made);
  if (payload.text) {
    VORNEK_TRY_VALUE(set, object.set("text", *payload.text));
  }
  VORNEK_TRY_VALUE(value, set_member(object, "value", payload.value, json_to_js));
  if (payload.parts) {
    // The array is filled before it is set on the object, so a part that fails to convert ends the
    // call before `parts` is defined.
    VORNEK_TRY_VALUE(array,
                     napi::Array::create(env, static_cast<std::uint32_t>(payload.parts->size())));
    for (std::uint32_t i = 0; i < payload.parts->size(); ++i) {
      VORNEK_TRY_VALUE(element, js_content_part_to_js(env, (*payload.parts)[i]));
      VORNEK_TRY_VALUE(set, array->set_element(i, *element));
    }
    VORNEK_TRY_VALUE(set, object.set_field("parts", array->value()));
  }
  if (payload.provider) {
    VORNEK_TRY_VALUE(set, object.set("provider", *payload.provider));
  }
  return *made;
}

Result<napi_value> tool_output_to_js(napi_env env, const std::optional<llm::ToolOutput>& output) {
  if (!output) return napi::Object::get_null(env);
  VORNEK_TRY_VALUE(made, (napi::ResultObject(env).required("data", output->data.get()).finish()));
  // An override made of one text part "hi" becomes {kind: "parts", parts: [{partType: "text",
  // text: "hi"}]} under `llmOverride`. Without an override that key is absent, not null.
  if (output->llm_override) {
    VORNEK_TRY_VALUE(payload,
                     js_llm_payload_to_js(env, JsLlmPayload::from_payload(*output->llm_override)));
    VORNEK_TRY_VALUE(set, napi::Object(env, *made).set_field("llmOverride", *payload));
  }
  return *made;
}

}  // namespace vornek::node::types
