#pragma once
// `ModelCache`: the model cache as JavaScript sees it. Instances come only from the static
// `create` (the default root) and `withDir` (a root as given); `isCached` looks at the disk on
// the calling thread, `download` fetches on the task runtime and reports progress through
// js_progress.hpp. Failures read "[{kind}] {text}" (controlplane/cache_error.hpp).

#include <memory>
#include <string_view>

namespace vornek::model_cache {
class ModelCache;
}

namespace vornek::node::model_cache_area {

struct JsModelCache {
  static constexpr std::string_view kJsName = "ModelCache";
  static constexpr std::string_view kNativePath = "vornek_node::model_cache::cache::JsModelCache";
  //! Shared with every download in flight, so that a download outlives a collected instance.
  std::shared_ptr<const vornek::model_cache::ModelCache> cache;
};

//! Declares `ModelCache`.
void declare_model_cache_class();
//! Commits the member block of `ModelCache`.
void register_model_cache_members();

}  // namespace vornek::node::model_cache_area
