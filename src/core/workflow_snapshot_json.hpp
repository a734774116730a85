#pragma once
// What a record that embeds a WorkflowSnapshot needs of its JSON form (the pipeline snapshot
// does): the snapshot as a kind of the record codec (codec/record.hpp), its writer into a
// JsonText and its nesting check, and the field kinds of its run identifier and time stamp,
// which such a record may use for its own. Include it where record.hpp reads or writes a
// record that holds one of these. Defined in workflow_snapshot.cpp, where the snapshot's own
// record tables stay.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "codec/json_text.hpp"
#include "codec/nesting_check.hpp"
#include "codec/scalar.hpp"
#include "common/utc_time.hpp"
#include "common/uuid.hpp"
#include "core/workflow_snapshot.hpp"

namespace vornek::core {

//! A run identifier: written lower-case and hyphenated; read from any of the four UUID text
//! forms, in either letter case.
struct RunIdField {
  common::Uuid value;
};

//! A time stamp: written as format_utc_time does; read from what parse_utc_time takes and also,
//! leniently, with the letters UTC (any case) for the zone, the Unicode minus sign (U+2212) for
//! '-', an offset without its colon ("+0100"), and blanks or tabs after it.
struct TimeField {
  common::UtcTime value;
};

// Codec kinds: a WorkflowSnapshot is read as its record (version not checked), and written as
// write_json(JsonText&, ...) writes it compactly.

std::expected<void, codec::CodecError> codec_read(std::type_identity<RunIdField>,
                                                  codec::TextReader& r, RunIdField& out,
                                                  codec::Token token);
std::expected<void, codec::CodecError> codec_read(std::type_identity<RunIdField>,
                                                  codec::ValueReader& r, RunIdField& out,
                                                  codec::Token token);
void codec_write_text(std::string& out, const RunIdField& id);
codec::JsonValue codec_write_value(const RunIdField& id);

std::expected<void, codec::CodecError> codec_read(std::type_identity<TimeField>,
                                                  codec::TextReader& r, TimeField& out,
                                                  codec::Token token);
std::expected<void, codec::CodecError> codec_read(std::type_identity<TimeField>,
                                                  codec::ValueReader& r, TimeField& out,
                                                  codec::Token token);
void codec_write_text(std::string& out, const TimeField& time);
codec::JsonValue codec_write_value(const TimeField& time);

std::expected<void, codec::CodecError> codec_read(std::type_identity<WorkflowSnapshot>,
                                                  codec::TextReader& r, WorkflowSnapshot& out,
                                                  codec::Token token);
std::expected<void, codec::CodecError> codec_read(std::type_identity<WorkflowSnapshot>,
                                                  codec::ValueReader& r, WorkflowSnapshot& out,
                                                  codec::Token token);
void codec_write_text(std::string& out, const WorkflowSnapshot& snapshot);
codec::JsonValue codec_write_value(const WorkflowSnapshot& snapshot);

//! Writes the snapshot's JSON object, members in field order, in w's layout. Check its nesting
//! first (check_json_nesting): the JSON values are written recursively.
void write_json(codec::JsonText& w, const WorkflowSnapshot& snapshot);

//! Shows `check` every JSON value of the snapshot with the levels the JSON reader has open
//! around it, `around` being the levels open around the snapshot's own object (0 for a
//! snapshot read on its own). A fault names the value after `where` ("context_state \"k\"",
//! "collected_events \"k\"[1]", "pending_events[0].data", "metadata \"k\"").
void check_json_nesting(codec::NestingCheck& check, const WorkflowSnapshot& snapshot,
                        std::size_t around, std::string_view where);

}  // namespace vornek::core
