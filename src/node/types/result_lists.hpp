#pragma once
// The records that model results hand to JavaScript as plain objects, in their JavaScript-side
// form (JavaScript names, JavaScript number widths), and their writers.
//
// Every writer defines the keys that are always there in one call (writable, enumerable,
// configurable), in the order of the record's declaration, then sets each optional key that is
// present, in declaration order; an absent member is a missing key, never null or undefined. A
// list of them is written by the list writer of object.hpp: an array made at its final length,
// element i stored at index i ("Failed to create napi Array", "Failed to set element with index
// `i`"). The first failure ends a writer; no partial array or object reaches JavaScript.
//
// The same records and writers serve completion responses, stream chunks and the media results,
// so a citation or an artifact looks the same wherever JavaScript meets it. Memory searches
// answer their hits through the same family.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/artifact.hpp"
#include "llm/citation.hpp"
#include "llm/content/tool_call.hpp"
#include "llm/media/generated_media.hpp"
#include "llm/media/media_output.hpp"
#include "llm/reasoning_trace.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::memory {
struct SearchResult;
}

namespace vornek::node::types {

//! A generated file: {mediaType, metadata} always, then url, base64, rawContent, fileSize.
struct JsMediaOutput {
  std::string media_type;  //!< the MIME text ("image/png"; an unnamed type's own text)
  events::OwnedJson metadata;
  std::optional<std::string> url = {};
  std::optional<std::string> base64 = {};
  std::optional<std::string> raw_content = {};
  std::optional<double> file_size = {};  //!< bytes; counts above 2^53 lose their lowest bits

  //! Moves the texts and the metadata over; cannot fail.
  static JsMediaOutput from_media_output(llm::MediaOutput media);
};

//! {media} always, then width, height.
struct JsGeneratedImage {
  JsMediaOutput media;
  std::optional<std::uint32_t> width = {};
  std::optional<std::uint32_t> height = {};

  static std::vector<JsGeneratedImage> collect(std::vector<llm::GeneratedImage> images);
};

//! {media} always, then durationSeconds, sampleRate, channels.
struct JsGeneratedAudio {
  JsMediaOutput media;
  std::optional<double> duration_seconds = {};  //!< widened from the native 32-bit float
  std::optional<std::uint32_t> sample_rate = {};
  std::optional<std::uint32_t> channels = {};

  static std::vector<JsGeneratedAudio> collect(std::vector<llm::GeneratedAudio> clips);
};

//! {media} always, then width, height, durationSeconds, fps.
struct JsGeneratedVideo {
  JsMediaOutput media;
  std::optional<std::uint32_t> width = {};
  std::optional<std::uint32_t> height = {};
  std::optional<double> duration_seconds = {};
  std::optional<double> fps = {};

  static std::vector<JsGeneratedVideo> collect(std::vector<llm::GeneratedVideo> videos);
};

//! {url, metadata} always, then title, snippet, start, end, documentId.
struct JsCitation {
  std::string url;
  events::OwnedJson metadata;
  std::optional<std::string> title = {};
  std::optional<std::string> snippet = {};
  std::optional<std::int64_t> start = {};  //!< positions are written as signed 64-bit integers
  std::optional<std::int64_t> end = {};
  std::optional<std::string> document_id = {};

  //! One record per citation, in order.
  static std::vector<JsCitation> collect_from_citations(std::vector<llm::Citation> citations);
};

//! {kind, content} always, then title, language, filename, metadata, customKind.
struct JsArtifact {
  std::string kind;  //!< the artifact's tag word: "svg", "code_block", … "custom"
  //! The JSON value itself for a "json" artifact, the text as a JSON string for every other kind.
  events::OwnedJson content;
  std::optional<std::string> title = {};
  std::optional<std::string> language = {};
  std::optional<std::string> filename = {};
  std::optional<events::OwnedJson> metadata = {};  //!< custom artifacts only, possibly null
  std::optional<std::string> custom_kind = {};     //!< custom artifacts only: their own kind

  //! One record per artifact, in order.
  static std::vector<JsArtifact> collect_from_artifacts(std::vector<llm::Artifact> artifacts);
};

//! {text, redacted} always, then signature, effort.
struct JsReasoningTrace {
  std::string text;
  bool redacted = false;
  std::optional<std::string> signature = {};
  std::optional<std::string> effort = {};

  static JsReasoningTrace from_reasoning_trace(llm::ReasoningTrace trace);
};

}  // namespace vornek::node::types

namespace vornek::napi {

//! {id, name, arguments}; the arguments are the JSON value as the model gave it.
template <>
struct ToNapiValue<llm::ToolCall> {
  static Result<napi_value> to_napi_value(napi_env env, const llm::ToolCall& call);
};
//! A memory search hit: {id, text, score, metadata}, metadata null when the entry has none.
template <>
struct ToNapiValue<memory::SearchResult> {
  static Result<napi_value> to_napi_value(napi_env env, const memory::SearchResult& hit);
};
template <>
struct ToNapiValue<node::types::JsMediaOutput> {
  static Result<napi_value> to_napi_value(napi_env env, const node::types::JsMediaOutput& media);
};
template <>
struct ToNapiValue<node::types::JsGeneratedImage> {
  static Result<napi_value> to_napi_value(napi_env env, const node::types::JsGeneratedImage& image);
};
template <>
struct ToNapiValue<node::types::JsGeneratedAudio> {
  static Result<napi_value> to_napi_value(napi_env env, const node::types::JsGeneratedAudio& clip);
};
template <>
struct ToNapiValue<node::types::JsGeneratedVideo> {
  static Result<napi_value> to_napi_value(napi_env env, const node::types::JsGeneratedVideo& video);
};
template <>
struct ToNapiValue<node::types::JsCitation> {
  static Result<napi_value> to_napi_value(napi_env env, const node::types::JsCitation& citation);
};
template <>
struct ToNapiValue<node::types::JsArtifact> {
  static Result<napi_value> to_napi_value(napi_env env, const node::types::JsArtifact& artifact);
};
template <>
struct ToNapiValue<node::types::JsReasoningTrace> {
  static Result<napi_value> to_napi_value(napi_env env, const node::types::JsReasoningTrace& trace);
};

}  // namespace vornek::napi
