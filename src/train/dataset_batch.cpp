// Batches of the JSONL datasets: the rows of a step, their prompt and completion texts (chat
// conversations rendered with the template), tokenized, masked, truncated and right-padded.

#include <algorithm>
#include <limits>
#include <span>

#include "jinja/jinja_env.hpp"
#include "tokenizer/tokenizer.hpp"
#include "train/dataset.hpp"

namespace vornek::train {

// With batch_size 4, step 2 and 10 rows the start is 8 and the rows are 8, 9, 0, 1. A batch larger
// than the dataset repeats rows: 5 of 3 rows at step 0 gives 0, 1, 2, 0, 1. `n` must not be 0, as
// it is the divisor; the batch methods make sure of that through check_request.
std::vector<std::size_t> select_rows(std::uint64_t batch_size, std::uint64_t step, std::size_t n) {
  std::uint64_t start = 0;
  // For step 2^63 and batch_size 2 the product does not fit, so the start becomes 2^64 − 1. The
  // first row is then (2^64 − 1) mod n, and the second sum wraps to 0 and selects row 0.
  if (__builtin_mul_overflow(step, batch_size, &start)) {
    start = std::numeric_limits<std::uint64_t>::max();
  }
  std::vector<std::size_t> rows;
  rows.reserve(batch_size);
  for (std::uint64_t i = 0; i < batch_size; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, as the selection asks.
    rows.push_back(static_cast<std::size_t>((start + i) % n));
  }
  return rows;
}

// Suppose the prompt encodes to 5 ids, prompt and completion together to 9, and max_seq_len is 7.
// The first 7 ids of the joined encoding are kept, labels 0 to 4 are `ignore_index`, and labels 5
// and 6 repeat their ids. Truncation cuts from the end, so a long prompt costs completion tokens
// first.
std::expected<TokenizedExample, TrainError> tokenize_pair(const std::string& prompt,
                                                          const std::string& completion,
                                                          const tokenizer::Tokenizer& tokenizer,
                                                          std::uint64_t max_seq_len,
                                                          std::int64_t ignore_index) {
  auto prompt_ids = tokenizer.encode(prompt, false);
  if (!prompt_ids) {
    return std::unexpected(
        TrainError::dataset("prompt tokenize failed: " + prompt_ids.error().message()));
  }
  // The joined text is encoded as a whole, because gluing two separately encoded lists together
  // could give ids the tokenizer would not produce for that text.
  auto full_ids = tokenizer.encode(prompt + completion, false);
  if (!full_ids) {
    return std::unexpected(
        TrainError::dataset("full tokenize failed: " + full_ids.error().message()));
  }
  // The prompt's own encoding decides how many positions are not trained, also where the
  // tokenizer merged characters across the seam.
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(full_ids->ids.size(), max_seq_len));
  // Bounded by the kept length: a prompt of 8 ids with 6 kept gives 6, and the example then has no
  // trained position at all. That is not an error here.
  const std::size_t prompt_length = std::min(prompt_ids->ids.size(), length);
  TokenizedExample out;
  out.input_ids.assign(full_ids->ids.begin(), full_ids->ids.begin() + length);
  out.labels.reserve(length);
  for (std::size_t t = 0; t < length; ++t) {
    // Each label stands at the position of its own id. No shift by one for next-token prediction
    // is made here.
    out.labels.push_back(t < prompt_length ? ignore_index
                                           : static_cast<std::int64_t>(out.input_ids[t]));
  }
  return out;
}

