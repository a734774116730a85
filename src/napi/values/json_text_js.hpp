#pragma once
// JavaScript values read as JSON in JavaScript itself: the reader of json.hpp, written out as a
// small function that each environment compiles once, which answers the value's JSON text.
//
// Reading a reply object through Node-API costs a call per key, per property and per primitive
// (each with V8's look-ups behind it); JavaScript reads the same object for a small part of that
// and hands over one string. The text says everything the native reader would: the same
// properties read in the same order (each once, so getters run as they would), the same integer
// and float kinds (a float's text always has a point or an exponent), lone surrogates replaced.
// What JavaScript cannot read the same way (proxies, externals, big integers, and every value the
// native reader refuses, so that the refusal and its text are the native reader's own) is read
// there, at its depth, and its text spliced in. A text too long for a JavaScript string goes over
// in pieces.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! The environment's function `(value) => text` (JavaScript thread), made on first use:
//! undefined and null give "null"; anything else the compact text of what from_napi<JsonValue>
//! makes of it (as json_text_from_js reads it back), or it throws what that conversion leaves
//! thrown. Written in JavaScript when this
//! Node has what that needs (`process.getBuiltinModule`, `String.prototype.isWellFormed`), else
//! a native function doing the same. Null when neither can be made.
napi_value json_text_function(napi_env env);

//! The copies that json_text_function's JavaScript reader makes (JavaScript thread): an object
//! of `copy(value)`, which reads a value as the reader reads it (each property once, in the same
//! order, what the native reader must read handed to it at the same moments; and throws as the
//! reader throws) into a copy that can be looked at without running anything of the value's,
//! `textOfCopy(copy)`, the text the reader gives the value copied, and the classes of the copy's
//! objects (`Members`, whose `first` starts a chain of `{ key, value, next }`), of its arrays
//! (`Items`, a chain of `{ value, next }`), both with their `count`, and of what the native
//! reader read (`NativeText`). Null when the reader is the native one.
napi_value json_copy_functions(napi_env env);

//! The same copies from a reader of their own, which tells a value the native reader refuses (a
//! function, a symbol, a value nested too deep: a failure that leaves no exception pending) from
//! one whose reading threw: `copy` throws the object `refused` of the same result for the first,
//! and what was thrown for the second (a getter's error, a proxy trap's). For a caller that
//! falls back to something else on a refusal, as the native reader's caller may. Null when the
//! reader is the native one.
napi_value json_refusing_copy_functions(napi_env env);

//! The text that json_text_function's function returned: a string, or the pieces of a text too
//! long for one, joined.
Result<std::string> json_text_from_js(napi_env env, napi_value written);

//! The value of a JSON text, as `JsonValue::parse` makes it (the same kinds of number, the last
//! of repeated keys), and throwing as it throws for a text it refuses. Quick for the compact
//! texts the reader writes: parse's own set-up costs more than reading a small one.
nlohmann::json json_value_of_text(std::string_view text);

}  // namespace vornek::napi
