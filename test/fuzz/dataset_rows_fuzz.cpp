// Reads arbitrary bytes as the text of a supervised, a rated and a preference JSONL file. None
// may crash, and:
// - no reading keeps more rows than the text has lines;
// - a supervised row kept is a conversation of at least one message or a prompt/completion
//   pair; a rated or preference row kept has a prompt or a conversation, never an empty one;
// - every failure is a Dataset error in one of the reader's forms, naming the path as given
//   and, for a line, a number among the text's lines; a line's record failure ends with its
//   place on that one line ("at line 1 column C");
// - all three kinds see the same lines: a text that is not UTF-8 fails in each, and a text
//   without rows for one kind has none for the others.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "train/dataset_rows.hpp"

namespace fuzz_dataset_rows {

namespace t = vornek::train;

[[noreturn]] void broken() {
  __builtin_trap();
}

// Spaces, a colon and digits, so that a text cutting the path at the wrong place shows.
const std::string k_path = "data/rows 2:7.jsonl";

std::size_t line_count(std::string_view text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

// What `text` holds after `prefix` + path + ":" + a line number in 1..lines, or none when it
// does not start so.
std::optional<std::string_view> after_line(std::string_view text, std::string_view prefix,
                                           std::size_t lines) {
  const std::string head = std::string(prefix) + k_path + ":";
  if (!text.starts_with(head)) return std::nullopt;
  text.remove_prefix(head.size());
  std::size_t digits = 0;
  std::size_t number = 0;
  while (digits < text.size() && digits < 20 && text[digits] >= '0' && text[digits] <= '9') {
    number = number * 10 + static_cast<std::size_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || text[0] == '0' || number > lines) broken();
  return text.substr(digits);
}

// A record failure's text: something, then its place on the line alone.
bool is_line_failure(std::string_view rest) {
  if (!rest.starts_with(": ")) return false;
  const std::size_t at = rest.rfind(" at line 1 column ");
  if (at == std::string_view::npos || at <= 2) return false;
  const std::string_view column = rest.substr(at + 18);
  if (column.empty()) return false;
  for (const char c : column) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class Failure : std::uint8_t { NotUtf8, ZeroExamples, Line };

// The form of a failure of the kind whose messages start with `kind` ("", "rated ",
// "preference ") and whose rows need a prompt or messages when `prompted`.
Failure check_failure(const t::TrainError& error, std::string_view kind, bool prompted,
                      std::size_t lines) {
  if (error.kind() != t::TrainError::Kind::Dataset) broken();
  const std::string message = error.message();
  constexpr std::string_view k_prefix = "dataset error: ";
  if (!message.starts_with(k_prefix)) broken();
  const std::string_view text = std::string_view(message).substr(k_prefix.size());
  const std::string k = std::string(kind);
  if (text ==
      "failed to read " + k + "jsonl at " + k_path + ": stream did not contain valid UTF-8") {
    return Failure::NotUtf8;
  }
  if (text == k + "jsonl file at " + k_path + " contains zero examples") {
    return Failure::ZeroExamples;
  }
  if (const auto rest = after_line(text, k + "jsonl parse error at ", lines)) {
    if (!is_line_failure(*rest)) broken();
    return Failure::Line;
  }
  if (const auto rest = after_line(text, "empty messages array at ", lines)) {
    if (!rest->empty()) broken();
    return Failure::Line;
  }
  const std::string refusal =
      prompted ? std::string(kind.substr(0, kind.size() - 1)) + " row at " : "row at ";
  const std::string_view must = prompted ? " must have either `prompt` or `messages`"
                                         : " must have either `messages` or both `prompt` and "
                                           "`completion`";
  if (const auto rest = after_line(text, refusal, lines)) {
    if (*rest != must) broken();
    return Failure::Line;
  }
  broken();
}

template <class Row>
void check_prompted(const Row& row) {
  if (!row.prompt && !row.messages) broken();
  if (row.messages && row.messages->empty()) broken();
}

void run(std::string_view text) {
  const std::size_t lines = line_count(text);
  std::optional<Failure> sft_failure;
  std::optional<Failure> rated_failure;
  std::optional<Failure> preference_failure;

  if (const auto rows = t::read_sft_rows(text, k_path)) {
    if (rows->empty() || rows->size() > lines) broken();
    for (const t::SftExample& row : *rows) {
      const auto* messages = std::get_if<std::vector<t::ChatMessage>>(&row);
      if (messages && messages->empty()) broken();
    }
  } else {
    sft_failure = check_failure(rows.error(), "", false, lines);
  }
  if (const auto rows = t::read_rated_rows(text, k_path)) {
    if (rows->empty() || rows->size() > lines) broken();
    for (const t::RatedJsonlRow& row : *rows) check_prompted(row);
  } else {
    rated_failure = check_failure(rows.error(), "rated ", true, lines);
  }
  if (const auto rows = t::read_preference_rows(text, k_path)) {
    if (rows->empty() || rows->size() > lines) broken();
    for (const t::PreferenceJsonlRow& row : *rows) check_prompted(row);
  } else {
    preference_failure = check_failure(rows.error(), "preference ", true, lines);
  }

  for (const Failure shared : {Failure::NotUtf8, Failure::ZeroExamples}) {
    const bool sft = sft_failure == shared;
    if (sft != (rated_failure == shared) || sft != (preference_failure == shared)) broken();
  }
}

}  // namespace fuzz_dataset_rows

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_dataset_rows::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