std::expected<CollatedTensors, TrainError> collate(const std::vector<TokenizedExample>& examples,
                                                   std::uint32_t pad_token_id,
                                                   std::int64_t ignore_index,
                                                   tensor::Device device) {
  // This build's tensor library computes on the CPU alone: a batch for another device fails
  // where its first tensor would be made.
  if (device.kind != tensor::Device::Kind::Cpu) {
    return std::unexpected(TrainError::tensor(tensor::TensorError::unsupported(
        "device " + device.name() + " is not available: this build computes on the CPU only")));
  }
  // Starting at 1 keeps the tensors at least one column wide: if every example is empty, each row
  // is a single padding position.
  std::size_t longest = 1;
  for (const TokenizedExample& e : examples) longest = std::max(longest, e.input_ids.size());
  const auto rows = static_cast<std::int64_t>(examples.size());
  const auto columns = static_cast<std::int64_t>(longest);
  CollatedTensors out;
  out.input_ids = {{rows, columns}, {}, device};
  out.attention_mask = {{rows, columns}, {}, device};
  out.labels = {{rows, columns}, {}, device};
  out.input_ids.values.reserve(examples.size() * longest);
  out.attention_mask.values.reserve(examples.size() * longest);
  out.labels.values.reserve(examples.size() * longest);
  // Values are laid out row after row, so each example must add exactly `longest` entries to all
  // three tensors. For lengths 3 and 5 the first row gets 2 padding entries and the mask 1 1 1 0
  // 0.
  for (const TokenizedExample& e : examples) {
    const std::size_t pad = longest - e.input_ids.size();
    out.input_ids.values.insert(out.input_ids.values.end(), e.input_ids.begin(), e.input_ids.end());
    out.input_ids.values.insert(out.input_ids.values.end(), pad, pad_token_id);
    out.attention_mask.values.insert(out.attention_mask.values.end(), e.input_ids.size(), 1u);
    out.attention_mask.values.insert(out.attention_mask.values.end(), pad, 0u);
    // Relies on labels and input_ids having equal length, as tokenize_pair builds them, since
    // `pad` is computed from the ids alone. Padding gets `ignore_index` as its label, whatever the
    // pad token is.
    out.labels.values.insert(out.labels.values.end(), e.labels.begin(), e.labels.end());
    out.labels.values.insert(out.labels.values.end(), pad, ignore_index);
  }
  return out;
}

namespace {

// render_chat_prompt over any run of messages: a conversation's prompt is rendered from its
// leading messages in place, without copying them out.
std::expected<std::string, TrainError> render_messages(const jinja::Environment& templates,
                                                       std::span<const ChatMessage> messages,
                                                       bool add_generation_prompt,
                                                       std::string_view part) {
  // The name under which the dataset load compiled the template; an environment without it ends in
  // the lookup error.
  auto chat = templates.get_template("chat");
  if (!chat) {
    return std::unexpected(
        TrainError::dataset("chat_template lookup failed: " + chat.error().message));
  }
  std::vector<jinja::ChatTurn> turns;
  turns.reserve(messages.size());
  for (const ChatMessage& m : messages) turns.push_back({m.role, m.content});
  auto rendered = jinja::render_chat(**chat, turns, add_generation_prompt);
  if (!rendered) {
    // `part` only tells the two renderings of a conversation apart in the message; it has no
    // effect on the rendering.
    return std::unexpected(TrainError::dataset("chat_template render (" + std::string(part) +
                                               ") failed: " + rendered.error().message));
  }
  return std::move(*rendered);
}

}  // namespace

std::expected<std::string, TrainError> render_chat_prompt(const jinja::Environment& templates,
                                                          const std::vector<ChatMessage>& messages,
                                                          bool add_generation_prompt,
                                                          std::string_view part) {
  return render_messages(templates, messages, add_generation_prompt, part);
}

