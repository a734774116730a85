#pragma once
// The training datasets: JSONL files of supervised, rated (KTO) and preference (DPO, ORPO,
// SimPO) rows, read whole and checked line by line at load, and turned into batches of
// tensors one step at a time. Nothing is tokenized or rendered at load; a batch is built anew
// on every call, from the step number alone (no iterator, no epoch, no shuffling).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/device.hpp"
#include "train/batch.hpp"
#include "train/dataset_rows.hpp"
#include "train/train_error.hpp"

namespace vornek::tokenizer {
class Tokenizer;
}  // namespace vornek::tokenizer

namespace vornek::jinja {
class Environment;
}  // namespace vornek::jinja

namespace vornek::train {

//! One prompt/completion pair tokenized: labels are the ids where trained, -100 elsewhere.
struct TokenizedExample {
  std::vector<std::uint32_t> input_ids;
  std::vector<std::int64_t> labels;
  bool operator==(const TokenizedExample&) const = default;
};

//! What every dataset gives the training functions. `batch` does its whole work on the calling
//! thread and only reads the dataset, so several threads may ask at once; the training task
//! calls it where it would await it.
template <class Batch>
class TrainingDataset {
 public:
  virtual ~TrainingDataset() = default;
  virtual std::size_t len() const noexcept = 0;
  bool is_empty() const noexcept { return len() == 0; }
  //! The rows (step · batch_size + i) mod len for i < batch_size, tokenized, masked, padded.
  //! Fails with "batch_size must be > 0", a row's Dataset error or a Tensor error.
  virtual std::expected<Batch, TrainError> batch(std::uint64_t batch_size,
                                                 std::uint64_t step) const = 0;
};

//! The settings every dataset keeps beside its rows.
struct DatasetSettings {
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer;
  //! The chat template compiled under "chat"; none when no template was given.
  std::shared_ptr<const jinja::Environment> templates;
  std::uint64_t max_seq_len = 0;
  std::int64_t ignore_index = k_ignore_index;
  std::uint32_t pad_token_id = 0;
  tensor::Device device;
};

class JsonlDataset final : public TrainingDataset<SftBatch> {
 public:
  //! Reads and checks the file at `path` (quoted unchanged in messages) and compiles
  //! `chat_template` when given. Every failure is a Dataset error.
  static std::expected<JsonlDataset, TrainError> from_path(
      const std::string& path, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
      const std::optional<std::string>& chat_template, std::uint64_t max_seq_len,
      tensor::Device device, std::uint32_t pad_token_id);

  std::size_t len() const noexcept override { return rows_.size(); }
  std::expected<SftBatch, TrainError> batch(std::uint64_t batch_size,
                                            std::uint64_t step) const override;
  const std::vector<SftExample>& rows() const noexcept { return rows_; }
  const DatasetSettings& settings() const noexcept { return settings_; }

  JsonlDataset(std::vector<SftExample> rows, DatasetSettings settings)
      : rows_(std::move(rows)), settings_(std::move(settings)) {}

 private:
  std::vector<SftExample> rows_;
  DatasetSettings settings_;
};

class RatedJsonlDataset final : public TrainingDataset<RatedBatch> {
 public:
  static std::expected<RatedJsonlDataset, TrainError> from_path(
      const std::string& path, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
      const std::optional<std::string>& chat_template, std::uint64_t max_seq_len,
      tensor::Device device, std::uint32_t pad_token_id);

  std::size_t len() const noexcept override { return rows_.size(); }
  std::expected<RatedBatch, TrainError> batch(std::uint64_t batch_size,
                                              std::uint64_t step) const override;
  const std::vector<RatedJsonlRow>& rows() const noexcept { return rows_; }
  const DatasetSettings& settings() const noexcept { return settings_; }

  RatedJsonlDataset(std::vector<RatedJsonlRow> rows, DatasetSettings settings)
      : rows_(std::move(rows)), settings_(std::move(settings)) {}

 private:
  std::vector<RatedJsonlRow> rows_;
  DatasetSettings settings_;
};

class PreferenceJsonlDataset final : public TrainingDataset<PreferenceBatch> {
 public:
  static std::expected<PreferenceJsonlDataset, TrainError> from_path(
      const std::string& path, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
      const std::optional<std::string>& chat_template, std::uint64_t max_seq_len,
      tensor::Device device, std::uint32_t pad_token_id);

  std::size_t len() const noexcept override { return rows_.size(); }
  std::expected<PreferenceBatch, TrainError> batch(std::uint64_t batch_size,
                                                   std::uint64_t step) const override;
  const std::vector<PreferenceJsonlRow>& rows() const noexcept { return rows_; }
  const DatasetSettings& settings() const noexcept { return settings_; }

  PreferenceJsonlDataset(std::vector<PreferenceJsonlRow> rows, DatasetSettings settings)
      : rows_(std::move(rows)), settings_(std::move(settings)) {}

 private:
  std::vector<PreferenceJsonlRow> rows_;
  DatasetSettings settings_;
};

//! The row indices of a batch: (start + i) mod n for i < batch_size, start = step · batch_size
//! saturating at 2^64 − 1 and the sum wrapping modulo 2^64. `n` > 0.
std::vector<std::size_t> select_rows(std::uint64_t batch_size, std::uint64_t step, std::size_t n);

//! Encodes the prompt, then the prompt directly followed by the completion (no special tokens,
//! the tokenizer's own truncation and padding), keeps the first min(full, max_seq_len) ids and
//! labels the first min(prompt, that) of them `ignore_index`.
std::expected<TokenizedExample, TrainError> tokenize_pair(const std::string& prompt,
                                                          const std::string& completion,
                                                          const tokenizer::Tokenizer& tokenizer,
                                                          std::uint64_t max_seq_len,
                                                          std::int64_t ignore_index);

//! Right-pads the examples to the longest (at least 1) into [B, T] tensors on `device`: a Tensor
//! error for a device this build cannot make tensors on.
std::expected<CollatedTensors, TrainError> collate(const std::vector<TokenizedExample>& examples,
                                                   std::uint32_t pad_token_id,
                                                   std::int64_t ignore_index,
                                                   tensor::Device device);

//! The template "chat" of `templates` rendered with `messages` and `add_generation_prompt`.
//! Failures: "chat_template lookup failed: …" and, with `part` "prompt" or "full",
//! "chat_template render ({part}) failed: …".
std::expected<std::string, TrainError> render_chat_prompt(const jinja::Environment& templates,
                                                          const std::vector<ChatMessage>& messages,
                                                          bool add_generation_prompt,
                                                          std::string_view part);

}  // namespace vornek::train
