#pragma once
// The value classes of the mistral.rs back-end in JavaScript: an input message with its images
// and their sources, an inference result with its usage and tool calls, a streamed chunk, and
// the role enumeration `ChatRole`. Each object owns a copy of its record; getters that answer
// objects or arrays make new instances around copies at every read. Only the message and the
// tool call can be made with `new`; images and sources come from static factories, the others
// only from native code (no member of the module answers them today: the provider's completions
// answer the general response objects).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/content/chat_message.hpp"
#include "llm/mistralrs/mistralrs_messages.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node::providers {

struct JsInferenceToolCall {
  static constexpr std::string_view kJsName = "InferenceToolCall";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsInferenceToolCall";
  std::string id;
  std::string name;
  std::string arguments;
};

struct JsInferenceUsage {
  static constexpr std::string_view kJsName = "InferenceUsage";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsInferenceUsage";
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  float total_time_sec = 0;
};

struct JsInferenceResult {
  static constexpr std::string_view kJsName = "InferenceResult";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsInferenceResult";
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::vector<JsInferenceToolCall> tool_calls;
  std::string finish_reason;
  std::string model;
  JsInferenceUsage usage;
};

struct JsInferenceChunk {
  static constexpr std::string_view kJsName = "InferenceChunk";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsInferenceChunk";
  std::optional<std::string> delta;
  std::optional<std::string> reasoning_delta;
  std::vector<JsInferenceToolCall> tool_calls;
  std::optional<std::string> finish_reason;  //!< set on the chunk that ends the answer
};

//! Where an image's bytes come from: the bytes themselves, or a path stored as given (nothing
//! reads or tests the file).
struct JsInferenceImageSource {
  static constexpr std::string_view kJsName = "InferenceImageSource";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsInferenceImageSource";
  llm::mistralrs::MistralImage source;
};

struct JsInferenceImage {
  static constexpr std::string_view kJsName = "InferenceImage";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsInferenceImage";
  llm::mistralrs::MistralImage source;
};

struct JsChatMessageInput {
  static constexpr std::string_view kJsName = "ChatMessageInput";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::mistralrs::JsChatMessageInput";
  llm::ChatRole role = llm::ChatRole::User;
  std::string text;
  std::vector<JsInferenceImage> images;
};

//! The member blocks of the value classes and the `ChatRole` export, called by
//! register_mistralrs_classes in its order (which declares the classes itself).
void export_chat_role();
void commit_inference_chunk_members();
void commit_inference_image_members();
void commit_inference_usage_members();
void commit_inference_result_members();
void commit_chat_message_input_members();
void commit_inference_tool_call_members();
void commit_inference_image_source_members();

}  // namespace vornek::node::providers

namespace vornek::napi {

// Native records become new instances of their classes (one each for the element of a list).
template <>
struct ToNapiValue<node::providers::JsInferenceToolCall> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::JsInferenceToolCall value) {
    return instance_from_native(env, std::move(value));
  }
};

template <>
struct ToNapiValue<node::providers::JsInferenceImage> {
  static Result<napi_value> to_napi_value(napi_env env, node::providers::JsInferenceImage value) {
    return instance_from_native(env, std::move(value));
  }
};

template <>
struct ToNapiValue<node::providers::JsInferenceChunk> {
  static Result<napi_value> to_napi_value(napi_env env, node::providers::JsInferenceChunk value) {
    return instance_from_native(env, std::move(value));
  }
};

template <>
struct ToNapiValue<node::providers::JsInferenceResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::providers::JsInferenceResult value) {
    return instance_from_native(env, std::move(value));
  }
};

}  // namespace vornek::napi
