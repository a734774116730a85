#pragma once
// The rows of the JSONL datasets: each kind's line record, and the reading of a file's text
// into the rows kept, line by line. Apart from the datasets so that the reader of these outside
// bytes builds without the tokenizer, the template engine or the tensors.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "train/train_error.hpp"

namespace vornek::train {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

//! A supervised line as read; `messages`, when present, wins over the other two.
struct JsonlRow {
  std::optional<std::vector<ChatMessage>> messages;
  std::optional<std::string> prompt;
  std::optional<std::string> completion;
};

//! A rated line (KTO): a prompt or a conversation, one completion and whether it is desirable.
struct RatedJsonlRow {
  std::optional<std::string> prompt;
  std::optional<std::vector<ChatMessage>> messages;
  std::string completion;
  bool label = false;
  bool operator==(const RatedJsonlRow&) const = default;
};

//! A preference line: a prompt or a conversation with a chosen and a rejected completion.
struct PreferenceJsonlRow {
  std::optional<std::string> prompt;
  std::optional<std::vector<ChatMessage>> messages;
  std::string chosen;
  std::string rejected;
  bool operator==(const PreferenceJsonlRow&) const = default;
};

struct PromptCompletion {
  std::string prompt;
  std::string completion;
  bool operator==(const PromptCompletion&) const = default;
};

//! An accepted supervised row: a conversation (never empty) or a prompt/completion pair.
struct SftExample : std::variant<std::vector<ChatMessage>, PromptCompletion> {
  using variant::variant;
};

//! The rows of a file's whole `text`, in file order: UTF-8 checked first, then every line
//! (LF or CRLF ended, counted from 1 even when blank) trimmed of Unicode white space, the blank
//! ones skipped and the others read as the kind's record and checked. Every failure is a
//! Dataset error naming `path` (unchanged) and, for a line, its number; a text without rows is
//! "{kind}jsonl file at {path} contains zero examples".
std::expected<std::vector<SftExample>, TrainError> read_sft_rows(std::string_view text,
                                                                 const std::string& path);
std::expected<std::vector<RatedJsonlRow>, TrainError> read_rated_rows(std::string_view text,
                                                                      const std::string& path);
std::expected<std::vector<PreferenceJsonlRow>, TrainError> read_preference_rows(
    std::string_view text, const std::string& path);

}  // namespace vornek::train
