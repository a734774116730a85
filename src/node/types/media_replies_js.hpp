#pragma once
// The JavaScript forms of the media results that a provider written in JavaScript answers,
// built in JavaScript (napi/values/reply_converter_js.hpp): the same objects that the native
// writers of media_values.hpp make of the records read from the same replies.

#include "napi/values/reply_converter_js.hpp"

namespace vornek::node::types {

//! ImageResult replies, as image_result_to_js_object writes them.
extern const napi::ReplyConverterSource kImageResultReply;

}  // namespace vornek::node::types
