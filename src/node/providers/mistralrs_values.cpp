/*
 * Gives JavaScript its view of the inference value types: script arguments are converted into
 * native structs, and getters convert the struct fields back. An image is one variant, either
 * bytes or a path, which `InferenceImageSource` and `InferenceImage` both wrap and which is copied
 * when one is made from the other; a chat message holds a vector of such images. Usage, result and
 * chunk objects get getters only, so their contents come from native code. The commit functions
 * attach the members to classes that `register_mistralrs_classes` has declared beforehand.
 */
#include "node/providers/mistralrs_values.hpp"

#include <optional>
#include <string>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/chat_message.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
// Helpers whose names the llama.cpp classes also use carry the prefix "inference_": the unity
// build compiles these files into one translation unit with theirs.
namespace {

using llm::mistralrs::MistralImage;
using llm::mistralrs::MistralImageBytes;
using llm::mistralrs::MistralImagePath;
using napi::Result;
using types::member_callback;

// The bytes of a Buffer argument, copied: the Buffer is let go when the call returns.
Result<MistralImage> inference_bytes_argument(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(buffer, napi::from_napi<napi::Buffer>(env, value));
  auto bytes = buffer->bytes();
  // The inner braces build the byte container from an iterator range. Neither length nor image
  // format is checked here, so an empty Buffer that converts gives an image of zero bytes, which
  // still counts as the bytes alternative.
  return MistralImage(MistralImageBytes{{bytes.begin(), bytes.end()}});
}

// Stores the path without opening it, so a file that does not exist raises no error at this point.
Result<MistralImage> inference_path_argument(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, value));
  return MistralImage(MistralImagePath{std::move(*path)});
}

// InferenceToolCall

Result<napi_value> tool_call_constructor(napi_env env, napi_callback_info info) {
  // An instance being made from a native value also comes through the constructor. It has to leave
  // before the reads below, which expect the three arguments of a script's `new`.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsInferenceToolCall, 3>(env, info)));
  VORNEK_TRY_VALUE(id, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[1]));
  // The arguments stay one string and are not parsed here: `new InferenceToolCall("1", "f", "{")`
  // is accepted although "{" is not complete JSON.
  VORNEK_TRY_VALUE(arguments, napi::from_napi<std::string>(env, call->args[2]));
  // The native value is attached only after all three strings have converted, so a failed
  // conversion leaves nothing wrapped. `wrapped` itself is not needed; the macro is there to pass
  // on a failure.
  VORNEK_TRY_VALUE(
      wrapped, napi::wrap_constructed(
                   env, call->this_value,
                   JsInferenceToolCall{std::move(*id), std::move(*name), std::move(*arguments)}));
  // With no object returned, `new` yields the `this` that was just wrapped.
  return nullptr;
}

Result<napi_value> tool_call_id(napi_env env, const JsInferenceToolCall& self) {
  return napi::to_napi(env, self.id);
}
Result<napi_value> tool_call_name(napi_env env, const JsInferenceToolCall& self) {
  return napi::to_napi(env, self.name);
}
Result<napi_value> tool_call_arguments(napi_env env, const JsInferenceToolCall& self) {
  return napi::to_napi(env, self.arguments);
}

// InferenceUsage

Result<napi_value> inference_usage_prompt_tokens(napi_env env, const JsInferenceUsage& self) {
  return napi::to_napi(env, self.prompt_tokens);
}
Result<napi_value> inference_usage_completion_tokens(napi_env env, const JsInferenceUsage& self) {
  return napi::to_napi(env, self.completion_tokens);
}
Result<napi_value> inference_usage_total_tokens(napi_env env, const JsInferenceUsage& self) {
  // Reports the stored total and does not add up the other two counts: a native value holding 3, 4
  // and 9 reads as 9.
  return napi::to_napi(env, self.total_tokens);
}
// The 32-bit float as the double nearest to it: 0.1f reads 0.10000000149011612.
Result<napi_value> inference_usage_total_time_sec(napi_env env, const JsInferenceUsage& self) {
  return napi::to_napi(env, static_cast<double>(self.total_time_sec));
}

