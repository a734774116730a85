#pragma once
// Memory failures at the JavaScript boundary. Memory, its back-ends and the abstract bases reject
// with a plain Error (code "GenericFailure") carrying the failure's text; only the similarity
// functions throw the typed classes, one per kind, all under `MemoryError`.

#include "napi/error.hpp"

namespace vornek::memory {
class MemoryError;
}

namespace vornek::node::errors {

//! GenericFailure with the error's text and no error class.
napi::Error memory_error_to_napi(const memory::MemoryError& error);

//! As memory_error_to_napi, with the kind's class: MemoryNoEmbedderError, MemoryZarnError,
//! MemoryEmbeddingError, MemoryNotFoundError, MemorySerializationError, MemoryIoError or
//! MemoryBackendError.
napi::Error memory_error_to_typed_napi(const memory::MemoryError& error);

}  // namespace vornek::node::errors
