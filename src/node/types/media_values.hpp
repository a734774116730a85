#pragma once
// The media requests and results of the capability operations as plain JavaScript objects.
//
// Requests are read key by key in a fixed order (camelCase keys); a key is absent only when it
// reads as undefined, and the first failing key decides the error: "Missing field `prompt`"
// (InvalidArg) or the conversion error + " on JsImageRequest.width". An absent `parameters` is
// the JSON null. Numbers the native records keep as 32-bit floats are narrowed as they are read.
//
// Results are written with their always-present keys defined together, then the optional ones
// in order, each only when set; media types are written as MIME texts.
//
// A voice handle crosses both ways with the same keys: read in the order id, name, provider,
// language, description, metadata (metadata required, though null is a value), written as
// {id, name, provider, metadata}, then language and description when set.

#include <vector>

#include "llm/compute/compute_requests.hpp"
#include "llm/media/media_results.hpp"
#include "llm/media/voice_handle.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

napi::Result<llm::ImageRequest> image_request_from_js(napi_env env, napi_value value);
//! `scale` required and narrowed.
napi::Result<llm::UpscaleRequest> upscale_request_from_js(napi_env env, napi_value value);
napi::Result<llm::BackgroundRemovalRequest> background_removal_request_from_js(napi_env env,
                                                                               napi_value value);
napi::Result<llm::VideoRequest> video_request_from_js(napi_env env, napi_value value);
//! No key required: an absent prompt is the empty one.
napi::Result<llm::ThreeDRequest> three_d_request_from_js(napi_env env, napi_value value);
//! `diarize` is true only when given as true; no audio source.
napi::Result<llm::TranscriptionRequest> transcription_request_from_js(napi_env env,
                                                                      napi_value value);
napi::Result<llm::SpeechRequest> speech_request_from_js(napi_env env, napi_value value);
napi::Result<llm::MusicRequest> music_request_from_js(napi_env env, napi_value value);
//! `name` and `referenceUrls` (an array of strings, possibly empty) required.
napi::Result<llm::VoiceCloneRequest> voice_clone_request_from_js(napi_env env, napi_value value);
napi::Result<llm::VoiceHandle> voice_handle_from_js(napi_env env, napi_value value);

//! {images, timing, metadata}, then cost, usage, imageCount (always set here).
napi::Result<napi_value> image_result_to_js_object(napi_env env, llm::ImageResult result);
//! {videos, timing, metadata}, then cost, usage, videoSeconds (always set here).
napi::Result<napi_value> video_result_to_js_object(napi_env env, llm::VideoResult result);
//! {models, timing, metadata}, then cost, usage.
napi::Result<napi_value> three_d_result_to_js_object(napi_env env, llm::ThreeDResult result);
//! {text, segments, timing, metadata}, then language, cost, usage, audioSeconds.
napi::Result<napi_value> transcription_result_to_js_object(napi_env env,
                                                           llm::TranscriptionResult result);

//! {id, name, provider, metadata}, then language, description.
napi::Result<napi_value> voice_handle_to_js_object(napi_env env, llm::VoiceHandle handle);
//! An array of voice handle objects, in the given order.
napi::Result<napi_value> voice_list_to_js_array(napi_env env, std::vector<llm::VoiceHandle> voices);

}  // namespace vornek::node::types
