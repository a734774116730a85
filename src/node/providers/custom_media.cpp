#include "node/providers/custom_media.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>

#include "llm/providers/custom_provider.hpp"
#include "node/providers/audio_result.hpp"
#include "node/providers/custom_provider.hpp"
#include "node/providers/media_member.hpp"
#include "node/types/media_values.hpp"

namespace vornek::node::providers {
namespace {

// Every member answers through the instance's host: the subclass method bound for the
// operation, or the host's own unsupported answer. Nothing here knows which.
template <auto Read, auto Operation, auto Write>
constexpr napi_callback custom_media =
    media_member<&JsCustomProvider::inner, Read, Operation, Write>;

using llm::CustomProvider;
using namespace types;

constexpr std::array kCustomMediaMembers{
    CustomMediaMember{"cloneVoice",
                      custom_media<voice_clone_request_from_js, &CustomProvider::clone_voice,
                                   voice_handle_to_js_object>},
    CustomMediaMember{
        "deleteVoice",
        custom_media<voice_handle_from_js, &CustomProvider::delete_voice, kNoMediaResult>},
    CustomMediaMember{"generate3d",
                      custom_media<three_d_request_from_js, &CustomProvider::generate_3d,
                                   three_d_result_to_js_object>},
    CustomMediaMember{"generateImage",
                      custom_media<image_request_from_js, &CustomProvider::generate_image,
                                   image_result_to_js_object>},
    CustomMediaMember{"generateMusic",
                      custom_media<music_request_from_js, &CustomProvider::generate_music,
                                   audio_result_to_js_object>},
    CustomMediaMember{"generateSfx",
                      custom_media<music_request_from_js, &CustomProvider::generate_sfx,
                                   audio_result_to_js_object>},
    CustomMediaMember{"imageToVideo",
                      custom_media<video_request_from_js, &CustomProvider::image_to_video,
                                   video_result_to_js_object>},
    CustomMediaMember{
        "listVoices",
        custom_media<no_media_request, &CustomProvider::list_voices, voice_list_to_js_array>},
    CustomMediaMember{"removeBackground",
                      custom_media<background_removal_request_from_js,
                                   &CustomProvider::remove_background, image_result_to_js_object>},
    CustomMediaMember{"textToSpeech",
                      custom_media<speech_request_from_js, &CustomProvider::text_to_speech,
                                   audio_result_to_js_object>},
    CustomMediaMember{"textToVideo",
                      custom_media<video_request_from_js, &CustomProvider::text_to_video,
                                   video_result_to_js_object>},
    CustomMediaMember{"transcribe",
                      custom_media<transcription_request_from_js, &CustomProvider::transcribe,
                                   transcription_result_to_js_object>},
    CustomMediaMember{"upscaleImage",
                      custom_media<upscale_request_from_js, &CustomProvider::upscale_image,
                                   image_result_to_js_object>},
};
static_assert(std::ranges::is_sorted(kCustomMediaMembers, {}, &CustomMediaMember::js_name),
              "the class block merges these members by byte order of their names");

}  // namespace

std::span<const CustomMediaMember> custom_media_members() {
  return kCustomMediaMembers;
}

}  // namespace vornek::node::providers
