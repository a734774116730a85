// Loading the JSONL datasets: the file read whole, its rows read by the kind's reader
// (dataset_rows), the chat template compiled once.

#include "train/dataset.hpp"

#include <string_view>

#include "common/blocking_file.hpp"
#include "jinja/jinja_env.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::train {

namespace {

// The load every kind shares: `read` turns the file's text into the kind's rows (`Kept`).
template <class Kept, class Read>
std::expected<std::pair<std::vector<Kept>, DatasetSettings>, TrainError> load(
    const std::string& path, std::string_view kind,
    std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
    const std::optional<std::string>& chat_template, std::uint64_t max_seq_len,
    tensor::Device device, std::uint32_t pad_token_id, Read read) {
  // With a limit of 0 tokenize_pair would keep no ids of any row. The check comes first, so a bad
  // setting is reported without reading the file.
  if (max_seq_len == 0) return std::unexpected(TrainError::dataset("max_seq_len must be > 0"));
  auto bytes = common::read_whole_file(path);
  if (!bytes) {
    // `kind` brings its own trailing space: "rated " gives "failed to read rated jsonl at …", and
    // an empty kind gives "failed to read jsonl at …".
    return std::unexpected(TrainError::dataset("failed to read " + std::string(kind) + "jsonl at " +
                                               path + ": " + bytes.error().numbered()));
  }
  // The text is a view into `bytes`, which ends with this function, so the rows a reader returns
  // must not keep views into it.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::expected<std::vector<Kept>, TrainError> rows = read(text, path);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Initialized by position, so the values must follow the member order of DatasetSettings. The
  // second one, the templates, stays null unless a template is compiled below.
  DatasetSettings settings{std::move(tokenizer), nullptr,      max_seq_len,
                           k_ignore_index,       pad_token_id, device};
  // Without a template the load still succeeds, even if the file holds conversations. Such a row
  // fails later, when a batch selects it and finds `templates` null.
  if (chat_template) {
    auto templates = std::make_shared<jinja::Environment>();
    // Compiling here makes a template's syntax error fail the load and not the first batch. The
    // name "chat" must stay the one render_messages looks up.
    if (auto compiled = templates->add_template("chat", *chat_template); !compiled) {
      return std::unexpected(
          TrainError::dataset("chat_template compile failed: " + compiled.error().message));
    }
    // The pointer becomes one to const here: the template is added before the dataset exists, and
    // batches only read the environment.
    settings.templates = std::move(templates);
  }
  return std::pair{std::move(*rows), std::move(settings)};
}

}  // namespace

std::expected<JsonlDataset, TrainError> JsonlDataset::from_path(
    const std::string& path, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
    const std::optional<std::string>& chat_template, std::uint64_t max_seq_len,
    tensor::Device device, std::uint32_t pad_token_id) {
  // The three from_path functions differ only in row type, the word for messages and the row
  // reader; checks and settings come from `load`. The pair it returns is split into the
  // constructor's two arguments.
  auto loaded = load<SftExample>(path, "", std::move(tokenizer), chat_template, max_seq_len, device,
                                 pad_token_id, read_sft_rows);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return JsonlDataset(std::move(loaded->first), std::move(loaded->second));
}

std::expected<RatedJsonlDataset, TrainError> RatedJsonlDataset::from_path(
    const std::string& path, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
    const std::optional<std::string>& chat_template, std::uint64_t max_seq_len,
    tensor::Device device, std::uint32_t pad_token_id) {
  // The space after "rated" is part of the argument, since `load` joins it directly to "jsonl".
  auto loaded = load<RatedJsonlRow>(path, "rated ", std::move(tokenizer), chat_template,
                                    max_seq_len, device, pad_token_id, read_rated_rows);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return RatedJsonlDataset(std::move(loaded->first), std::move(loaded->second));
}

std::expected<PreferenceJsonlDataset, TrainError> PreferenceJsonlDataset::from_path(
    const std::string& path, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
    const std::optional<std::string>& chat_template, std::uint64_t max_seq_len,
    tensor::Device device, std::uint32_t pad_token_id) {
  auto loaded = load<PreferenceJsonlRow>(path, "preference ", std::move(tokenizer), chat_template,
                                         max_seq_len, device, pad_token_id, read_preference_rows);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return PreferenceJsonlDataset(std::move(loaded->first), std::move(loaded->second));
}

}  // namespace vornek::train
