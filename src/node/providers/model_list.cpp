/*
 * Turns a JavaScript array into pointers to the native models its elements wrap, stopping at the
 * first element that cannot be read or unwrapped, so a caller gets the whole list or an error.
 */
#include "node/providers/model_list.hpp"

#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"

namespace vornek::node::providers {

napi::Result<std::vector<const JsModel*>> read_model_list(napi_env env, napi_value value) {
  auto array = napi::Array::from_value(env, value);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<const JsModel*> models;
  // An empty array passes through and gives an empty list, not an error.
  models.reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    auto element = array->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    auto model = napi::unwrap<JsModel>(env, *element);
    if (!model) return std::unexpected(std::move(model.error()));
    models.push_back(*model);
  }
  return models;
}

}  // namespace vornek::node::providers
