/*
 * Creates the workflow engine's error values and turns them into text. One table holds a name and
 * a sentence pattern per variant, and the variant's index picks the row: message() fills the
 * pattern for readers, while debug_text() writes the name with the fields for logs. Variant list,
 * Kind enum and table must therefore stay in the same order. Errors of other types travel inside
 * an AnyError, whose own message and debug text are nested into the result, and source() exposes
 * that inner error so a caller can follow the chain of causes.
 */
#include "core/workflow_error.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/debug_quote.hpp"
#include "common/overloaded.hpp"

namespace vornek::core {

namespace {

// The table below takes its length from the variant count. A surplus row does not compile, but a
// missing last row would leave empty texts, and two swapped rows would compile and give each
// variant the other's name and sentence. A new variant needs its row at the same position as in
// Data and Kind.
struct WorkflowErrorText {
  std::string_view name;      //!< the variant's name, as debug text writes it
  std::string_view sentence;  //!< {name} is a named field, {0} the unnamed one
};

// One row per variant, in the variants' order.
constexpr std::array<WorkflowErrorText, std::variant_size_v<WorkflowError::Data>>
    kWorkflowErrorTexts = {{
        {"EventDowncastFailed", "event downcast failed: expected {expected}, got {got}"},
        {"NoHandler", "no handler for event type: {event_type}"},
        {"Timeout", "workflow timed out after {elapsed}"},
        {"StepFailed", "step '{step_name}' failed: {source}"},
        {"ChannelClosed", "internal channel closed"},
        {"ValidationFailed", "workflow validation failed: {0}"},
        {"Context", "context error: {0}"},
        {"Serialization", "serialization error: {0}"},
        {"BinarySerialization", "binary serialization error: {0}"},
        {"SnapshotVersionMismatch",
         "snapshot version {snapshot} is newer than supported version {supported}"},
        {"Paused", "workflow paused"},
        {"InputRequired", "workflow paused for input: request_id={request_id}"},
        {"SessionRefsNotSerializable", "session refs cannot be serialized for snapshot: {keys}"},
        {"UnknownStep",
         "unknown step id `{step_id}` \u2014 not found in step deserializer registry"},
        {"Other", "{0}"},
        {"StepTimeout", "step '{step_name}' timed out after {elapsed_ms}ms"},
        {"SubWorkflowFailed", "sub-workflow '{step_name}' failed: {message}"},
    }};

// Has neither debug_text() nor source(), so AnyError falls back to the quoted message and a null
// cause: for the text disk full, message() gives `disk full` and debug_text() gives `"disk full"`.
struct PlainError {
  std::string text;
  std::string message() const { return text; }
};

// ["a", "b"]: each key quoted and escaped, as both the sentence and the debug text write them.
std::string key_list(const std::vector<std::string>& keys) {
  // An empty list gives `[]`. Since each key is quoted, a comma inside a key cannot be taken for a
  // separator.
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    out += quote_text(keys[i]);
  }
  out += ']';
  return out;
}

// The pattern comes from the table at run time, so fmt cannot check it while compiling: a
// placeholder whose name matches no argument throws fmt::format_error when the message is built.
// Rename a field in the sentence and in its fmt::arg together. Values go in as arguments and are
// not parsed again, so braces in a step name stay plain text.
template <class... Args>
std::string render(std::string_view sentence, const Args&... args) {
  return fmt::format(fmt::runtime(sentence), args...);
}

}  // namespace

// Lets the AnyError template in the header quote a message without the header including the
// quoting helper.
std::string quote_text(std::string_view text) {
  return common::debug_quote(text);
}

AnyError AnyError::from_message(std::string message) {
  // PlainError is local to this source file, so code elsewhere cannot name it in downcast(); it
  // can only read the text.
  return AnyError(PlainError{std::move(message)});
}

