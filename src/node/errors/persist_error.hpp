#pragma once
// The JavaScript form of a checkpoint store's failure: a `PersistError` with the error's text.

#include "napi/error.hpp"
#include "persist/persist_error.hpp"

namespace vornek::node::errors {

napi::Error persist_error_to_napi(const persist::PersistError& error);

}  // namespace vornek::node::errors
