#pragma once
// The media and voice members of `CustomProvider` (`textToSpeech`, `cloneVoice`, `transcribe`
// and the others): each converts its camelCase argument on the JavaScript thread, runs the
// native provider's operation on the task runtime and resolves with a camelCase result.

#include <node_api.h>

#include <span>
#include <string_view>

namespace vornek::node::providers {

//! One member: its JavaScript name and its callback.
struct CustomMediaMember {
  std::string_view js_name;
  napi_callback callback;
};

//! The media and voice members, in ascending byte order of their names.
std::span<const CustomMediaMember> custom_media_members();

}  // namespace vornek::node::providers