WorkflowError WorkflowError::event_downcast_failed(std::string expected, std::string got) {
  return WorkflowError(EventDowncastFailed{std::move(expected), std::move(got)});
}
WorkflowError WorkflowError::no_handler(std::string event_type) {
  return WorkflowError(NoHandler{std::move(event_type)});
}
WorkflowError WorkflowError::timeout(common::Duration elapsed) {
  return WorkflowError(Timeout{elapsed});
}
WorkflowError WorkflowError::step_failed(std::string step_name, AnyError source) {
  return WorkflowError(StepFailed{std::move(step_name), std::move(source)});
}
WorkflowError WorkflowError::channel_closed() {
  return WorkflowError(ChannelClosed{});
}
WorkflowError WorkflowError::validation_failed(std::string text) {
  return WorkflowError(ValidationFailed{std::move(text)});
}
WorkflowError WorkflowError::context(std::string text) {
  return WorkflowError(Context{std::move(text)});
}
WorkflowError WorkflowError::serialization(AnyError error) {
  return WorkflowError(Serialization{std::move(error)});
}
WorkflowError WorkflowError::binary_serialization(std::string text) {
  return WorkflowError(BinarySerialization{std::move(text)});
}
WorkflowError WorkflowError::snapshot_version_mismatch(std::uint32_t snapshot,
                                                       std::uint32_t supported) {
  return WorkflowError(SnapshotVersionMismatch{snapshot, supported});
}
WorkflowError WorkflowError::paused() {
  return WorkflowError(Paused{});
}
WorkflowError WorkflowError::input_required(std::string request_id, std::string prompt,
                                            nlohmann::json metadata) {
  // The JSON value is moved into a shared const box, so copies of the error share it. debug_text()
  // dereferences the pointer unchecked, which is why a box is made even when the JSON value itself
  // is null.
  return WorkflowError(InputRequired{std::move(request_id), std::move(prompt),
                                     std::make_shared<const nlohmann::json>(std::move(metadata))});
}
WorkflowError WorkflowError::session_refs_not_serializable(std::vector<std::string> keys) {
  return WorkflowError(SessionRefsNotSerializable{std::move(keys)});
}
WorkflowError WorkflowError::unknown_step(std::string step_id) {
  return WorkflowError(UnknownStep{std::move(step_id)});
}
WorkflowError WorkflowError::other(AnyError error) {
  return WorkflowError(Other{std::move(error)});
}
WorkflowError WorkflowError::step_timeout(std::string step_name, std::uint64_t elapsed_ms) {
  return WorkflowError(StepTimeout{std::move(step_name), elapsed_ms});
}
WorkflowError WorkflowError::sub_workflow_failed(std::string step_name, std::string message) {
  return WorkflowError(SubWorkflowFailed{std::move(step_name), std::move(message)});
}

// The enum value is used directly as the row number, without a range check, so `kind` must be one
// of the declared values: StepFailed is 3 and reads the fourth row.
std::string_view workflow_error_kind_name(WorkflowError::Kind kind) noexcept {
  return kWorkflowErrorTexts[static_cast<std::size_t>(kind)].name;
}

// Variants without fields return their sentence as it stands; the others fill in their
// placeholders. StepFailed with step `parse` and a source saying `bad input` gives `step 'parse'
// failed: bad input`, and a boxed WorkflowError as source nests its whole sentence there.
// InputRequired shows only the request id; its prompt and metadata appear in debug_text(). There
// is no catch-all case, so a variant added without a lambda does not compile.
std::string WorkflowError::message() const {
  const std::string_view s = kWorkflowErrorTexts[data_.index()].sentence;
  return std::visit(
      common::Overloaded{
          [&](const EventDowncastFailed& v) {
            return render(s, fmt::arg("expected", v.expected), fmt::arg("got", v.got));
          },
          [&](const NoHandler& v) { return render(s, fmt::arg("event_type", v.event_type)); },
          [&](const Timeout& v) {
            // fmt::arg only refers to its value. The temporary string lives until the end of this
            // full expression, so it must be created inside the render call and not kept as a
            // stored argument.
            return render(s, fmt::arg("elapsed", common::format_duration(v.elapsed)));
          },
          [&](const StepFailed& v) {
            return render(s, fmt::arg("step_name", v.step_name),
                          fmt::arg("source", v.source.message()));
          },
          [&](const ChannelClosed&) { return std::string(s); },
          [&](const ValidationFailed& v) { return render(s, v.text); },
          [&](const Context& v) { return render(s, v.text); },
          [&](const Serialization& v) { return render(s, v.error.message()); },
          [&](const BinarySerialization& v) { return render(s, v.text); },
          [&](const SnapshotVersionMismatch& v) {
            return render(s, fmt::arg("snapshot", v.snapshot), fmt::arg("supported", v.supported));
          },
          [&](const Paused&) { return std::string(s); },
          [&](const InputRequired& v) { return render(s, fmt::arg("request_id", v.request_id)); },
          [&](const SessionRefsNotSerializable& v) {
            return render(s, fmt::arg("keys", key_list(v.keys)));
          },
          [&](const UnknownStep& v) { return render(s, fmt::arg("step_id", v.step_id)); },
          [&](const Other& v) { return render(s, v.error.message()); },
          [&](const StepTimeout& v) {
            return render(s, fmt::arg("step_name", v.step_name),
                          fmt::arg("elapsed_ms", v.elapsed_ms));
          },
          [&](const SubWorkflowFailed& v) {
            return render(s, fmt::arg("step_name", v.step_name), fmt::arg("message", v.message));
          },
      },
      data_);
}