// InferenceResult

Result<napi_value> inference_result_content(napi_env env, const JsInferenceResult& self) {
  return napi::to_napi(env, self.content);
}
Result<napi_value> inference_result_reasoning_content(napi_env env, const JsInferenceResult& self) {
  return napi::to_napi(env, self.reasoning_content);
}
Result<napi_value> inference_result_tool_calls(napi_env env, const JsInferenceResult& self) {
  return napi::to_napi(env, self.tool_calls);
}
Result<napi_value> inference_result_finish_reason(napi_env env, const JsInferenceResult& self) {
  return napi::to_napi(env, self.finish_reason);
}
Result<napi_value> inference_result_model(napi_env env, const JsInferenceResult& self) {
  return napi::to_napi(env, self.model);
}
Result<napi_value> inference_result_usage(napi_env env, const JsInferenceResult& self) {
  // `self` is const and keeps its usage, so the new instance receives a copy and does not point
  // into the result.
  return napi::instance_from_native(env, JsInferenceUsage(self.usage));
}

// InferenceChunk

Result<napi_value> inference_chunk_delta(napi_env env, const JsInferenceChunk& self) {
  return napi::to_napi(env, self.delta);
}
Result<napi_value> inference_chunk_reasoning_delta(napi_env env, const JsInferenceChunk& self) {
  return napi::to_napi(env, self.reasoning_delta);
}
Result<napi_value> inference_chunk_tool_calls(napi_env env, const JsInferenceChunk& self) {
  return napi::to_napi(env, self.tool_calls);
}
Result<napi_value> inference_chunk_finish_reason(napi_env env, const JsInferenceChunk& self) {
  return napi::to_napi(env, self.finish_reason);
}

// InferenceImageSource

Result<napi_value> source_bytes(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(source, inference_bytes_argument(env, call->args[0]));
  // The argument has been converted by now, so a bad one is reported before any instance is made.
  return napi::checked_factory_instance(*call, JsInferenceImageSource{std::move(*source)}, "bytes");
}

Result<napi_value> source_path(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(source, inference_path_argument(env, call->args[0]));
  return napi::checked_factory_instance(*call, JsInferenceImageSource{std::move(*source)}, "path");
}

Result<napi_value> source_kind(napi_env env, const JsInferenceImageSource& self) {
  // Whatever is not bytes is called "path". That holds for two alternatives; a third one added to
  // the variant would be reported as "path" too unless this test is extended.
  const bool bytes = std::holds_alternative<MistralImageBytes>(self.source);
  return napi::to_napi(env, std::string(bytes ? "bytes" : "path"));
}

// A new Buffer around a copy, so that JavaScript cannot change the stored bytes.
Result<napi_value> source_data(napi_env env, const JsInferenceImageSource& self) {
  const auto* bytes = std::get_if<MistralImageBytes>(&self.source);
  // The test is on the alternative, not on the size: a path source answers null, while a bytes
  // source of length 0 goes on to the Buffer conversion. The file behind a path is not read to
  // fill this in.
  if (!bytes) return napi::Object::get_null(env);
  return napi::to_napi(env, napi::Buffer(bytes->bytes));
}

Result<napi_value> source_file_path(napi_env env, const JsInferenceImageSource& self) {
  const auto* path = std::get_if<MistralImagePath>(&self.source);
  // The counterpart of `source_data`, so one of the two getters answers null for a given source.
  // For `path("a.png")`, `kind` is "path", `data` is null and `filePath` is "a.png".
  if (!path) return napi::Object::get_null(env);
  // A native path need not be valid UTF-8, but the string handed to JavaScript must be. The
  // conversion is lossy, so for such a path the result may no longer name the same file.
  return napi::to_napi(env, common::utf8_lossy(path->path));
}

