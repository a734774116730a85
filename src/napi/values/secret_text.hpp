#pragma once
// Credentials (API keys, tokens) taken from JavaScript. They read like any text, except for how a
// value of the wrong type is reported: the text converter's message shows the value (an object's
// JSON, a Buffer's bytes), and a key passed the wrong way (`fs.readFileSync(file)` instead of its
// text) would then be printed in the error. Here the message names the value's type alone.

#include "common/secret_string.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! A value that is no string fails with "Failed to convert JavaScript value of type `{Type}` into
//! rust type `String`" (StringExpected), the type as value_type_name gives it.
template <>
struct FromNapiValue<common::SecretString> {
  static Result<common::SecretString> from_napi_value(napi_env env, napi_value value);
};

}  // namespace vornek::napi
