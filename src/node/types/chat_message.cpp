/*
 * Exposes chat messages to JavaScript as `ChatMessage`, plus the `JsRole` object of role words.
 * The constructor and the static factories read their arguments one after another, stop at the
 * first error, build an `llm::ChatMessage` through `built_message` and wrap it in a
 * `JsChatMessage`. Native code gets an instance through `chat_message_instance` instead. The
 * getters take that wrapped value as const and convert one part of it per read. Class declaration,
 * role export and member block are separate registration steps, tied together by the class id and
 * name.
 */
#include "node/types/chat_message.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "node/types/content_parts.hpp"
#include "node/types/members.hpp"
#include "node/types/tool_payload.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

// The second strings must stay the same words as `StringEnum<llm::ChatRole>::kVariants`, because a
// script passes `JsRole.User` on as plain "user" and the constructor compares that text with the
// variants.
constexpr napi::EnumerationEntry kRoleKeys[] = {
    {"System", "system"},
    {"User", "user"},
    {"Assistant", "assistant"},
    {"Tool", "tool"},
};

// A message as the factories and the constructor build it: no tool calls, no tool result.
llm::ChatMessage built_message(llm::ChatRole role, llm::MessageContent content) {
  // Fields not named here keep their defaults; `chat_message_tool_result_parts` fills in the call
  // id and name afterwards.
  return llm::ChatMessage{.role = role, .content = std::move(content)};
}

// The comparison is exact, so "user" gives `ChatRole::User` while "User" or an empty string is an
// error.
Result<llm::ChatRole> chat_role_from_text(const std::string& text) {
  for (const auto& [name, role] : napi::StringEnum<llm::ChatRole>::kVariants)
    if (name == text) return role;
  // The accepted words are spelled out by hand in this text, so a new entry in `kVariants` has to
  // be added here too.
  return std::unexpected(napi::Error(
      napi::Status::InvalidArg,
      fmt::format("Invalid role: \"{}\". Must be one of: system, user, assistant, tool", text)));
}

// The parts of a JavaScript array: read, then converted; either step's error unchanged.
Result<std::vector<llm::ContentPart>> message_parts_from_js(napi_env env, napi_value value) {
  auto records = read_content_part_list(env, value);
  if (!records) return std::unexpected(std::move(records.error()));
  return into_content_parts(std::move(*records));
}

