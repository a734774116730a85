/*
 * Describes, as compile-time tables, how the message, tool and media types map to JSON, so that
 * reading and writing share one definition. Each overload is picked by its std::type_identity
 * argument and needs no value of the type. The tables nest: a message holds content, tool calls
 * and a tool result, content holds parts, and media parts hold a tagged source. Field order
 * matters, because the array form is read by position and the text form is written in that order.
 * A renamed member or tag changes the format that both directions use.
 */
#pragma once
// The record-codec tables of the content records (codec/record.hpp), for the files that read or
// write them. It brings in nlohmann/json.hpp: the record headers themselves stay free of it.
//
// Forms fixed here beyond the fields: the members beside a tag and a message's content are read
// after the fact (set aside), and what is read from them takes the set-aside forms: a part's or
// a source's tag may be its index, a kind or provider name takes {} for null, and an array too
// long says "elements in sequence". A payload's kind and a source read on its own take string
// tags only. The writers leave out absent optional members and empty tool-call lists.

#include <string>
#include <type_traits>
#include <vector>

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/content/tool_definition.hpp"

namespace vornek::llm {

// The name is the JSON spelling and is paired with its enumerator by hand, as in three_d_model for
// ThreeDModel. A new enumerator needs its own row here to gain a JSON name.
constexpr auto codec_enum(std::type_identity<ContentKind>) {
  return codec::enumeration<ContentKind>("ContentKind",
                                         {
                                             {"image", ContentKind::Image},
                                             {"audio", ContentKind::Audio},
                                             {"video", ContentKind::Video},
                                             {"document", ContentKind::Document},
                                             {"three_d_model", ContentKind::ThreeDModel},
                                             {"cad", ContentKind::Cad},
                                             {"archive", ContentKind::Archive},
                                             {"font", ContentKind::Font},
                                             {"code", ContentKind::Code},
                                             {"data", ContentKind::Data},
                                             {"other", ContentKind::Other},
                                         });
}

// Names are matched to providers one by one, so openai and openai_compat stay distinct after a
// round trip.
constexpr auto codec_enum(std::type_identity<ProviderId>) {
  return codec::enumeration<ProviderId>("ProviderId",
                                        {
                                            {"openai", ProviderId::OpenAi},
                                            {"openai_compat", ProviderId::OpenAiCompat},
                                            {"azure", ProviderId::Azure},
                                            {"anthropic", ProviderId::Anthropic},
                                            {"gemini", ProviderId::Gemini},
                                            {"responses", ProviderId::Responses},
                                            {"fal", ProviderId::Fal},
                                        });
}

// Role names are the lower-case spellings a message carries in its role member, for example "tool"
// for a message that answers a call.
constexpr auto codec_enum(std::type_identity<ChatRole>) {
  return codec::enumeration<ChatRole>("ChatRole", {
                                                      {"system", ChatRole::System},
                                                      {"user", ChatRole::User},
                                                      {"assistant", ChatRole::Assistant},
                                                      {"tool", ChatRole::Tool},
                                                  });
}

// The optional members after `kind` are defaulted too, so that an array may end after `kind`.
constexpr auto codec_record(std::type_identity<ContentHandle>) {
  using namespace codec::fields;
  // Only id and kind are required. An array of just those two elements reads with mime_type,
  // byte_size and display_name absent, and writing that handle gives an object with two members.
  return record("ContentHandle", field("id", &ContentHandle::id),
                field("kind", &ContentHandle::kind),
                defaulted("mime_type", &ContentHandle::mime_type).omit_when_empty(),
                defaulted("byte_size", &ContentHandle::byte_size).omit_when_empty(),
                defaulted("display_name", &ContentHandle::display_name).omit_when_empty());
}

constexpr auto codec_record(std::type_identity<UrlSource>) {
  using namespace codec::fields;
  // The record holds only its own member; the "type" tag beside it belongs to the ImageSource
  // table below.
  return record("UrlSource", field("url", &UrlSource::url));
}
constexpr auto codec_record(std::type_identity<Base64Source>) {
  using namespace codec::fields;
  return record("Base64Source", field("data", &Base64Source::data));
}
// The path is the one source member that can make writing fail, since a path need not be UTF-8 and
// JSON text must be. ChatMessage::check_writable finds such a path beforehand.
constexpr auto codec_record(std::type_identity<FileSource>) {
  using namespace codec::fields;
  return record("FileSource", field("path", &FileSource::path));
}
constexpr auto codec_record(std::type_identity<ProviderFileSource>) {
  using namespace codec::fields;
  // Both members are required, because an id has meaning only together with the provider that
  // issued it.
  return record("ProviderFileSource", field("provider", &ProviderFileSource::provider),
                field("id", &ProviderFileSource::id));
}
// The handle is nested and not flattened, so its own members sit one level down:
// {"type":"handle","handle":{"id":"h1","kind":"image"}}.
constexpr auto codec_record(std::type_identity<HandleSource>) {
  using namespace codec::fields;
  return record("HandleSource", field("handle", &HandleSource::handle));
}
constexpr auto codec_enum(std::type_identity<ImageSource>) {
  using namespace codec::fields;
  // The tag stands among the variant's own members, as in {"type":"file","path":"a.png"}. Since a
  // tag may also be given as an index, the order of the variants is part of the format: one
  // inserted in the middle would renumber those after it.
  return internally_tagged("ImageSource", "type", struct_variant<UrlSource>("url", "Url"),
                           struct_variant<Base64Source>("base64", "Base64"),
                           struct_variant<FileSource>("file", "File"),
                           struct_variant<ProviderFileSource>("provider_file", "ProviderFile"),
                           struct_variant<HandleSource>("handle", "Handle"))
      .index_tags();
}

// In the array form a media record's optional members must still be given (null allowed).
constexpr auto codec_record(std::type_identity<TextPart>) {
  using namespace codec::fields;
  return record("TextPart", field("text", &TextPart::text));
}
constexpr auto codec_record(std::type_identity<ImageContent>) {
  using namespace codec::fields;
  // Only the source is required in the object form. An array needs both elements, so an image
  // without a media type is [source, null].
  return record("ImageContent", field("source", &ImageContent::source),
                optional("media_type", &ImageContent::media_type).omit_when_empty());
}
constexpr auto codec_record(std::type_identity<FileContent>) {
  using namespace codec::fields;
  // Unlike the image, audio and video records, this one requires media_type; only the filename may
  // be absent.
  return record("FileContent", field("source", &FileContent::source),
                field("media_type", &FileContent::media_type),
                optional("filename", &FileContent::filename).omit_when_empty());
}
// Audio and video have the same members, so nothing but the part's tag tells them apart once
// written.
constexpr auto codec_record(std::type_identity<AudioContent>) {
  using namespace codec::fields;
  return record("AudioContent", field("source", &AudioContent::source),
                optional("media_type", &AudioContent::media_type).omit_when_empty(),
                optional("duration_seconds", &AudioContent::duration_seconds).omit_when_empty());
}
constexpr auto codec_record(std::type_identity<VideoContent>) {
  using namespace codec::fields;
  return record("VideoContent", field("source", &VideoContent::source),
                optional("media_type", &VideoContent::media_type).omit_when_empty(),
                optional("duration_seconds", &VideoContent::duration_seconds).omit_when_empty());
}
constexpr auto codec_enum(std::type_identity<ContentPart>) {
  using namespace codec::fields;
  // A part and its source each have a "type", on different levels:
  // {"type":"image","source":{"type":"file","path":"a.png"}}. The media records stand directly
  // beside the part's tag, so none of them may gain a member called "type". The order of the
  // variants gives their index tags.
  return internally_tagged(
             "ContentPart", "type", struct_variant<TextPart>("text", "Text"),
             newtype_variant<ImageContent>("image"), newtype_variant<FileContent>("file"),
             newtype_variant<AudioContent>("audio"), newtype_variant<VideoContent>("video"))
      .index_tags();
}

// An audio part given as a message's whole content reads as one image: the image record skips
// the "type" and "duration_seconds" it does not know.
constexpr auto codec_enum(std::type_identity<MessageContent>) {
  using namespace codec::fields;
  // Without a tag the shape of the value decides: a string is text, an object with a source is an
  // image, and an array of tagged parts is the list. A lone {"type":"text","text":"hi"} fits none
  // of them, as it has no source; it has to stand inside an array.
  return untagged("MessageContent", newtype_variant<std::string>("Text"),
                  newtype_variant<ImageContent>("Image"),
                  newtype_variant<std::vector<ContentPart>>("Parts"));
}

constexpr auto codec_record(std::type_identity<TextPayload>) {
  using namespace codec::fields;
  return record("TextPayload", field("text", &TextPayload::text));
}
// The data is kept under its own member, so an object that has a "kind" of its own cannot clash
// with the payload's tag.
constexpr auto codec_record(std::type_identity<JsonPayload>) {
  using namespace codec::fields;
  return record("JsonPayload", field("value", &JsonPayload::value));
}
// The elements use the ContentPart table, so a change to the parts of a message also changes this
// payload.
constexpr auto codec_record(std::type_identity<PartsPayload>) {
  using namespace codec::fields;
  return record("PartsPayload", field("parts", &PartsPayload::parts));
}
constexpr auto codec_record(std::type_identity<ProviderRawPayload>) {
  using namespace codec::fields;
  return record("ProviderRawPayload", field("provider", &ProviderRawPayload::provider),
                field("value", &ProviderRawPayload::value));
}
constexpr auto codec_enum(std::type_identity<LlmPayload>) {
  using namespace codec::fields;
  // The tag here is "kind", not "type", and there is no index_tags() call, so a payload has to
  // name its variant, as in {"kind":"text","text":"done"}.
  return internally_tagged("LlmPayload", "kind", struct_variant<TextPayload>("text", "Text"),
                           struct_variant<JsonPayload>("json", "Json"),
                           struct_variant<PartsPayload>("parts", "Parts"),
                           struct_variant<ProviderRawPayload>("provider_raw", "ProviderRaw"));
}

constexpr auto codec_record(std::type_identity<ToolCall>) {
  using namespace codec::fields;
  // All three members are required when reading; a call without arguments must still carry the
  // member.
  return record("ToolCall", field("id", &ToolCall::id), field("name", &ToolCall::name),
                field("arguments", &ToolCall::arguments));
}
constexpr auto codec_record(std::type_identity<ToolDefinition>) {
  using namespace codec::fields;
  return record("ToolDefinition", field("name", &ToolDefinition::name),
                field("description", &ToolDefinition::description),
                field("parameters", &ToolDefinition::parameters));
}
// Data is written even when it is null, while an absent override leaves no member. An array may
// therefore hold the data alone.
constexpr auto codec_record(std::type_identity<ToolOutput>) {
  using namespace codec::fields;
  return record("ToolOutput", field("data", &ToolOutput::data),
                defaulted("llm_override", &ToolOutput::llm_override).omit_when_empty());
}
constexpr auto codec_record(std::type_identity<ChatMessage>) {
  using namespace codec::fields;
  // The shortest message is {"role":"user","content":"hi"}, or ["user","hi"] as an array. Content
  // has no omit rule, so a tool message that keeps its data in tool_result still writes
  // "content":"".
  return record("ChatMessage", field("role", &ChatMessage::role),
                field("content", &ChatMessage::content),
                defaulted("tool_call_id", &ChatMessage::tool_call_id).omit_when_empty(),
                defaulted("name", &ChatMessage::name).omit_when_empty(),
                defaulted("tool_calls", &ChatMessage::tool_calls).omit_when_empty(),
                defaulted("tool_result", &ChatMessage::tool_result).omit_when_empty());
}

}  // namespace vornek::llm