namespace {

// The prompt and completion texts of a conversation: the prompt is the messages before the
// first assistant turn, rendered for generation; the completion is what the whole conversation
// renders to after it.
std::expected<PromptCompletion, TrainError> chat_texts(const std::vector<ChatMessage>& messages,
                                                       const DatasetSettings& settings) {
  // This is where a conversation loaded without a template is noticed, so the error depends on
  // which rows a step selects.
  if (!settings.templates) {
    return std::unexpected(TrainError::dataset(
        "chat-template messages row encountered but no chat_template was provided"));
  }
  // The search stops at the first assistant turn, and everything after the prompt counts as
  // completion. In system, user, assistant, user, assistant the prompt is the first two messages,
  // and the text of the second user turn is trained on along with both replies.
  const auto first_assistant = std::find_if(
      messages.begin(), messages.end(), [](const ChatMessage& m) { return m.role == "assistant"; });
  if (first_assistant == messages.end()) {
    return std::unexpected(
        TrainError::dataset("messages row has no trailing assistant turn to train on"));
  }
  // Empty when the conversation opens with an assistant turn; the template is then rendered with
  // no messages.
  const std::span<const ChatMessage> prompt_messages(messages.begin(), first_assistant);
  // The generation flag lets the template end the prompt with the opening of an assistant turn.
  // Where it does, that opening is masked as prompt and the completion starts at the reply itself.
  auto prompt = render_messages(*settings.templates, prompt_messages, true, "prompt");
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  // Rendered without the generation flag, because the replies are already in the messages and a
  // newly opened turn at the end would become part of the completion.
  auto full = render_chat_prompt(*settings.templates, messages, false, "full");
  if (!full) return std::unexpected(std::move(full.error()));
  // A template that renders the prompt part otherwise than the start of the whole conversation
  // leaves no seam to cut at: the first assistant turn's own text is trained on then.
  if (full->starts_with(*prompt)) {
    // If the prompt renders to "U:Hi A:" and the whole to "U:Hi A:Yo END", the completion is "Yo
    // END", closing text of the template included. The cut is made before the prompt is moved out,
    // as it needs the prompt's size.
    std::string completion = full->substr(prompt->size());
    return PromptCompletion{std::move(*prompt), std::move(completion)};
  }
  // Here the completion is the bare content, without any text the template puts around or after a
  // turn, and later turns of the conversation are left out.
  return PromptCompletion{std::move(*prompt), first_assistant->content};
}

// The prompt text of a rated or preference row: its `prompt`, else its conversation rendered
// for generation.
template <class Row>
std::expected<std::string, TrainError> prompt_text(const Row& row, std::string_view kind,
                                                   const DatasetSettings& settings) {
  // An explicit prompt wins: when a row has both, its messages are ignored and no template is
  // needed.
  if (row.prompt) return *row.prompt;
  if (!row.messages) {
    return std::unexpected(
        TrainError::dataset(std::string(kind) + " example missing both `prompt` and `messages`"));
  }
  if (!settings.templates) {
    return std::unexpected(TrainError::dataset(
        std::string(kind) + " messages row encountered but no chat_template was provided"));
  }
  // Unlike chat_texts this does not cut at an assistant turn. All messages form the prompt,
  // earlier replies included, because the text to train on comes from the row's own completion,
  // chosen or rejected field.
  return render_chat_prompt(*settings.templates, *row.messages, true, "prompt");
}

std::expected<TokenizedExample, TrainError> tokenized(const std::string& prompt,
                                                      const std::string& completion,
                                                      const DatasetSettings& settings) {
  return tokenize_pair(prompt, completion, *settings.tokenizer, settings.max_seq_len,
                       settings.ignore_index);
}

// A supervised row tokenized; a prompt/completion pair is tokenized from the row itself.
std::expected<TokenizedExample, TrainError> tokenized_row(const SftExample& row,
                                                          const DatasetSettings& settings) {
  // Another alternative in SftExample would need its own branch here, since the std::get below
  // throws on anything but a message list.
  if (const auto* pair = std::get_if<PromptCompletion>(&row)) {
    return tokenized(pair->prompt, pair->completion, settings);
  }
  auto texts = chat_texts(std::get<std::vector<ChatMessage>>(row), settings);
  if (!texts) return std::unexpected(std::move(texts.error()));
  return tokenized(texts->prompt, texts->completion, settings);
}

// Must run before select_rows, which divides by the row count. `kind` ends in a space here ("rated
// "), or is empty, while prompt_text takes the bare word and adds the space itself.
std::expected<void, TrainError> check_request(std::uint64_t batch_size, std::size_t rows,
                                              std::string_view kind) {
  if (batch_size == 0) return std::unexpected(TrainError::dataset("batch_size must be > 0"));
  if (rows == 0) {
    return std::unexpected(TrainError::dataset(std::string(kind) + "dataset is empty"));
  }
  return {};
}

}  // namespace

