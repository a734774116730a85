/*
 * Turns texts into unit-length vectors with a BERT-style encoder loaded from a model repository.
 * Loading resolves the device, fetches three files and builds an engine, which is kept in a slot
 * together with its lock. Each embedding call gets the engine from the slot, loading it if need
 * be, and runs the batch on a blocking thread under that lock. The batch is tokenised, padded to
 * one length, run through the encoder, averaged over its real tokens and normalised. Inner
 * functions report CandleEmbedError, which the model-interface methods turn into provider errors.
 */
#include "llm/torch_engine/candle_embed_provider.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <exception>
#include <limits>

#include "codec/record.hpp"
#include "common/blocking_file.hpp"
#include "llm/completion_error.hpp"
#include "llm/llm_error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/error.hpp"
#include "telemetry/trace.hpp"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc in its recycling allocator) and
// the frame's class-specific operator delete inlined into one coroutine and calls them
// mismatched; that delete hands the block back to the same allocator, which frees it with free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm::torch_engine {

constexpr auto codec_enum(std::type_identity<BertActivation>) {
  return codec::enumeration<BertActivation>("HiddenAct",
                                            {{"gelu", BertActivation::Gelu},
                                             {"geluapproximate", BertActivation::GeluApproximate},
                                             {"relu", BertActivation::Relu}});
}

constexpr auto codec_enum(std::type_identity<PositionEmbeddingType>) {
  return codec::enumeration<PositionEmbeddingType>("PositionEmbeddingType",
                                                   {{"absolute", PositionEmbeddingType::Absolute}});
}

namespace {

constexpr const char* kEmbedTarget = "vornek_embed_candle::provider::engine";

}  // namespace

// The strings are the keys of config.json and must stay as they are even if a member is renamed.
// Only use_cache has a default, and the entries marked optional may be absent. embed_batch later
// relies on hidden_size and max_position_embeddings.
constexpr auto codec_record(std::type_identity<BertConfig>) {
  using namespace codec::fields;
  using C = BertConfig;
  return record(
      "Config", field("vocab_size", &C::vocab_size), field("hidden_size", &C::hidden_size),
      field("num_hidden_layers", &C::num_hidden_layers),
      field("num_attention_heads", &C::num_attention_heads),
      field("intermediate_size", &C::intermediate_size), field("hidden_act", &C::hidden_act),
      field("hidden_dropout_prob", &C::hidden_dropout_prob),
      field("max_position_embeddings", &C::max_position_embeddings),
      field("type_vocab_size", &C::type_vocab_size),
      field("initializer_range", &C::initializer_range),
      field("layer_norm_eps", &C::layer_norm_eps), field("pad_token_id", &C::pad_token_id),
      optional("position_embedding_type", &C::position_embedding_type),
      defaulted("use_cache", &C::use_cache, false),
      optional("classifier_dropout", &C::classifier_dropout),
      optional("model_type", &C::model_type));
}

std::string CandleEmbedError::message() const {
  switch (kind_) {
    case Kind::InvalidOptions:
      return "candle embed invalid options: " + detail_;
    case Kind::ModelLoad:
      return "candle embed model load failed: " + detail_;
    case Kind::Embedding:
      return "candle embed operation failed: " + detail_;
    case Kind::EngineNotAvailable:
      return "candle embed engine not available: compile with the `engine` feature";
    case Kind::TaskPanicked:
      return "candle embed blocking task panicked: " + detail_;
  }
  // Reached only by a value outside the enumeration, as each named kind returns above.
  return detail_;
}

// Only the text crosses over: the kind survives as the prefix that message() puts before the
// detail.
LlmError to_provider_error(const CandleEmbedError& error) {
  return LlmError::provider("candle-embed", error.message());
}

// An absent option passes, because a default takes its place later; only a present but empty
// string is refused. The checks run in table order and the first failure is returned, so an empty
// device hides an empty model_id.
std::expected<void, CandleEmbedError> CandleEmbedOptions::validate() const {
  const std::pair<const std::optional<std::string>*, const char*> checks[] = {
      {&device, "device must not be empty when specified"},
      {&model_id, "model_id must not be empty when specified"},
      {&revision, "revision must not be empty when specified"},
  };
  for (const auto& [value, text] : checks) {
    if (*value && (*value)->empty())
      return std::unexpected(CandleEmbedError::invalid_options(text));
  }
  return {};
}

