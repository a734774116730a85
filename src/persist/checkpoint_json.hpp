#pragma once
// Readers of members of a checkpoint's JSON form: the pending events, and the `state` and
// `metadata` maps. Each takes the member's value as JSON text; failures end with
// " at line L column C".

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"
#include "codec/text_reader.hpp"
#include "events/owned_json.hpp"
#include "persist/serialized_event.hpp"

namespace vornek::persist {

//! How checkpoint text is read: a member that no record declares is skipped however deep it
//! nests (it is still checked as JSON); what is read stops at 127 levels.
inline constexpr codec::ReadOptions kCheckpointJsonRead{.skipped_depth =
                                                            codec::SkippedDepth::Unbounded};

//! `state` and `metadata`: any JSON value by name.
using JsonMap = std::map<std::string, events::OwnedJson>;

//! The pending events, in the array's order. Members an event does not declare (the snapshot
//! form's `source_step`) are skipped and lost.
std::expected<std::vector<SerializedEvent>, codec::CodecError> read_pending_events(
    std::string_view text);

//! A JSON object as a map; a key given twice keeps its later value.
std::expected<JsonMap, codec::CodecError> read_json_map(std::string_view text);

}  // namespace vornek::persist