// InferenceImage

Result<napi_value> image_from_bytes(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(source, inference_bytes_argument(env, call->args[0]));
  return napi::checked_factory_instance(*call, JsInferenceImage{std::move(*source)}, "fromBytes");
}

Result<napi_value> image_from_path(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(source, inference_path_argument(env, call->args[0]));
  return napi::checked_factory_instance(*call, JsInferenceImage{std::move(*source)}, "fromPath");
}

Result<napi_value> image_from_source(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(source, napi::unwrap<JsInferenceImageSource>(env, call->args[0]));
  // The source object stays usable by the script, so its variant is copied and not moved out. One
  // source can therefore serve several images, each with its own copy of the bytes.
  return napi::checked_factory_instance(*call, JsInferenceImage{(*source)->source}, "fromSource");
}

Result<napi_value> image_source(napi_env env, const JsInferenceImage& self) {
  // Copies in the other direction, so the source handed out does not depend on the image staying
  // alive.
  return napi::instance_from_native(env, JsInferenceImageSource{self.source});
}

// ChatMessageInput

// Undefined and null mean no images; otherwise an array of InferenceImage instances, copied.
Result<std::vector<JsInferenceImage>> inference_images_argument(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  std::vector<JsInferenceImage> images;
  // Has to come before the array conversion, which is meant for real arrays only.
  if (*none) return images;
  VORNEK_TRY_VALUE(array, napi::Array::from_value(env, value));
  // The hint only sizes the allocation; the loop below goes by `length()`.
  images.reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    VORNEK_TRY_VALUE(element, array->get_element(i));
    // One element that is not an `InferenceImage` fails the whole argument: for `[image, 5]` the
    // copy already made of the first is dropped and no shorter list is returned.
    VORNEK_TRY_VALUE(image, napi::unwrap<JsInferenceImage>(env, *element));
    // The first star opens the result and the second follows the pointer to the wrapped image. The
    // push copies it, so an image listed twice is stored twice.
    images.push_back(**image);
  }
  return images;
}

// The role is read before the text, and the text before the images.
Result<napi_value> inference_message_constructor(napi_env env, napi_callback_info info) {
  // As in `tool_call_constructor`, an instance made from native code must not reach the argument
  // reads.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsChatMessageInput, 3>(env, info)));
  VORNEK_TRY_VALUE(role, napi::from_napi<llm::ChatRole>(env, call->args[0]));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(images, inference_images_argument(env, call->args[2]));
  // Reached only when role, text and images have all converted, so no message is wrapped with some
  // of its parts missing.
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(
                                env, call->this_value,
                                JsChatMessageInput{*role, std::move(*text), std::move(*images)}));
  return nullptr;
}

Result<napi_value> inference_message_from_text(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(role, napi::from_napi<llm::ChatRole>(env, call->args[0]));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[1]));
  // The empty braces are the image list, so the message equals one built by the constructor with
  // its third argument left undefined.
  return napi::checked_factory_instance(*call, JsChatMessageInput{*role, std::move(*text), {}},
                                        "fromText");
}

Result<napi_value> inference_message_role(napi_env env, const JsChatMessageInput& self) {
  return napi::to_napi(env, self.role);
}
Result<napi_value> inference_message_text(napi_env env, const JsChatMessageInput& self) {
  return napi::to_napi(env, self.text);
}
Result<napi_value> inference_message_images(napi_env env, const JsChatMessageInput& self) {
  // The JavaScript array is built from the native vector, so pushing onto it does not add an image
  // to the message or change `hasImages`.
  return napi::to_napi(env, self.images);
}
Result<napi_value> inference_message_has_images(napi_env env, const JsChatMessageInput& self) {
  // Read from the same vector as `images`; undefined, null and an empty array given to the
  // constructor all lead to false.
  return napi::to_napi(env, !self.images.empty());
}

}  // namespace