namespace {

// The ordinal after "cuda:", as an unsigned machine word with one leading "+" allowed.
std::expected<std::size_t, std::string> cuda_ordinal(std::string_view digits) {
  // Emptiness is tested before and after the sign, with different texts: "cuda:" reports an empty
  // string, "cuda:+" an invalid digit. A leading "-" fails in the loop as an invalid digit.
  if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, so that value * 10 + digit cannot wrap. With 64 bits the largest
    // value is 18446744073709551615: after 1844674407370955161 a final 5 still fits, while a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Only "cpu", or no device at all, succeeds. The other branches exist to give each refusal its own
// text. The comparison is case-sensitive, so "CPU" ends as an unrecognised specifier.
std::expected<ComputeDevice, CandleEmbedError> resolve_embed_device(
    const std::optional<std::string>& device) {
  const std::string text = device.value_or("cpu");
  auto refuse = [](std::string detail) {
    return std::unexpected(CandleEmbedError::invalid_options(std::move(detail)));
  };
  if (text == "cpu") return ComputeDevice::Cpu;
  std::optional<std::size_t> ordinal;
  if (text == "cuda") ordinal = 0;
  // A search anchored at position 0 is a prefix test, and 5 is the length of "cuda:". "cuda:1"
  // gives ordinal 1, and plain "cuda" was set to 0 above.
  if (text.rfind("cuda:", 0) == 0) {
    auto parsed = cuda_ordinal(std::string_view(text).substr(5));
    if (!parsed) return refuse("invalid CUDA device ordinal: " + parsed.error());
    ordinal = *parsed;
  }
  // Even a well-formed ordinal is refused; it was parsed so that a malformed one gets its own
  // message and a valid one appears in this text.
  if (ordinal) {
    return refuse("failed to initialise CUDA device " + std::to_string(*ordinal) +
                  ": the library was not compiled with CUDA support");
  }
  if (text == "metal") {
    return refuse(
        "failed to initialise Metal device: the library was not compiled with Metal "
        "support");
  }
  return refuse("unrecognised device specifier: " + text);
}

std::expected<BertConfig, std::string> read_bert_config(std::string_view text) {
  auto config = codec::from_text<BertConfig>(text);
  if (!config) return std::unexpected(config.error().message());
  return std::move(*config);
}

// Returns one vector per text, in the order of the texts. The whole batch fails together, as there
// are no partial results. The caller must hold the engine's lock, as embed_texts does.
std::expected<std::vector<std::vector<float>>, CandleEmbedError> embed_batch(
    CandleEmbedEngine& engine, const std::vector<std::string>& texts) {
  auto encoded = engine.tokenizer.encode_batch(texts, true);
  if (!encoded) {
    return std::unexpected(
        CandleEmbedError::embedding("tokenization failed: " + encoded.error().message()));
  }
  BertBatch batch;
  batch.batch = encoded->size();
  // The longest encoding sets the row length for the whole batch.
  for (const tokenizer::Encoding& e : *encoded) batch.length = std::max(batch.length, e.size());
  const std::uint64_t limit = engine.config.max_position_embeddings;
  // Nothing is cut to fit here: one text over the limit fails the batch, its shorter neighbours
  // included.
  if (batch.length > limit) {
    return std::unexpected(CandleEmbedError::embedding(
        "model forward pass failed: sequence of " + std::to_string(batch.length) +
        " tokens exceeds max_position_embeddings " + std::to_string(limit)));
  }
  // The arrays are flat, one row per text, with token t of text b at b * length + t. Texts of 3
  // and 5 tokens make 10 cells: the first fills 0 to 2, cells 3 and 4 keep their zeros and a zero
  // mask, and the second fills 5 to 9.
  const std::size_t cells = batch.batch * batch.length;
  batch.ids.assign(cells, 0);
  batch.type_ids.assign(cells, 0);
  batch.mask.assign(cells, 0.0f);
  for (std::size_t b = 0; b < batch.batch; ++b) {
    const tokenizer::Encoding& e = (*encoded)[b];
    for (std::size_t t = 0; t < e.size(); ++t) {
      batch.ids[b * batch.length + t] = e.ids[t];
      batch.type_ids[b * batch.length + t] = e.type_ids[t];
      // The encoding's own mask: pad tokens the tokenizer added count for nothing, so a text's
      // vector does not depend on its batch-mates.
      batch.mask[b * batch.length + t] = e.attention_mask[t] != 0 ? 1.0f : 0.0f;
    }
  }
  auto hidden = engine.encoder->forward(batch);
  if (!hidden) {
    return std::unexpected(
        CandleEmbedError::embedding("model forward pass failed: " + hidden.error()));
  }
  const std::size_t dims = engine.config.hidden_size;
  // The pooling below reads through a raw pointer, so the size must be settled first. Two texts of
  // length 5 with 384 dimensions need 2 * 5 * 384 = 3840 values.
  if (hidden->size() != cells * dims) {
    return std::unexpected(CandleEmbedError::embedding(
        "tensor to vec conversion failed: hidden states of " + std::to_string(hidden->size()) +
        " values, expected " + std::to_string(cells * dims)));
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(batch.batch);
  for (std::size_t b = 0; b < batch.batch; ++b) {
    std::vector<float> pooled(dims, 0.0f);
    float count = 0;
    // Sums the hidden rows weighted by the mask. Rows (1, 2), (3, 4) and (9, 9) with mask 1, 1, 0
    // give the sum (4, 6) and the count 2, hence the mean (2, 3).
    for (std::size_t t = 0; t < batch.length; ++t) {
      const float m = batch.mask[b * batch.length + t];
      count += m;
      const float* row = hidden->data() + (b * batch.length + t) * dims;
      for (std::size_t d = 0; d < dims; ++d) pooled[d] += row[d] * m;
    }
    // The floor keeps a row without any counted token from dividing by zero. With finite hidden
    // values its sum is zero, and it comes out as a zero vector.
    const float divisor = std::max(count, 1e-9f);
    float norm = 0;
    for (float& v : pooled) {
      v /= divisor;
      norm += v * v;
    }
    // The norm is that of the mean, not of the sum: (2, 3) has length 3.606 and becomes (0.555,
    // 0.832). At unit length the dot product of two vectors is their cosine similarity. The floor
    // again covers a zero vector.
    norm = std::max(std::sqrt(norm), 1e-12f);
    for (float& v : pooled) v /= norm;
    vectors.push_back(std::move(pooled));
  }
  return vectors;
}

// Built on the first call and then shared by later callers; initialisation of a function-local
// static is thread-safe.
std::shared_ptr<const EmbedLoadServices> default_embed_services() {
  static const std::shared_ptr<const EmbedLoadServices> services =
      std::make_shared<const EmbedLoadServices>(
          EmbedLoadServices{model_cache::hub_client_repos(), default_bert_builder()});
  return services;
}

// A loaded engine with the state that guards it. `lock` covers both the engine and `broken`. The
// object is held by shared pointer, so a running batch keeps its engine alive even if the provider
// lets go of it.
struct CandleEmbedProvider::Held {
  explicit Held(CandleEmbedEngine loaded) : engine(std::move(loaded)) {}
  std::mutex lock;
  bool broken = false;  //!< a batch threw while holding `lock`
  CandleEmbedEngine engine;
};

namespace {

using Held = CandleEmbedProvider::Held;

// Takes its arguments by value, so that the coroutine frame owns them across the suspensions
// below. Each step returns on its first failure, and a Held is made only after all of them
// succeed.
runtime::Awaitable<std::expected<std::shared_ptr<Held>, CandleEmbedError>> load_model(
    CandleEmbedOptions options, std::shared_ptr<const EmbedLoadServices> services) {
  const std::string model = options.model_id.value_or(kDefaultEmbedModel);
  const std::string revision = options.revision.value_or("main");
  using telemetry::field;
  VORNEK_EVENT(telemetry::Level::Info, kEmbedTarget, "loading candle embedding model",
               field("model", model), field("revision", revision));
  // Resolved before the repository is opened, so a device that cannot be used costs no download.
  auto device = resolve_embed_device(options.device);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto opening = services->open_repo(model, revision, true);
  auto repo = co_await std::move(opening);
  if (!repo) {
    co_return std::unexpected(
        CandleEmbedError::model_load("failed to create HF API client: " + repo.error()));
  }
  std::string paths[3];
  // The order fixes the meaning of the indices: paths[0] is parsed as the configuration, paths[1]
  // loads the tokenizer and paths[2] goes to the encoder builder. The files are fetched one after
  // another.
  const char* names[3] = {"config.json", "tokenizer.json", "model.safetensors"};
  for (int i = 0; i < 3; ++i) {
    auto fetching = (*repo)->fetch(names[i]);
    auto path = co_await std::move(fetching);
    if (!path) {
      co_return std::unexpected(CandleEmbedError::model_load(std::string("failed to download ") +
                                                             names[i] + ": " + path.error()));
    }
    paths[i] = std::move(*path);
  }
  auto bytes = common::read_whole_file(paths[0]);
  if (!bytes) {
    co_return std::unexpected(
        CandleEmbedError::model_load("failed to read config.json: " + bytes.error().numbered()));
  }
  // The view borrows the bytes read above, which stay alive until the coroutine ends.
  auto config = read_bert_config(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!config) {
    co_return std::unexpected(
        CandleEmbedError::model_load("failed to parse config.json: " + config.error()));
  }
  auto tokenizer = tokenizer::Tokenizer::from_file(paths[1]);
  if (!tokenizer) {
    co_return std::unexpected(
        CandleEmbedError::model_load("failed to load tokenizer: " + tokenizer.error().message()));
  }
  auto encoder = services->build(*config, paths[2], *device);
  // The builder already reports a CandleEmbedError, so it is passed on without a further prefix.
  if (!encoder) co_return std::unexpected(std::move(encoder.error()));
  // Must come before the engine is assembled below, which moves the configuration out.
  VORNEK_EVENT(telemetry::Level::Info, kEmbedTarget, "candle embedding model loaded",
               field("model", model), field("dims", config->hidden_size));
  auto held = std::make_shared<Held>(
      CandleEmbedEngine{std::move(*encoder), std::move(*tokenizer), std::move(*config), *device});
  co_return held;
}

// Gives the slot's engine, or has the slot load one with these options. The slot is passed as a
// shared pointer, so the frame keeps it alive while it waits.
runtime::Awaitable<std::expected<std::shared_ptr<Held>, CandleEmbedError>> engine_of(
    std::shared_ptr<CandleEmbedProvider::Slot> slot, CandleEmbedOptions options,
    std::shared_ptr<const EmbedLoadServices> services) {
  auto getting =
      slot->get_or_load([options = std::move(options), services = std::move(services)]() mutable {
        return load_model(std::move(options), std::move(services));
      });
  co_return co_await std::move(getting);
}

}  // namespace

// The slot starts out holding the engine that was just loaded. Name and dimension count are stored
// separately, so they do not depend on the engine staying loaded.
CandleEmbedProvider::CandleEmbedProvider(CandleEmbedOptions options, std::string model_id,
                                         std::size_t dims,
                                         std::shared_ptr<const EmbedLoadServices> services,
                                         std::shared_ptr<Held> held)
    : options_(std::move(options)),
      model_id_(std::move(model_id)),
      dims_(dims),
      services_(std::move(services)),
      slot_(std::make_shared<Slot>(std::move(held))) {}

runtime::Awaitable<std::expected<std::shared_ptr<CandleEmbedProvider>, CandleEmbedError>>
CandleEmbedProvider::create(CandleEmbedOptions options,
                            std::shared_ptr<const EmbedLoadServices> services) {
  if (auto valid = options.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  std::string model_id = options.model_id.value_or(kDefaultEmbedModel);
  // The loader gets copies, because the originals are still needed for the provider made below.
  // The options are validated before this, and a failed load yields no provider at all.
  auto loading = load_model(options, services);
  auto held = co_await std::move(loading);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // Read while the engine is still held here; the next statement moves the pointer away.
  const std::size_t dims = (*held)->engine.config.hidden_size;
  co_return std::make_shared<CandleEmbedProvider>(std::move(options), std::move(model_id), dims,
                                                  std::move(services), std::move(*held));
}

// The engine pointer is dropped and only success or failure is reported; the slot is what the
// later calls go through.
runtime::Awaitable<std::expected<void, CandleEmbedError>> CandleEmbedProvider::load_engine() {
  auto self = shared_from_this();
  auto ensuring = engine_of(self->slot_, self->options_, self->services_);
  auto held = co_await std::move(ensuring);
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return std::expected<void, CandleEmbedError>();
}

runtime::Awaitable<std::expected<std::vector<std::vector<float>>, CandleEmbedError>>
CandleEmbedProvider::embed_texts(std::vector<std::string> texts) {
  // Answered before the slot is asked, so an empty list neither loads an engine nor reaches
  // embed_batch with a batch of no texts.
  if (texts.empty()) co_return std::vector<std::vector<float>>();
  auto self = shared_from_this();
  auto ensuring = engine_of(self->slot_, self->options_, self->services_);
  auto held = co_await std::move(ensuring);
  if (!held) co_return std::unexpected(std::move(held.error()));
  using Vectors = std::expected<std::vector<std::vector<float>>, CandleEmbedError>;
  // The job copies the shared pointer, so the engine and its lock outlive the batch whatever
  // happens to the slot meanwhile.
  auto running = runtime::run_blocking([held = *held, texts = std::move(texts)]() -> Vectors {
    // Batches on one engine run one at a time. The wait for the lock takes place on the blocking
    // thread, not in the coroutine.
    std::lock_guard lock(held->lock);
    // Read under the lock, so a batch that was waiting while another threw sees the flag. The flag
    // belongs to this Held; a newly loaded one starts without it.
    if (held->broken) {
      return std::unexpected(
          CandleEmbedError::embedding("mutex poisoned: poisoned lock: another task failed inside"));
    }
    try {
      return embed_batch(held->engine, texts);
    } catch (...) {
      // Only an exception marks the engine as broken. An error that embed_batch returns, such as
      // an overlong text, leaves it usable for the next batch.
      held->broken = true;
      return std::unexpected(
          CandleEmbedError::task_panicked(runtime::describe_exception(std::current_exception())));
    }
  });
  co_return co_await std::move(running);
}

// Wraps embed_texts for the model interface. The response carries the model name fixed at
// creation, which is the default name when the options gave none.
runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> CandleEmbedProvider::embed(
    std::vector<std::string> texts) {
  auto self = shared_from_this();
  auto embedding = self->embed_texts(std::move(texts));
  auto vectors = co_await std::move(embedding);
  if (!vectors) co_return std::unexpected(to_provider_error(vectors.error()));
  EmbeddingResponse response;
  response.embeddings = std::move(*vectors);
  response.model = self->model_id_;
  co_return response;
}

runtime::Awaitable<std::expected<void, LlmError>> CandleEmbedProvider::load() {
  auto self = shared_from_this();
  auto loading = self->load_engine();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(to_provider_error(loaded.error()));
  co_return std::expected<void, LlmError>();
}

runtime::Awaitable<std::expected<void, LlmError>> CandleEmbedProvider::unload() {
  // Copies the slot pointer instead of holding the provider: after the suspension only the slot is
  // used, so it alone must stay alive.
  std::shared_ptr<Slot> slot = slot_;
  auto unloading = slot->unload();
  co_await std::move(unloading);
  co_return std::expected<void, LlmError>();
}

runtime::Awaitable<bool> CandleEmbedProvider::is_loaded() {
  std::shared_ptr<Slot> slot = slot_;
  auto asking = slot->is_loaded();
  co_return co_await std::move(asking);
}

}  // namespace vornek::llm::torch_engine
