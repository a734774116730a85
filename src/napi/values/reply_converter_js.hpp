#pragma once
// Replies that JavaScript hands back to JavaScript, checked and converted in JavaScript itself.
//
// A reply that a JavaScript callback resolves with, and whose record goes straight back to
// JavaScript in another form (snake_case keys in, camelCase out), needs nothing native but the
// check that the native reader would accept it. The converter of a kind reads the reply once, as
// the JSON text reader reads it (json_text_js.hpp: its copy), checks the copy against the kind's
// shape (codec/shape.hpp, written from the codec's own tables) and builds the JavaScript form
// with the kind's builders. Whatever the check is not sure of (a value the reader would refuse,
// an array form, a number the text reader reads differently, anything nested deep or handed to
// the native reader) it leaves to the native reader: it answers the copy's text then, the text
// the reader would have given, so that the native reader says what it always said.
//
// The builders are JavaScript, `(record, texts) => builders`, an object that has, for each
// record the shape names, `record(required, optional)` ([[key, field], ...] each: the keys in
// the order the native writer defines them, each from the field of that name; an optional key
// is left out when its field holds nothing), and, for each sum, a function `(index, fields)`
// of the variant's declaration index and its fields (null for a unit variant) giving its value.
// `texts` is an array of strings given with the source.

#include <span>
#include <string>
#include <string_view>

#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! What the converter of one kind is made of.
struct ReplyConverterSource {
  std::string (*shape)();                        //!< codec::shape_text of the kind
  std::string_view builders;                     //!< JavaScript, see the header comment
  std::span<const std::string_view> (*texts)();  //!< handed to the builders
};

//! The environment's converter of `source`'s kind (JavaScript thread), made on first use: an
//! array of `convert(value)`, which answers the JavaScript form of the reply, or undefined when
//! the native reader must read it (it throws what reading it as JSON text throws), and
//! `takeText()`, the text of the reply that convert last left to the native reader (as
//! json_text_function's function answers it). Null when none can be made here (the JSON text
//! reader is the native one, or this JavaScript cannot make the builders); replies then go as
//! text alone.
napi_value reply_converter(napi_env env, const ReplyConverterSource& source);

}  // namespace vornek::napi
