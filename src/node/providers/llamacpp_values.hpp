#pragma once
// The value classes of the llama.cpp back-end in JavaScript: an inference result with its usage,
// a streamed chunk, a chunk stream that JavaScript pulls with next(), a chat message for input
// and the role enumeration. Each wraps a copy of its native record; only the message can be made
// with `new`, the others only by native code (the provider's members answer the general
// response and chunk objects, so today only the test addon makes them).

#include <memory>
#include <string_view>
#include <utility>

#include "llm/llamacpp/llamacpp_generation.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::llm::llamacpp {
class LlamaCppStream;
}  // namespace vornek::llm::llamacpp

template <>
struct vornek::napi::StringEnum<vornek::llm::llamacpp::LlamaCppChatRole> {
  static constexpr std::string_view kName = "JsLlamaCppChatRole";
  using Role = llm::llamacpp::LlamaCppChatRole;
  static constexpr std::array<std::pair<std::string_view, Role>, 4> kVariants{{
      {"System", Role::System},
      {"User", Role::User},
      {"Assistant", Role::Assistant},
      {"Tool", Role::Tool},
  }};
};

namespace vornek::node::providers {

struct JsLlamaCppInferenceUsage {
  static constexpr std::string_view kJsName = "LlamaCppInferenceUsage";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::llamacpp::JsLlamaCppInferenceUsage";
  llm::llamacpp::LlamaCppInferenceUsage usage;
};

struct JsLlamaCppInferenceResult {
  static constexpr std::string_view kJsName = "LlamaCppInferenceResult";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::llamacpp::JsLlamaCppInferenceResult";
  llm::llamacpp::LlamaCppInferenceResult result;
};

struct JsLlamaCppInferenceChunk {
  static constexpr std::string_view kJsName = "LlamaCppInferenceChunk";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::llamacpp::JsLlamaCppInferenceChunk";
  llm::llamacpp::LlamaCppInferenceChunk chunk;
};

struct LlamaCppChunkStreamState;

//! One stream, pulled by one next() at a time; after its end or its error every next() answers
//! null.
struct JsLlamaCppInferenceChunkStream {
  static constexpr std::string_view kJsName = "LlamaCppInferenceChunkStream";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::llamacpp::JsLlamaCppInferenceChunkStream";
  std::shared_ptr<LlamaCppChunkStreamState> state;

  static JsLlamaCppInferenceChunkStream over(std::unique_ptr<llm::llamacpp::LlamaCppStream> stream);
};

struct JsLlamaCppChatMessageInput {
  static constexpr std::string_view kJsName = "LlamaCppChatMessageInput";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::llamacpp::JsLlamaCppChatMessageInput";
  llm::llamacpp::LlamaCppChatMessage message;
};

//! The load-time steps of the value classes, called by register_llamacpp_classes in its order.
void declare_llamacpp_chunk_class();
void declare_llamacpp_usage_class();
void declare_llamacpp_result_class();
void export_llamacpp_chat_role();
void declare_llamacpp_message_class();
void declare_llamacpp_chunk_stream_class();
void commit_llamacpp_chunk_members();
void commit_llamacpp_usage_members();
void commit_llamacpp_result_members();
void commit_llamacpp_message_members();
void commit_llamacpp_chunk_stream_members();

}  // namespace vornek::node::providers

namespace vornek::napi {

template <>
struct ToNapiValue<node::providers::JsLlamaCppInferenceResult> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::JsLlamaCppInferenceResult value) {
    return instance_from_native(env, std::move(value));
  }
};

template <>
struct ToNapiValue<node::providers::JsLlamaCppInferenceChunk> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::JsLlamaCppInferenceChunk value) {
    return instance_from_native(env, std::move(value));
  }
};

template <>
struct ToNapiValue<node::providers::JsLlamaCppInferenceChunkStream> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::JsLlamaCppInferenceChunkStream value) {
    return instance_from_native(env, std::move(value));
  }
};

}  // namespace vornek::napi
