#include "node/types/content_inputs.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "llm/content/content_ref_schema.hpp"
#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

constexpr napi::EnumerationEntry kContentKindKeys[] = {
    {"Image", "image"},
    {"Audio", "audio"},
    {"Video", "video"},
    {"Document", "document"},
    {"ThreeDModel", "three_d_model"},
    {"Cad", "cad"},
    {"Archive", "archive"},
    {"Font", "font"},
    {"Code", "code"},
    {"Data", "data"},
    {"Other", "other"},
};

// (name, description): the schema of one required string argument `name` holding a reference
// to content of kind Kind. A new object on every call.
template <llm::ContentRefKind Kind>
Result<napi_value> js_content_input(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = napi::from_napi<std::string>(env, call->args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = napi::from_napi<std::string>(env, call->args[1]);
  if (!description) return std::unexpected(std::move(description.error()));
  return napi::to_napi(
      env, llm::content_ref_input_schema(std::move(*name), Kind, std::move(*description)));
}

}  // namespace

void register_content_inputs() {
  using K = llm::ContentRefKind;
  using napi::js_callback;
  napi::register_function_export("cadInput", js_callback<js_content_input<K::Cad>>, "cad_input");
  napi::register_function_export("fileInput", js_callback<js_content_input<K::Document>>,
                                 "file_input");
  napi::register_function_export("audioInput", js_callback<js_content_input<K::Audio>>,
                                 "audio_input");
  napi::register_function_export("imageInput", js_callback<js_content_input<K::Image>>,
                                 "image_input");
  napi::register_function_export("videoInput", js_callback<js_content_input<K::Video>>,
                                 "video_input");
  napi::register_function_export("threeDInput", js_callback<js_content_input<K::ThreeDModel>>,
                                 "three_d_input");
  napi::register_module_export(std::nullopt, "JsContentKind", [](napi_env env) {
    return napi::enumeration_object(env, kContentKindKeys);
  });
}

}  // namespace vornek::node::types
