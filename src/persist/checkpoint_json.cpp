/*
 * Parses two parts of a checkpoint's JSON text under the same read options, passing the codec's
 * error back unchanged when the text does not parse.
 */
#include "persist/checkpoint_json.hpp"

#include "persist/serialized_event_codec.hpp"

namespace vornek::persist {

std::expected<std::vector<SerializedEvent>, codec::CodecError> read_pending_events(
    std::string_view text) {
  return codec::from_text<std::vector<SerializedEvent>>(text, kCheckpointJsonRead);
}

std::expected<JsonMap, codec::CodecError> read_json_map(std::string_view text) {
  return codec::from_text<JsonMap>(text, kCheckpointJsonRead);
}

}  // namespace vornek::persist