// Callers of the two helpers below pass values already in their final form: texts quoted, numbers
// and durations bare, and inner errors as their own debug text, which must not be quoted a second
// time.
std::string WorkflowError::debug_text() const {
  const std::string_view name = kWorkflowErrorTexts[data_.index()].name;
  // Writes the fields in the order given, so a step time-out of 1500 ms in `parse` becomes
  // `StepTimeout { step_name: "parse", elapsed_ms: 1500 }`.
  const auto fields = [&](std::initializer_list<std::pair<std::string_view, std::string>> list) {
    std::string out = fmt::format("{} {{ ", name);
    bool first = true;
    for (const auto& [field, value] : list) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", field, value);
    }
    return out + " }";
  };
  // For variants with a single unnamed value: a Context error with the text no key becomes
  // `Context("no key")`.
  const auto unnamed = [&](const std::string& value) { return fmt::format("{}({})", name, value); };
  return std::visit(
      common::Overloaded{
          [&](const EventDowncastFailed& v) {
            return fields({{"expected", quote_text(v.expected)}, {"got", quote_text(v.got)}});
          },
          [&](const NoHandler& v) {
            return fields({{"event_type", quote_text(v.event_type)}});
          },
          [&](const Timeout& v) {
            return fields({{"elapsed", common::format_duration(v.elapsed)}});
          },
          [&](const StepFailed& v) {
            // A source made from a plain message shows up as a quoted text here, while a boxed
            // WorkflowError shows up as a nested `Name { ... }`.
            return fields(
                {{"step_name", quote_text(v.step_name)}, {"source", v.source.debug_text()}});
          },
          [&](const ChannelClosed&) { return std::string(name); },
          [&](const ValidationFailed& v) { return unnamed(quote_text(v.text)); },
          [&](const Context& v) { return unnamed(quote_text(v.text)); },
          [&](const Serialization& v) { return unnamed(v.error.debug_text()); },
          [&](const BinarySerialization& v) { return unnamed(quote_text(v.text)); },
          [&](const SnapshotVersionMismatch& v) {
            return fields({{"snapshot", std::to_string(v.snapshot)},
                           {"supported", std::to_string(v.supported)}});
          },
          [&](const Paused&) { return std::string(name); },
          [&](const InputRequired& v) {
            return fields({{"request_id", quote_text(v.request_id)},
                           {"prompt", quote_text(v.prompt)},
                           {"metadata", v.metadata->dump()}});
          },
          [&](const SessionRefsNotSerializable& v) {
            return fields({{"keys", key_list(v.keys)}});
          },
          [&](const UnknownStep& v) {
            return fields({{"step_id", quote_text(v.step_id)}});
          },
          [&](const Other& v) { return unnamed(v.error.debug_text()); },
          [&](const StepTimeout& v) {
            return fields({{"step_name", quote_text(v.step_name)},
                           {"elapsed_ms", std::to_string(v.elapsed_ms)}});
          },
          [&](const SubWorkflowFailed& v) {
            return fields(
                {{"step_name", quote_text(v.step_name)}, {"message", quote_text(v.message)}});
          },
      },
      data_);
}

// The pointer leads into this object's own data, so it is valid only while this error lives and is
// not assigned to. For Other, the returned error has the same message as this one, so printing the
// whole chain repeats that text. SubWorkflowFailed keeps its cause only as text and therefore
// gives null.
const AnyError* WorkflowError::source() const noexcept {
  if (const auto* v = get<StepFailed>()) return &v->source;
  if (const auto* v = get<Serialization>()) return &v->error;
  if (const auto* v = get<Other>()) return &v->error;
  return nullptr;
}

}  // namespace vornek::core
