#pragma once
// The media and voice members of `CustomProvider` (`textToSpeech`, `cloneVoice`, `transcribe`
// and the others): each converts its camelCase argument on the JavaScript thread, runs the
// native provider's operation on the task runtime and resolves with a camelCase result.

#include <node_api.h>

#include <span>
#include <string_view>

namespace vornek::napi {
struct RequestConverterSource;
struct ReplyConverterSource;
}  // namespace vornek::napi

namespace vornek::node::providers {

//! One member: its JavaScript name and its callback.
struct CustomMediaMember {
  std::string_view js_name;
  napi_callback callback;
};

//! The media and voice members, in ascending byte order of their names.
std::span<const CustomMediaMember> custom_media_members();

//! A member whose request and reply JavaScript converts: custom_media_driver.hpp makes its calls
//! that run in place in JavaScript, over these native steps (each a Node-API callback).
struct DrivenMediaMember {
  std::string_view js_name;
  const napi::RequestConverterSource* requests;
  const napi::ReplyConverterSource* reply;
  //! The member reading its argument natively, as the member does once the request converter
  //! has left it there.
  napi_callback reading;
  //! `(instance)`: the subclass's method bound for the operation when the member would call it in
  //! place, else undefined (never throws).
  napi_callback bound_here;
  //! `(instance, stage, reason)`: the member's rejection reason for a failed call
  //! (BoundCallFailure's number).
  napi_callback failure;
  //! `(instance, text, resolve, reject)`: settles the member's promise with a reply that the
  //! reply converter left to the native reader, read; throws when `text` is none.
  napi_callback read_text;
  //! `this` the instance, `(returned)`: the member's promise for what the method returned when
  //! that is not a native promise.
  napi_callback follow_returned;
};

//! The members that custom_media_driver.hpp drives, among custom_media_members().
std::span<const DrivenMediaMember> driven_media_members();

}  // namespace vornek::node::providers
