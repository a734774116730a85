// The JSONL rows by codec tables: each line checked as its kind's row record, the rows kept in
// file order.

#include "train/dataset_rows.hpp"

#include <nlohmann/json.hpp>

#include "codec/record.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace vornek::train {

// Optional fields are `defaulted`: absent, null and an array that ends before them all leave
// them without a value.
constexpr auto codec_record(std::type_identity<ChatMessage>) {
  using namespace codec::fields;
  // Neither field is `defaulted`, so a message has to carry both its role and its content.
  return record("ChatMessage", field("role", &ChatMessage::role),
                field("content", &ChatMessage::content));
}

constexpr auto codec_record(std::type_identity<JsonlRow>) {
  using namespace codec::fields;
  using R = JsonlRow;
  // With all three fields optional, a row such as {} still parses; check_row then refuses it with
  // a message that names the missing fields. The order matters for a row written as an array: here
  // messages come first, while the other two kinds start with the prompt.
  return record("JsonlRow", defaulted("messages", &R::messages), defaulted("prompt", &R::prompt),
                defaulted("completion", &R::completion));
}

constexpr auto codec_record(std::type_identity<RatedJsonlRow>) {
  using namespace codec::fields;
  using R = RatedJsonlRow;
  // Completion and label are required by the table itself. Prompt and messages are each optional
  // here because either one will do, a rule that check_prompted_row applies after the parse.
  return record("RatedJsonlRow", defaulted("prompt", &R::prompt),
                defaulted("messages", &R::messages), field("completion", &R::completion),
                field("label", &R::label));
}

constexpr auto codec_record(std::type_identity<PreferenceJsonlRow>) {
  using namespace codec::fields;
  using R = PreferenceJsonlRow;
  return record("PreferenceJsonlRow", defaulted("prompt", &R::prompt),
                defaulted("messages", &R::messages), field("chosen", &R::chosen),
                field("rejected", &R::rejected));
}

namespace {

// Joins the path and the line number, so "data.jsonl" and 3 give "data.jsonl:3".
std::string at(const std::string& path, std::size_t line) {
  return path + ":" + std::to_string(line);
}

// The row checks of each kind; none when the row is accepted.
std::optional<std::string> check_row(const JsonlRow& row, const std::string& where) {
  // Messages decide the row alone: a prompt or completion beside them is not looked at, and an
  // empty array is refused even when both of those are present.
  if (row.messages) {
    if (row.messages->empty()) return "empty messages array at " + where;
    return std::nullopt;
  }
  // Only presence is tested, so an empty string counts as given, while a prompt without a
  // completion is refused.
  if (!row.prompt || !row.completion) {
    return "row at " + where + " must have either `messages` or both `prompt` and `completion`";
  }
  return std::nullopt;
}

// Shared by the rated and preference rows, whose prompt and messages members have the same names.
// Unlike check_row, it lets both be present and both are kept, but an empty messages array is
// refused even beside a prompt.
template <class Row>
std::optional<std::string> check_prompted_row(const Row& row, std::string_view kind,
                                              const std::string& where) {
  if (!row.prompt && !row.messages) {
    return std::string(kind) + " row at " + where + " must have either `prompt` or `messages`";
  }
  if (row.messages && row.messages->empty()) return "empty messages array at " + where;
  return std::nullopt;
}

// Relies on check_row having passed: without messages, prompt and completion are both known to
// hold a value, so they are dereferenced without a test.
SftExample accepted(JsonlRow row) {
  if (row.messages) return SftExample(std::move(*row.messages));
  return SftExample(PromptCompletion{std::move(*row.prompt), std::move(*row.completion)});
}

// The reading every kind shares; `Row` is the line's record, `Kept` what the dataset keeps,
// `kind` the prefix of the messages ("", "rated ", "preference "), and `check` answers a row's
// refusal or none.
template <class Row, class Kept, class Check, class Keep>
std::expected<std::vector<Kept>, TrainError> read_rows(std::string_view text,
                                                       const std::string& path,
                                                       std::string_view kind, Check check,
                                                       Keep keep) {
  // The whole text is checked before it is split, so one bad byte in the last line refuses the
  // file, and the error names the path without a line number.
  if (!common::utf8_valid(text)) {
    return std::unexpected(TrainError::dataset("failed to read " + std::string(kind) + "jsonl at " +
                                               path + ": stream did not contain valid UTF-8"));
  }
  std::vector<Kept> rows;
  std::size_t number = 0;
  // For "a\n\nb" the lines are "a", "" and "b", numbered 1, 2 and 3. A final line feed moves
  // `begin` to the end of the text, so no extra empty line follows it.
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t lf = text.find('\n', begin);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(begin, end - begin);
    begin = lf == std::string_view::npos ? text.size() : lf + 1;
    // Counted before blank lines are skipped, so that the number in an error is the line's place
    // in the file.
    ++number;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_unicode_white_space(line);
    if (line.empty()) continue;
    auto row = codec::from_text<Row>(line);
    if (!row) {
      return std::unexpected(TrainError::dataset(std::string(kind) + "jsonl parse error at " +
                                                 at(path, number) + ": " + row.error().message()));
    }
    // The check has to run before `keep`, which may depend on what it established. The first
    // refused row ends the reading, and the rows gathered so far are dropped.
    if (auto refused = check(*row, at(path, number))) {
      return std::unexpected(TrainError::dataset(std::move(*refused)));
    }
    rows.push_back(keep(std::move(*row)));
  }
  // Reached by an empty text as well as by one made of blank lines only.
  if (rows.empty()) {
    return std::unexpected(TrainError::dataset(std::string(kind) + "jsonl file at " + path +
                                               " contains zero examples"));
  }
  return rows;
}

}  // namespace

std::expected<std::vector<SftExample>, TrainError> read_sft_rows(std::string_view text,
                                                                 const std::string& path) {
  // The supervised kind is the one whose record is converted, by `accepted`, into another type;
  // its empty prefix makes the messages start with "jsonl".
  return read_rows<JsonlRow, SftExample>(
      text, path, "",
      [](const JsonlRow& row, const std::string& where) { return check_row(row, where); },
      accepted);
}

std::expected<std::vector<RatedJsonlRow>, TrainError> read_rated_rows(std::string_view text,
                                                                      const std::string& path) {
  // The prefix ends in a space because read_rows joins it directly to "jsonl", while
  // check_prompted_row adds its own space and so gets "rated" without one.
  return read_rows<RatedJsonlRow, RatedJsonlRow>(
      text, path, "rated ",
      [](const RatedJsonlRow& row, const std::string& where) {
        return check_prompted_row(row, "rated", where);
      },
      [](RatedJsonlRow row) { return row; });
}

std::expected<std::vector<PreferenceJsonlRow>, TrainError> read_preference_rows(
    std::string_view text, const std::string& path) {
  return read_rows<PreferenceJsonlRow, PreferenceJsonlRow>(
      text, path, "preference ",
      [](const PreferenceJsonlRow& row, const std::string& where) {
        return check_prompted_row(row, "preference", where);
      },
      [](PreferenceJsonlRow row) { return row; });
}

}  // namespace vornek::train
