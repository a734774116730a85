#pragma once
// A tool result in JavaScript: the object {data, llmOverride?} that the tool-result getters of a
// chat message give, and its override payload {kind, text?, value?, parts?, provider?}.

#include <optional>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/content/js_content_part.hpp"
#include "llm/content/llm_payload.hpp"
#include "llm/content/tool_output.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! An override payload in its JavaScript form; which members are set follows `kind`: "text"
//! has `text`, "json" `value`, "parts" `parts`, "provider_raw" `provider` and `value`.
struct JsLlmPayload {
  std::string kind;
  std::optional<std::string> text = {};
  std::optional<events::OwnedJson> value = {};
  std::optional<std::vector<llm::JsContentPart>> parts = {};
  std::optional<std::string> provider = {};

  //! Copies the payload: texts and JSON values deep, parts as their JavaScript records.
  static JsLlmPayload from_payload(const llm::LlmPayload& payload);
};

//! A native content part as JavaScript writes it: `partType` naming the variant, `text` for a
//! text part, else the member of that name with its source and the media type, duration or file
//! name the part has. Reading the record back gives the same part.
llm::JsContentPart js_content_part_of(const llm::ContentPart& part);

//! A new object for `payload`: `kind` defined first, then `text`, `value`, `parts`, `provider`,
//! each only when set.
napi::Result<napi_value> js_llm_payload_to_js(napi_env env, const JsLlmPayload& payload);

//! A new object for a content-part record: `partType`, then each member that is set; media
//! members hold `source` and their set keys, a file's `mediaType` always.
napi::Result<napi_value> js_content_part_to_js(napi_env env, const llm::JsContentPart& part);

//! null without a tool result; otherwise an object with `data` and, when the result has an
//! override, `llmOverride`.
napi::Result<napi_value> tool_output_to_js(napi_env env,
                                           const std::optional<llm::ToolOutput>& output);

}  // namespace vornek::node::types
