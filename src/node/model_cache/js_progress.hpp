#pragma once
// `ProgressCallback` and the progress argument of `ModelCache.download`. A plain function hears
// each report as two numbers; an object (a `ProgressCallback` subclass, or any object with an
// `onProgress` method) hears it through that method, bound to the object, as two BigInts. Either
// way the reports cross to the JavaScript thread through a weak threadsafe function: the
// download never waits for JavaScript, and what the callback throws is an uncaught exception
// of the environment, never a failure of the download.

#include <memory>
#include <string_view>

#include "napi/error.hpp"

namespace vornek::model_cache {
class DownloadProgress;
}

namespace vornek::node::model_cache_area {

struct JsProgressCallback {
  static constexpr std::string_view kJsName = "ProgressCallback";
  static constexpr std::string_view kNativePath =
      "vornek_node::model_cache::cache::JsProgressCallback";
};

//! The progress of `download` made from its third argument: none for undefined and null, the
//! function form for a function, the object form for any other object. Anything else fails
//! with "Value is none of these types `ThreadsafeFunction`, `Object`, " (InvalidArg).
napi::Result<std::shared_ptr<model_cache::DownloadProgress>> download_progress_from_js(
    napi_env env, napi_value value);

//! Declares `ProgressCallback`.
void declare_progress_callback_class();
//! Commits the member block of `ProgressCallback`: its constructor and the default
//! `onProgress`, which only throws, for subclasses to replace.
void register_progress_callback_members();

}  // namespace vornek::node::model_cache_area
