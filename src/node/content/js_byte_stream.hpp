#pragma once
// Content streams across the boundary, both ways: a native stream handed to JavaScript as an
// async iterator (`fetchStream`'s result, a stream body given to a custom store's `put`), and a
// JavaScript async iterable read as a native stream (what a custom `fetchStream` resolves with).

#include "llm/stores/content_stream.hpp"
#include "napi/error.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node::content_area {

//! An async iterator over `stream`, which it takes over (JavaScript thread): each next() gives
//! the next chunk as a new Buffer, and its `return()` (what a for-await loop left early calls)
//! drops the stream at once.
napi::Result<napi_value> create_js_async_iterator(napi_env env, llm::ContentStream stream);

//! A stream reading `iterable`, a value whose [Symbol.asyncIterator] is a function (JavaScript
//! thread): one next() per poll. Dropped before the iterable's end, it calls the iterator's
//! `return()`, so that a generator runs its `finally` and a file stream closes.
napi::Result<llm::ContentStream> content_stream_from_js_async_iterable(napi_env env,
                                                                       napi_value iterable);

//! A promise result that becomes an async iterator over the stream when settled.
struct JsContentStream {
  llm::ContentStream stream;
};

}  // namespace vornek::node::content_area

namespace vornek::napi {

template <>
struct ToNapiValue<node::content_area::JsContentStream> {
  static Result<napi_value> to_napi_value(napi_env env, node::content_area::JsContentStream value) {
    return node::content_area::create_js_async_iterator(env, std::move(value.stream));
  }
};

}  // namespace vornek::napi
