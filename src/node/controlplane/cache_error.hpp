#pragma once
// Model-cache errors as binding errors. Like the control-plane errors they get no class of their
// own: JavaScript receives a plain Error whose message starts with the kind's tag in brackets
// ("[DownloadError] failed to download model: …"), the form callers of the cache match on.

#include "napi/error.hpp"

namespace vornek::model_cache {
class CacheError;
}

namespace vornek::node::controlplane {

//! GenericFailure with "[{tag}] {message}", the tag being the kind's name (DownloadError,
//! CacheDirError, IoError, UnsupportedError); no class, properties or cause.
napi::Error cache_error_to_napi(const model_cache::CacheError& error);

}  // namespace vornek::node::controlplane
