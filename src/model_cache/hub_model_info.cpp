#include "model_cache/hub_model_info.hpp"

#include "codec/record.hpp"

namespace vornek::model_cache {

// `size` may be left off the array form ([path]), so it is defaulted; null reads as no size.
constexpr auto codec_record(std::type_identity<HubSibling>) {
  using namespace codec::fields;
  return record("HubSibling", field("rfilename", &HubSibling::rfilename),
                defaulted("size", &HubSibling::size));
}

constexpr auto codec_record(std::type_identity<HubModelInfo>) {
  using namespace codec::fields;
  return record("HubModelInfo", defaulted("siblings", &HubModelInfo::siblings),
                defaulted("sha", &HubModelInfo::sha));
}

std::expected<HubModelInfo, codec::CodecError> HubModelInfo::from_slice(std::string_view body) {
  return codec::from_text<HubModelInfo>(body);
}

}  // namespace vornek::model_cache