// The same object as `JsRole`: the roles as the message types write them.
void export_chat_role() {
  // Hands over the function that builds the object instead of declaring a class.
  // `register_mistralrs_classes` calls this between two class declarations, which fixes the
  // export's place in the load order.
  napi::register_module_export(std::nullopt, "ChatRole", types::chat_role_object);
}

// Each block in ascending byte order of its member names.
void commit_inference_chunk_members() {
  using T = JsInferenceChunk;
  // No constructor or factory is attached, since chunks come from native code, for example through
  // the `next` of a chunk stream. The class name is taken from the struct, so the declaration and
  // this block cannot disagree on it.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("delta", member_callback<T, inference_chunk_delta>)
      .getter("finishReason", member_callback<T, inference_chunk_finish_reason>)
      .getter("reasoningDelta", member_callback<T, inference_chunk_reasoning_delta>)
      .getter("toolCalls", member_callback<T, inference_chunk_tool_calls>)
      .commit();
}

void commit_inference_image_members() {
  using T = JsInferenceImage;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("fromBytes", napi::js_callback<image_from_bytes>)
      .static_method("fromPath", napi::js_callback<image_from_path>)
      .static_method("fromSource", napi::js_callback<image_from_source>)
      .getter("source", member_callback<T, image_source>)
      .commit();
}

void commit_inference_usage_members() {
  using T = JsInferenceUsage;
  // The names compare by byte: "totalTimeSec" precedes "totalTokens" because they first differ
  // after "totalT", where "i" is lower than "o".
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("completionTokens", member_callback<T, inference_usage_completion_tokens>)
      .getter("promptTokens", member_callback<T, inference_usage_prompt_tokens>)
      .getter("totalTimeSec", member_callback<T, inference_usage_total_time_sec>)
      .getter("totalTokens", member_callback<T, inference_usage_total_tokens>)
      .commit();
}

void commit_inference_result_members() {
  using T = JsInferenceResult;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("content", member_callback<T, inference_result_content>)
      .getter("finishReason", member_callback<T, inference_result_finish_reason>)
      .getter("model", member_callback<T, inference_result_model>)
      .getter("reasoningContent", member_callback<T, inference_result_reasoning_content>)
      .getter("toolCalls", member_callback<T, inference_result_tool_calls>)
      .getter("usage", member_callback<T, inference_result_usage>)
      .commit();
}

void commit_chat_message_input_members() {
  using T = JsChatMessageInput;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .constructor(napi::js_callback<inference_message_constructor>)
      .static_method("fromText", napi::js_callback<inference_message_from_text>)
      .getter("hasImages", member_callback<T, inference_message_has_images>)
      .getter("images", member_callback<T, inference_message_images>)
      .getter("role", member_callback<T, inference_message_role>)
      .getter("text", member_callback<T, inference_message_text>)
      .commit();
}

void commit_inference_tool_call_members() {
  using T = JsInferenceToolCall;
  // The constructor is sorted under the name "constructor", which is why it stands after
  // "arguments" and before "id".
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("arguments", member_callback<T, tool_call_arguments>)
      .constructor(napi::js_callback<tool_call_constructor>)
      .getter("id", member_callback<T, tool_call_id>)
      .getter("name", member_callback<T, tool_call_name>)
      .commit();
}

void commit_inference_image_source_members() {
  using T = JsInferenceImageSource;
  // Static methods and getters share one ordering, so the two factories "bytes" and "path" end up
  // at opposite ends of the block.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("bytes", napi::js_callback<source_bytes>)
      .getter("data", member_callback<T, source_data>)
      .getter("filePath", member_callback<T, source_file_path>)
      .getter("kind", member_callback<T, source_kind>)
      .static_method("path", napi::js_callback<source_path>)
      .commit();
}

}  // namespace vornek::node::providers
