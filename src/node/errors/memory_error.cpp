/*
 * Converts memory failures to binding errors in two forms that share status and message; the typed
 * form also names a JavaScript class chosen by class_of.
 */
#include "node/errors/memory_error.hpp"

#include "memory/memory_error.hpp"

namespace vornek::node::errors {
namespace {

const char* class_of(memory::MemoryError::Kind kind) {
  using Kind = memory::MemoryError::Kind;
  switch (kind) {
    case Kind::NoEmbedder: return "MemoryNoEmbedderError";
    case Kind::Zarn: return "MemoryZarnError";
    case Kind::Embedding: return "MemoryEmbeddingError";
    case Kind::NotFound: return "MemoryNotFoundError";
    case Kind::Serialization: return "MemorySerializationError";
    case Kind::Io: return "MemoryIoError";
    case Kind::Backend: return "MemoryBackendError";
  }
  // Reached only by a value outside the listed kinds. The switch has no default, so compilers that
  // check enum switches can point out a kind left without a class.
  return "MemoryError";
}

}  // namespace

napi::Error memory_error_to_napi(const memory::MemoryError& error) {
  return napi::Error(napi::Status::GenericFailure, error.message());
}

napi::Error memory_error_to_typed_napi(const memory::MemoryError& error) {
  napi::Error out(napi::Status::GenericFailure, error.message());
  out.class_name = class_of(error.kind());
  return out;
}

}  // namespace vornek::node::errors
