// The pipeline snapshot records: capture, the two JSON layouts, and the reader (the record
// codec). The embedded workflow snapshots, and the run identifier and time stamp, are written
// and read as core writes and reads them (workflow_snapshot_json.hpp).

#include "pipeline/snapshot.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

#include "codec/float_text.hpp"
#include "codec/json_text.hpp"
#include "codec/nesting_check.hpp"
#include "codec/record.hpp"
#include "codec/text_reader.hpp"
#include "core/workflow_snapshot_json.hpp"
#include "llm/token_usage_codec.hpp"
#include "pipeline/run_state.hpp"

namespace vornek::pipeline {

using codec::JsonText;
using codec::JsonValue;
using events::OwnedJson;

namespace {

// ---------------------------------------------------------------------------------------------
// Nesting: the writers refuse what the reader would refuse to read back.

// Levels the reader has open around each JSON value of the record (the snapshot's object, then
// the arrays, objects and maps that hold the value).
constexpr std::size_t kAroundInput = 1;
constexpr std::size_t kAroundSharedState = 2;
// The snapshot's object, the completed_stages list and the StageResult's object are open around an
// output, so of the reader's 127 levels 124 are left for the value itself. A layout change that
// adds or removes a level must change these counts too.
constexpr std::size_t kAroundStageOutput = 3;
// Around an embedded workflow snapshot's object: the snapshot's object, the list and the
// ActiveWorkflowSnapshot's object.
constexpr std::size_t kAroundWorkflowSnapshot = 3;

// The first value that would take the reader past its limit, as a message; none if all fit.
std::optional<std::string> too_deep(const PipelineSnapshot& s) {
  // One check goes through all the values, in this order and not that of the written text: if
  // several are too deep, the input is named before a shared_state member, and that before a stage
  // output.
  codec::NestingCheck check(codec::TextReader::kMaxDepth, "the reader");
  check.check(s.input.get(), kAroundInput, [] { return std::string("input"); });
  for (const auto& [key, value] : s.shared_state)
    check.check(value.get(), kAroundSharedState,
                [&] { return "shared_state " + core::quote_text(key); });
  for (std::size_t i = 0; i < s.completed_stages.size(); ++i)
    check.check(s.completed_stages[i].output.get(), kAroundStageOutput,
                [&] { return fmt::format("completed_stages[{}].output", i); });
  // The label ends in a dot because it is a prefix for the place inside the workflow snapshot.
  // capture() leaves this list empty, so the loop matters for snapshots that were read from text
  // or filled in by hand.
  for (std::size_t a = 0; a < s.active_snapshots.size(); ++a)
    core::check_json_nesting(check, s.active_snapshots[a].workflow_snapshot,
                             kAroundWorkflowSnapshot,
                             fmt::format("active_snapshots[{}].workflow_snapshot.", a));
  return check.fault();
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_usage(JsonText& w, const llm::TokenUsage& u) {
  // All seven counts are written, zeros included; only the usage as a whole can be absent, and the
  // caller decides that.
  w.open('{');
  w.key("prompt_tokens");
  w.unsigned_int(u.prompt_tokens);
  w.key("completion_tokens");
  w.unsigned_int(u.completion_tokens);
  w.key("total_tokens");
  w.unsigned_int(u.total_tokens);
  w.key("reasoning_tokens");
  w.unsigned_int(u.reasoning_tokens);
  w.key("cached_input_tokens");
  w.unsigned_int(u.cached_input_tokens);
  w.key("audio_input_tokens");
  w.unsigned_int(u.audio_input_tokens);
  w.key("audio_output_tokens");
  w.unsigned_int(u.audio_output_tokens);
  w.close('}');
}

void write_stage_result(JsonText& w, const StageResult& r) {
  w.open('{');
  w.key("name");
  w.text(r.name);
  w.key("output");
  w.json(r.output.get());
  w.key("skipped");
  w.raw(r.skipped ? "true" : "false");
  w.key("duration_ms");
  w.unsigned_int(r.duration_ms);
  // An absent usage or cost has no key at all; the reader's defaulted fields turn the missing key
  // back into an empty optional.
  if (r.usage) {
    w.key("usage");
    write_usage(w, *r.usage);
  }
  if (r.cost_usd) {
    w.key("cost_usd");
    w.raw(codec::format_f64(*r.cost_usd));  // null when not finite
  }
  w.close('}');
}

std::expected<void, PipelineError> write_snapshot(const PipelineSnapshot& s, std::string& out,
                                                  bool pretty) {
  // The depth check must come before the first write: nothing after it reports an error, so a
  // refused snapshot leaves `out` untouched instead of half written.
  if (auto fault = too_deep(s)) return std::unexpected(PipelineError::serialization(*fault));
  JsonText w(out, pretty);
  w.open('{');
  w.key("pipeline_name");
  w.text(s.pipeline_name);
  w.key("run_id");
  w.text(s.run_id.to_string());
  w.key("timestamp");
  w.text(common::format_utc_time(s.timestamp));
  w.key("current_stage_index");
  w.unsigned_int(s.current_stage_index);
  w.key("completed_stages");
  w.open('[');
  for (const auto& result : s.completed_stages) {
    w.element();
    write_stage_result(w, result);
  }
  w.close(']');
  w.key("active_snapshots");
  w.open('[');
  for (const auto& active : s.active_snapshots) {
    w.element();
    w.open('{');
    w.key("stage_name");
    w.text(active.stage_name);
    w.key("branch_name");
    // The key is written with or without a branch, unlike a result's usage and cost_usd.
    w.optional_text(active.branch_name);
    w.key("workflow_snapshot");
    core::write_json(w, active.workflow_snapshot);
    w.close('}');
  }
  w.close(']');
  w.key("shared_state");
  w.open('{');
  // The map is sorted, so the order in which stages added their keys does not show in the text.
  for (const auto& [key, value] : s.shared_state) {
    w.key(key);
    w.json(value.get());
  }
  w.close('}');
  w.key("input");
  w.json(s.input.get());
  w.key("current_iteration");
  w.unsigned_int(s.current_iteration);
  w.close('}');
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading: the record codec.

struct StageResultRecord {
  // The fields of a StageResult as the codec reads them; output is a plain JsonValue here, which
  // snapshot_of moves into the public type's OwnedJson.
  std::string name;
  JsonValue output;
  bool skipped = false;
  std::uint64_t duration_ms = 0;
  std::optional<llm::TokenUsage> usage;
  std::optional<double> cost_usd;
};
// The names must match the keys of write_stage_result, and the order is part of the format too,
// since the array form is read by position. A new field therefore belongs at the end, with a
// default, if older text is to stay readable.
constexpr auto codec_record(std::type_identity<StageResultRecord>) {
  using namespace codec::fields;
  // usage and cost_usd may also be left off the end of the array form.
  return record("StageResult", field("name", &StageResultRecord::name),
                field("output", &StageResultRecord::output),
                field("skipped", &StageResultRecord::skipped),
                field("duration_ms", &StageResultRecord::duration_ms),
                defaulted("usage", &StageResultRecord::usage),
                defaulted("cost_usd", &StageResultRecord::cost_usd));
}

struct ActiveRecord {
  std::string stage_name;
  std::optional<std::string> branch_name;
  core::WorkflowSnapshot workflow_snapshot;
};
constexpr auto codec_record(std::type_identity<ActiveRecord>) {
  using namespace codec::fields;
  // branch_name stands between two required fields, so the array form has to hold its place for
  // workflow_snapshot to be third.
  return record("ActiveWorkflowSnapshot", field("stage_name", &ActiveRecord::stage_name),
                optional("branch_name", &ActiveRecord::branch_name),
                field("workflow_snapshot", &ActiveRecord::workflow_snapshot));
}

struct SnapshotRecord {
  std::string pipeline_name;
  // These two wrappers are core's, so both values are read by core's rules; snapshot_of takes the
  // plain value out of each.
  core::RunIdField run_id;
  core::TimeField timestamp;
  std::uint64_t current_stage_index = 0;
  std::vector<StageResultRecord> completed_stages;
  std::vector<ActiveRecord> active_snapshots;
  std::map<std::string, JsonValue> shared_state;
  JsonValue input;
  std::uint32_t current_iteration = 0;
};
constexpr auto codec_record(std::type_identity<SnapshotRecord>) {
  using namespace codec::fields;
  using S = SnapshotRecord;
  // Only current_iteration may be missing, and then reads as 0. Text without active_snapshots is
  // refused, which is why the writer puts out that list even when it is empty.
  return record("PipelineSnapshot", field("pipeline_name", &S::pipeline_name),
                field("run_id", &S::run_id), field("timestamp", &S::timestamp),
                field("current_stage_index", &S::current_stage_index),
                field("completed_stages", &S::completed_stages),
                field("active_snapshots", &S::active_snapshots),
                field("shared_state", &S::shared_state), field("input", &S::input),
                defaulted("current_iteration", &S::current_iteration, std::uint32_t{0}));
}

// Turns the codec's record into the public type. Strings and JSON values are moved out, so the
// record is spent afterwards.
PipelineSnapshot snapshot_of(SnapshotRecord&& record) {
  PipelineSnapshot s;
  s.pipeline_name = std::move(record.pipeline_name);
  s.run_id = record.run_id.value;
  s.timestamp = record.timestamp.value;
  s.current_stage_index = record.current_stage_index;
  s.completed_stages.reserve(record.completed_stages.size());
  for (auto& r : record.completed_stages) {
    // The values are matched by position, so this list must follow the declaration order of
    // StageResult.
    s.completed_stages.push_back(StageResult{std::move(r.name), std::move(r.output), r.skipped,
                                             r.duration_ms, r.usage, r.cost_usd});
  }
  s.active_snapshots.reserve(record.active_snapshots.size());
  for (auto& a : record.active_snapshots)
    s.active_snapshots.push_back(ActiveWorkflowSnapshot{
        std::move(a.stage_name), std::move(a.branch_name), std::move(a.workflow_snapshot)});
  for (auto& [key, value] : record.shared_state) s.shared_state.emplace(key, std::move(value));
  s.input = std::move(record.input);
  s.current_iteration = record.current_iteration;
  return s;
}

}  // namespace

// A state of {"a":1,"b":[2]} gives the entries a and b, as copies. Null, as at a fresh start, and
// {} both give an empty map, so a snapshot does not tell them apart.
std::map<std::string, OwnedJson> shared_state_map(const PipelineRunState& state) {
  std::map<std::string, OwnedJson> out;
  const JsonValue& shared = state.shared_state.get();
  // items() also walks arrays, with "0", "1" and so on as keys; without this test [7,8] would turn
  // into two members.
  if (shared.is_object())
    for (const auto& [key, value] : shared.items()) out.emplace(key, value);
  return out;
}

// The caller chooses the index: the stage loop passes 3 once stage 2 has finished, but 2 for a
// pause during stage 2, so that a resumed run starts that stage again. The state's stage_outputs
// are not stored; a resumed run seeds them from the completed results.
PipelineSnapshot PipelineSnapshot::capture(std::string pipeline_name, common::Uuid run_id,
                                           std::uint64_t current_stage_index,
                                           const std::vector<StageResult>& completed,
                                           const PipelineRunState& state,
                                           std::uint32_t current_iteration) {
  PipelineSnapshot s;
  s.pipeline_name = std::move(pipeline_name);
  s.run_id = run_id;
  s.timestamp = common::UtcTime::now();
  s.current_stage_index = current_stage_index;
  // A copy is needed because the run goes on appending to its results after a snapshot was handed
  // out.
  s.completed_stages = completed;
  s.shared_state = shared_state_map(state);
  s.input = state.input;
  s.current_iteration = current_iteration;
  return s;
}

std::expected<void, PipelineError> PipelineSnapshot::write_json(std::string& out) const {
  std::string text;
  text.reserve(128);
  // The text is built apart and appended in one step, so what the caller already had in `out`
  // stays whole even if writing throws, for example when memory runs out.
  if (auto written = write_snapshot(*this, text, false); !written) return written;
  out += text;
  return {};
}

std::expected<std::string, PipelineError> PipelineSnapshot::to_json() const {
  std::string text;
  // The error has to be rewrapped because this result holds a string, where write_json can return
  // `written` as it is.
  if (auto written = write_snapshot(*this, text, false); !written)
    return std::unexpected(std::move(written.error()));
  return text;
}

std::expected<std::string, PipelineError> PipelineSnapshot::to_json_pretty() const {
  std::string text;
  // Only the layout flag differs from to_json: keys, order and depth check are the same, and
  // from_json takes both.
  if (auto written = write_snapshot(*this, text, true); !written)
    return std::unexpected(std::move(written.error()));
  return text;
}

std::expected<PipelineSnapshot, PipelineError> PipelineSnapshot::from_json(std::string_view text) {
  // Reading goes in two steps, text to record and record to snapshot. The second runs only when
  // the whole text was read, so a failure never yields a partly filled snapshot.
  auto record = codec::from_text<SnapshotRecord>(text);
  if (!record) return std::unexpected(PipelineError::serialization(record.error().message()));
  return snapshot_of(std::move(*record));
}

}  // namespace vornek::pipeline
