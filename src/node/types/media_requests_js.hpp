#pragma once
// The media requests that a provider written in JavaScript receives from JavaScript, read and
// written as JSON in JavaScript (napi/values/request_converter_js.hpp): the same reads as the
// native readers of media_values.hpp, and the same objects as their JSON forms.

#include "napi/values/request_converter_js.hpp"

namespace vornek::node::types {

//! The reads of image_request_from_js.
extern const napi::RequestConverterSource kImageRequestReads;
//! The reads of background_removal_request_from_js.
extern const napi::RequestConverterSource kBackgroundRemovalRequestReads;

}  // namespace vornek::node::types
