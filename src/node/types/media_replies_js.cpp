#include "node/types/media_replies_js.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codec/shape.hpp"
#include "llm/media/media_codec.hpp"

namespace vornek::node::types {
namespace {

// Each record's keys in the order its native writer defines them, required keys first (see
// media_values.cpp, result_lists.cpp, usage.cpp and completion_response.cpp): an ImageResult
// as image_result_to_js_object writes it, its images as JsGeneratedImage, their media as
// JsMediaOutput (the media type as its MIME text), the timing as request_timing_to_js_object
// and the usage as token_usage_to_js_object. The counts and sizes the native writers widen to
// doubles are the same numbers in JavaScript.
constexpr std::string_view kImageResultBuilders = R"((function (record, mimes) {
  return {
    ImageResult: record([['images', 'images'], ['timing', 'timing'], ['metadata', 'metadata']],
      [['cost', 'cost'], ['usage', 'usage'], ['imageCount', 'image_count']]),
    GeneratedImage: record([['media', 'media']], [['width', 'width'], ['height', 'height']]),
    MediaOutput: record([['mediaType', 'media_type'], ['metadata', 'metadata']],
      [['url', 'url'], ['base64', 'base64'], ['rawContent', 'raw_content'], ['fileSize', 'file_size']]),
    RequestTiming: record([],
      [['queueMs', 'queue_ms'], ['executionMs', 'execution_ms'], ['totalMs', 'total_ms']]),
    TokenUsage: record(
      [['promptTokens', 'prompt_tokens'], ['completionTokens', 'completion_tokens'],
        ['totalTokens', 'total_tokens']],
      [['reasoningTokens', 'reasoning_tokens'], ['cachedInputTokens', 'cached_input_tokens'],
        ['audioInputTokens', 'audio_input_tokens'], ['audioOutputTokens', 'audio_output_tokens']]),
    // A named type's canonical MIME text; Other's own.
    MediaType: (index, fields) => (fields === null ? mimes[index] : fields[0]),
  };
}))";

std::string image_result_shape() {
  return codec::shape_text<llm::ImageResult>();
}

// The canonical MIME text of each named media type, by its kind.
constexpr std::size_t kNamedMediaKinds = static_cast<std::size_t>(llm::MediaKind::Other);

template <std::size_t... I>
std::array<std::string_view, kNamedMediaKinds> named_mimes(std::index_sequence<I...>) {
  return {llm::MediaType(std::in_place_index<I>).mime_type()...};
}

std::span<const std::string_view> media_mimes() {
  static const std::array<std::string_view, kNamedMediaKinds> mimes =
      named_mimes(std::make_index_sequence<kNamedMediaKinds>());
  return mimes;
}

}  // namespace

const napi::ReplyConverterSource kImageResultReply{image_result_shape, kImageResultBuilders,
                                                   media_mimes};

}  // namespace vornek::node::types
