/*
 * Turns a checkpoint store failure into a GenericFailure that keeps its message, classed as
 * PersistError.
 */
#include "node/errors/persist_error.hpp"

namespace vornek::node::errors {

napi::Error persist_error_to_napi(const persist::PersistError& error) {
  napi::Error out(napi::Status::GenericFailure, error.message());
  out.class_name = "PersistError";
  return out;
}

}  // namespace vornek::node::errors
