#pragma once
// `ContentStore`: the JavaScript class of every content store. An object made by one of its
// static factories (or by `ContentStore.custom`) is backed by a native store and its six methods
// forward to it; an object made by the constructor (a JavaScript subclass calling `super()`) has
// none, and the methods it does not override reject naming what it must override.

#include <memory>
#include <string_view>

#include "llm/stores/fwd.hpp"
#include "napi/error.hpp"

namespace vornek::node::content_area {

struct JsContentStore {
  static constexpr std::string_view kJsName = "ContentStore";
  static constexpr std::string_view kNativePath = "vornek_node::content::store::JsContentStore";
  //! Set by a factory for the object's whole life; null for a constructed object.
  std::shared_ptr<llm::ContentStore> store;
};

//! A new `ContentStore` of the class itself over `store` (JavaScript thread).
napi::Result<napi_value> wrap_content_store(napi_env env, std::shared_ptr<llm::ContentStore> store);

//! Declares `ContentStore` and commits its two member blocks.
void register_content_store_class();

}  // namespace vornek::node::content_area