// Reads all three options before interpreting any of them, so a `content` or `parts` value that
// cannot be read is reported ahead of an unknown role. With {role: "bot", content: "hi"} all reads
// succeed and the role lookup then fails.
Result<napi_value> chat_message_constructor(napi_env env, napi_callback_info info) {
  // While native code is making the instance there are no options to read, and no message is
  // wrapped here.
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsChatMessage>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  napi::FieldReader read(env, call->args[0], "ChatMessageOptions");
  auto role_text = read.optional<std::string>("role");
  if (!role_text) return std::unexpected(std::move(role_text.error()));
  auto content = read.optional<std::string>("content");
  if (!content) return std::unexpected(std::move(content.error()));
  // Only the reading step runs here; `into_content_parts` follows once the role is accepted, which
  // keeps role errors ahead of conversion errors.
  auto records =
      read.optional_with<std::vector<llm::JsContentPart>>("parts", read_content_part_list);
  if (!records) return std::unexpected(std::move(records.error()));
  // The role is judged before the parts are given their meaning.
  llm::ChatRole role = llm::ChatRole::User;
  // Tests presence, not emptiness: a missing role leaves the default User, but an empty string is
  // looked up and rejected.
  if (*role_text) {
    auto parsed = chat_role_from_text(**role_text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    role = *parsed;
  }
  llm::MessageContent message_content;
  // `parts` wins over `content` when both are given, and a present but empty list still counts as
  // given. `content` has been read by then, so a bad value there fails even though it would not be
  // used.
  if (*records) {
    auto parts = into_content_parts(std::move(**records));
    if (!parts) return std::unexpected(std::move(parts.error()));
    message_content = std::move(*parts);
  } else {
    // With neither option the message gets empty text, so {} builds a user message with "" as its
    // content.
    message_content = content->value_or(std::string());
  }
  auto wrapped = napi::wrap_constructed(
      env, call->this_value, JsChatMessage{built_message(role, std::move(message_content))});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// Static factories: the instance is made from the class they were called on.

template <std::size_t N>
Result<napi_value> chat_message_from_factory(napi::CallInfo<N>& call, llm::ChatMessage message) {
  return napi::factory_instance<JsChatMessage>(call, JsChatMessage{std::move(message)});
}

// One body serves `system`, `user`, `assistant` and `tool`; the role is fixed at compile time by
// the registration. `tool` sets just role and text, so a message that must name its tool call
// comes from `toolResultParts`.
template <llm::ChatRole Role>
Result<napi_value> chat_message_text_factory(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto content = napi::from_napi<std::string>(env, call->args[0]);
  if (!content) return std::unexpected(std::move(content.error()));
  return chat_message_from_factory(*call, built_message(Role, std::move(*content)));
}

// A user message of a text part and one media part, the text first even when empty.
Result<napi_value> user_media_message(napi::CallInfo<3>& call, std::string text,
                                      llm::ContentPart media) {
  std::vector<llm::ContentPart> parts;
  parts.reserve(2);
  parts.emplace_back(llm::TextPart{std::move(text)});
  parts.push_back(std::move(media));
  return chat_message_from_factory(call, built_message(llm::ChatRole::User, std::move(parts)));
}

// How a media factory reads its third argument.
enum class MediaTypeArgument { None, Optional, Required };

// The factories of one text and one medium: (text, url) or (text, data, mediaType).
template <class Media, bool Inline, MediaTypeArgument Kind>
Result<napi_value> chat_message_media_factory(napi_env env, napi_callback_info info) {
  // Always asks for three arguments, also for the factories that use two; `Kind` alone decides
  // whether the third is looked at.
  auto call = napi::read_call_info<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto text = napi::from_napi<std::string>(env, call->args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  auto where = napi::from_napi<std::string>(env, call->args[1]);
  if (!where) return std::unexpected(std::move(where.error()));
  std::optional<std::string> media_type;
  // For `None` neither branch is compiled: a third argument is ignored and `media_type` stays
  // empty. `Optional` reads into an optional, so `userImageUrl(text, url)` works without a type,
  // whereas `Required` reads a plain string and returns an error if that fails.
  if constexpr (Kind == MediaTypeArgument::Optional) {
    auto read = napi::from_napi<std::optional<std::string>>(env, call->args[2]);
    if (!read) return std::unexpected(std::move(read.error()));
    media_type = std::move(*read);
  } else if constexpr (Kind == MediaTypeArgument::Required) {
    auto read = napi::from_napi<std::string>(env, call->args[2]);
    if (!read) return std::unexpected(std::move(read.error()));
    media_type = std::move(*read);
  }
  // Both arms are wrapped in `ImageSource` to give the conditional one type, and only the chosen
  // arm moves from `where`. Audio and video use the same source type. The string is stored as
  // given; neither URL nor base64 is examined here.
  llm::ImageSource source = Inline ? llm::ImageSource(llm::Base64Source{std::move(*where)})
                                   : llm::ImageSource(llm::UrlSource{std::move(*where)});
  // Every `Media` type used with this template needs `source` and `media_type`, declared in this
  // order, for the designated initializers to compile.
  Media media{.source = std::move(source), .media_type = std::move(media_type)};
  return user_media_message(*call, std::move(*text), llm::ContentPart(std::move(media)));
}

// Follows the same read and convert steps as the constructor's `parts`, but without the optional
// wrapper, so a missing list goes to the list reader instead of falling back to empty text.
Result<napi_value> chat_message_user_parts(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto parts = message_parts_from_js(env, call->args[0]);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return chat_message_from_factory(*call, built_message(llm::ChatRole::User, std::move(*parts)));
}

// Arguments are (toolCallId, name, parts), checked in that order. The parts become the message's
// content; `tool_result` is not set here.
Result<napi_value> chat_message_tool_result_parts(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto tool_call_id = napi::from_napi<std::string>(env, call->args[0]);
  if (!tool_call_id) return std::unexpected(std::move(tool_call_id.error()));
  auto name = napi::from_napi<std::string>(env, call->args[1]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto parts = message_parts_from_js(env, call->args[2]);
  if (!parts) return std::unexpected(std::move(parts.error()));
  llm::ChatMessage message = built_message(llm::ChatRole::Tool, std::move(*parts));
  // Set after building because `built_message` knows only role and content; both strings were
  // validated above, so nothing can fail between here and wrapping.
  message.tool_call_id = std::move(*tool_call_id);
  message.name = std::move(*name);
  return chat_message_from_factory(*call, std::move(message));
}

// Getters.

Result<napi_value> chat_message_role(napi_env env, const JsChatMessage& self) {
  return napi::to_napi(env, napi::string_enum_text(self.message.role));
}
// Content made of parts goes through the same `as_text`, so the parts have no getter of their own.
Result<napi_value> chat_message_content(napi_env env, const JsChatMessage& self) {
  return napi::to_napi(env, self.message.content.as_text());
}
Result<napi_value> chat_message_name(napi_env env, const JsChatMessage& self) {
  return napi::to_napi(env, self.message.name);
}
Result<napi_value> chat_message_tool_call_id(napi_env env, const JsChatMessage& self) {
  return napi::to_napi(env, self.message.tool_call_id);
}
// Gives the stored `tool_result` field, while `toolResultView` below shows what
// `tool_result_value()` works out for the message.
Result<napi_value> chat_message_tool_result(napi_env env, const JsChatMessage& self) {
  return tool_output_to_js(env, self.message.tool_result);
}
// Repackages the computed view as a temporary `ToolOutput` so that both getters share
// `tool_output_to_js`; the message itself stays unchanged.
Result<napi_value> chat_message_tool_result_view(napi_env env, const JsChatMessage& self) {
  auto view = self.message.tool_result_value();
  // No view is a normal outcome and reads as null, not as an error.
  if (!view) return napi::Object::get_null(env);
  std::optional<llm::ToolOutput> shown(llm::ToolOutput{.data = std::move(view->data)});
  // Copied only when the view has an override; otherwise the field stays at its default.
  if (view->llm_override) shown->llm_override = *view->llm_override;
  return tool_output_to_js(env, shown);
}

}  // namespace

Result<napi_value> chat_message_instance(napi_env env, llm::ChatMessage message) {
  return napi::instance_from_native(env, JsChatMessage{std::move(message)});
}

Result<napi_value> chat_role_object(napi_env env) {
  return napi::enumeration_object(env, kRoleKeys);
}

// Registers just the id and name. The constructor, factories and getters arrive with
// `commit_chat_message_members`, which must use the same pair.
void declare_chat_message_class() {
  napi::declare_class(napi::class_id_of<JsChatMessage>(), JsChatMessage::kJsName);
}

void register_js_role_export() {
  // Passes the builder function rather than an object, since there is no environment at this point
  // to create one in.
  napi::register_module_export(std::nullopt, "JsRole", chat_role_object);
}

void commit_chat_message_members() {
  using llm::ChatRole;
  using napi::js_callback;
  using M = MediaTypeArgument;
  // Members are listed alphabetically by JavaScript name, the constructor included. In the media
  // factories the `true` (base64) variants all go with `Required`, as bare base64 data does not
  // name its format; among the URL variants only images accept an optional type.
  napi::ClassBlock(napi::class_id_of<JsChatMessage>(), JsChatMessage::kJsName)
      .static_method("assistant", js_callback<chat_message_text_factory<ChatRole::Assistant>>)
      .constructor(js_callback<chat_message_constructor>)
      .getter("content", member_callback<JsChatMessage, chat_message_content>)
      .getter("name", member_callback<JsChatMessage, chat_message_name>)
      .getter("role", member_callback<JsChatMessage, chat_message_role>)
      .static_method("system", js_callback<chat_message_text_factory<ChatRole::System>>)
      .static_method("tool", js_callback<chat_message_text_factory<ChatRole::Tool>>)
      .getter("toolCallId", member_callback<JsChatMessage, chat_message_tool_call_id>)
      .getter("toolResult", member_callback<JsChatMessage, chat_message_tool_result>)
      .static_method("toolResultParts", js_callback<chat_message_tool_result_parts>)
      .getter("toolResultView", member_callback<JsChatMessage, chat_message_tool_result_view>)
      .static_method("user", js_callback<chat_message_text_factory<ChatRole::User>>)
      .static_method("userAudio",
                     js_callback<chat_message_media_factory<llm::AudioContent, false, M::None>>)
      .static_method("userAudioBase64",
                     js_callback<chat_message_media_factory<llm::AudioContent, true, M::Required>>)
      .static_method("userImageBase64",
                     js_callback<chat_message_media_factory<llm::ImageContent, true, M::Required>>)
      .static_method("userImageUrl",
                     js_callback<chat_message_media_factory<llm::ImageContent, false, M::Optional>>)
      .static_method("userParts", js_callback<chat_message_user_parts>)
      .static_method("userVideo",
                     js_callback<chat_message_media_factory<llm::VideoContent, false, M::None>>)
      .static_method("userVideoBase64",
                     js_callback<chat_message_media_factory<llm::VideoContent, true, M::Required>>)
      .commit();
}

}  // namespace vornek::node::types
