#pragma once
// Requests that JavaScript hands to JavaScript, read and rewritten in JavaScript itself.
//
// A request read from a camelCase object only to be written again as the snake_case JSON object
// of a JavaScript callback needs nothing native when each of its fields is plain: the converter
// of a request kind reads the fields as the native FieldReader reads them (each key once, in the
// same order, with [[Get]]) and writes the object that the kind's JSON form gives to JavaScript
// (keys in byte order, as the native JSON map keeps them; an absent optional field left out).
// Whatever it is not sure of (a value of another type, a number that is not a plain unsigned
// integer, a `parameters` value, a getter that throws) it leaves to the native reader, handing
// it a holder of the values it read (a throw as a getter that throws it again), so that the
// native reader reads the same values and fails with its own texts, without anything of the
// request running twice.

#include <string>
#include <string_view>

#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! What the converter of one request kind is made of.
struct RequestConverterSource {
  //! The native reader's reads, in its order, as JSON: [[camelCase key, kind, required], ...],
  //! kind "s" (a string), "u32" or "parameters" (any JSON value; absent: null).
  std::string_view reads;
  std::string (*shape)();  //!< codec::shape_text of the native record: its JSON keys, same order
};

//! The environment's converter of `source`'s kind (JavaScript thread), made on first use: an
//! array of `convert(request)`, which answers the request's JSON object, or undefined when the
//! native reader must read it, and `takeHolder()`, what it must read then. Null when none can
//! be made here (a JavaScript that makes no code from text).
napi_value request_converter(napi_env env, const RequestConverterSource& source);

}  // namespace vornek::napi
