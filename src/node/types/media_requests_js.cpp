#include "node/types/media_requests_js.hpp"

#include <string>

#include "codec/shape.hpp"
#include "llm/compute/compute_codec.hpp"

namespace vornek::node::types {
namespace {

// Each as its reader in media_values.cpp reads it, key by key: the kind and whether the field
// is required there.
constexpr std::string_view kImageRequest = R"([["prompt", "s", 1], ["negativePrompt", "s", 0],
  ["width", "u32", 0], ["height", "u32", 0], ["numImages", "u32", 0], ["model", "s", 0],
  ["parameters", "parameters", 0]])";

constexpr std::string_view kBackgroundRemovalRequest = R"([["imageUrl", "s", 1],
  ["model", "s", 0], ["parameters", "parameters", 0]])";

std::string image_request_shape() {
  return codec::shape_text<llm::ImageRequest>();
}

std::string background_removal_request_shape() {
  return codec::shape_text<llm::BackgroundRemovalRequest>();
}

}  // namespace

const napi::RequestConverterSource kImageRequestReads{kImageRequest, image_request_shape};
const napi::RequestConverterSource kBackgroundRemovalRequestReads{kBackgroundRemovalRequest,
                                                                  background_removal_request_shape};

}  // namespace vornek::node::types