// Selects the rows, tokenizes them one by one and pads them together, so the width of the batch
// depends on which rows fall into it. Batch row k is the k-th selected row, and a row selected
// twice is tokenized twice.
std::expected<SftBatch, TrainError> JsonlDataset::batch(std::uint64_t batch_size,
                                                        std::uint64_t step) const {
  if (auto ok = check_request(batch_size, rows_.size(), ""); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::vector<TokenizedExample> examples;
  for (const std::size_t i : select_rows(batch_size, step, rows_.size())) {
    auto example = tokenized_row(rows_[i], settings_);
    // One bad row fails the whole batch; it is not skipped, as that would change the batch size
    // without the caller knowing.
    if (!example) return std::unexpected(std::move(example.error()));
    examples.push_back(std::move(*example));
  }
  auto tensors =
      collate(examples, settings_.pad_token_id, settings_.ignore_index, settings_.device);
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  return SftBatch{std::move(tensors->input_ids), std::move(tensors->attention_mask),
                  std::move(tensors->labels)};
}

// Works like the supervised batch, with one flag per row beside the tokens. Examples and flags are
// appended in the same pass, so entry k of the flags belongs to row k of the tensors.
std::expected<RatedBatch, TrainError> RatedJsonlDataset::batch(std::uint64_t batch_size,
                                                               std::uint64_t step) const {
  if (auto ok = check_request(batch_size, rows_.size(), "rated "); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::vector<TokenizedExample> examples;
  std::vector<float> desirable;
  for (const std::size_t i : select_rows(batch_size, step, rows_.size())) {
    const RatedJsonlRow& row = rows_[i];
    auto prompt = prompt_text(row, "rated", settings_);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    auto example = tokenized(*prompt, row.completion, settings_);
    if (!example) return std::unexpected(std::move(example.error()));
    examples.push_back(std::move(*example));
    // The row's boolean label becomes a float, 1 for desirable and 0 for undesirable, and has
    // nothing to do with the token labels.
    desirable.push_back(row.label ? 1.0f : 0.0f);
  }
  auto tensors =
      collate(examples, settings_.pad_token_id, settings_.ignore_index, settings_.device);
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  // Braced initializers are evaluated from left to right, so the size is read before the vector is
  // moved away. The shape has one dimension, [B].
  BatchTensor<float> flags{
      {static_cast<std::int64_t>(desirable.size())}, std::move(desirable), settings_.device};
  // Labels come before the mask here, the reverse of SftBatch above. The values are matched by
  // position, so they must follow the member order of the batch type.
  return RatedBatch{std::move(tensors->input_ids), std::move(tensors->labels),
                    std::move(tensors->attention_mask), std::move(flags)};
}

// Builds two sets of examples from one selection: row k of the chosen tensors and row k of the
// rejected ones come from the same dataset row and share one prompt text, rendered once.
std::expected<PreferenceBatch, TrainError> PreferenceJsonlDataset::batch(std::uint64_t batch_size,
                                                                         std::uint64_t step) const {
  if (auto ok = check_request(batch_size, rows_.size(), "preference "); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::vector<TokenizedExample> chosen;
  std::vector<TokenizedExample> rejected;
  for (const std::size_t i : select_rows(batch_size, step, rows_.size())) {
    const PreferenceJsonlRow& row = rows_[i];
    auto prompt = prompt_text(row, "preference", settings_);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    auto good = tokenized(*prompt, row.chosen, settings_);
    if (!good) return std::unexpected(std::move(good.error()));
    auto bad = tokenized(*prompt, row.rejected, settings_);
    if (!bad) return std::unexpected(std::move(bad.error()));
    // Both lists grow together, after both sides have been tokenized, which keeps the pairs
    // aligned.
    chosen.push_back(std::move(*good));
    rejected.push_back(std::move(*bad));
  }
  // Each side is padded to its own longest example, so the widths may differ: with longest lengths
  // 7 and 12 the tensors are [B, 7] and [B, 12]. Code that compares the two sides cannot assume
  // equal T.
  auto c = collate(chosen, settings_.pad_token_id, settings_.ignore_index, settings_.device);
  if (!c) return std::unexpected(std::move(c.error()));
  auto r = collate(rejected, settings_.pad_token_id, settings_.ignore_index, settings_.device);
  if (!r) return std::unexpected(std::move(r.error()));
  return PreferenceBatch{std::move(c->input_ids),      std::move(c->labels),
                         std::move(c->attention_mask), std::move(r->input_ids),
                         std::move(r->labels),         std::move(r->attention_mask)};
}

}  // namespace vornek::train
