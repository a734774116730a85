/*
 * Loads a sentence-embedding model and turns texts into vectors scaled to length one. create runs
 * first and blocks: it finds the table row, downloads the files, then builds the tokenizer, the
 * session and the settings that later calls only read. embed hands the work to the blocking pool,
 * where embed_blocking cuts the texts into chunks and embed_chunk takes each chunk through
 * tokenising, the session run and pool_output. Failures travel back as TractEmbedError values,
 * which the EmbeddingModel adapter near the end turns into LlmError.
 */
#include "llm/onnx_embed/onnx_embed_provider.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "llm/llm_error.hpp"
#include "model_cache/model_cache.hpp"
#include "runtime/blocking.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc in its recycling allocator) and
// the frame's class-specific operator delete inlined into one coroutine and calls them
// mismatched; that delete hands the block back to the same allocator, which frees it with free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm::onnx_embed {

using onnx::element_type_name;
using onnx::ElementType;
using onnx::InputTensor;
using onnx::OutputTensor;
using onnx::Session;

std::string TractEmbedError::message() const {
  switch (kind_) {
    case Kind::UnknownModel:
      return "unknown tract embed model: " + detail_;
    case Kind::Init:
      return "tract model init failed: " + detail_;
    case Kind::Embed:
      return "tract embed failed: " + detail_;
    case Kind::MutexPoisoned:
      return "mutex poisoned: " + detail_;
    case Kind::TaskPanicked:
      return "blocking task panicked: " + detail_;
  }
  // Reached only when kind_ matches none of the cases above; the bare detail is then the whole
  // message.
  return detail_;
}

namespace {

using Vectors = std::vector<std::vector<float>>;

// Paths on disk, as the cache reported them, of the two files that create opens itself.
struct ModelFiles {
  std::string model;
  std::string tokenizer;
};

// The row's files, one after another: the model, "tokenizer.json", then the extra files, which
// only have to lie next to the model. Files fetched before a failure stay in the cache.
runtime::Awaitable<std::expected<ModelFiles, TractEmbedError>> download_model_files(
    model_cache::ModelCache cache, const TractModelInfo* row) {
  // The order matters: paths grows in step with files, so the model must stay first and the
  // tokenizer second for the indexing at the end.
  std::vector<std::string_view> files = {row->model_file, "tokenizer.json"};
  files.insert(files.end(), row->extra_files.begin(), row->extra_files.end());
  std::vector<std::string> paths;
  for (std::string_view file : files) {
    auto fetching = cache.download(std::string(row->repo_id), std::string(file));
    auto fetched = co_await std::move(fetching);
    // The first failure ends the loop, and the message names the file that failed.
    if (!fetched) {
      co_return std::unexpected(TractEmbedError::init(
          fmt::format("failed to download {}: {}", file, fetched.error().message())));
    }
    paths.push_back(std::move(*fetched));
  }
  // Both indexes exist here: files holds at least two names, and each pass that did not return
  // added one path.
  ModelFiles model{std::move(paths[0]), std::move(paths[1])};
  co_return model;
}

// Drives the downloads on a runtime of their own and waits for them. The calling thread (the
// JavaScript thread for the JavaScript factories) blocks; a private runtime needs nothing from
// the module's, so the wait cannot starve it, whatever thread waits.
std::expected<ModelFiles, TractEmbedError> fetch_files(model_cache::ModelCache cache,
                                                       const TractModelInfo* row) {
  runtime::RuntimeOptions options;
  // One worker is enough, because the downloads are awaited one after another in a single task.
  options.worker_threads = 1;
  auto created = runtime::Runtime::create(options);
  if (!created)
    return std::unexpected(TractEmbedError::init("runtime build failed: " + created.error()));
  std::shared_ptr<runtime::Runtime> rt = std::move(*created);
  auto handle = runtime::spawn(*rt, download_model_files(std::move(cache), row));
  // The wait must come before the shutdown, which would otherwise meet a download still under way.
  auto joined = handle.wait();
  rt->shutdown_background();
  // There are two layers of failure: joined itself fails when the task did not finish normally,
  // while the value inside it is the download's own result, which the last line passes on
  // unchanged.
  if (!joined) {
    return std::unexpected(
        TractEmbedError::init("download task failed: " + joined.error().message()));
  }
  return std::move(*joined);
}

// Pools rank-3 output row `b` ([S, H] starting at `rows`) into `out` (H zeros on entry).
void pool_tokens(std::span<const float> rows, std::size_t seq, std::size_t hidden,
                 std::span<const std::int64_t> mask, bool cls_pooling, std::span<float> out) {
  // The first token's vector sits at the start of the row, so the first `hidden` values are the
  // answer and the mask is not consulted. With no tokens, out keeps its zeros.
  if (cls_pooling) {
    if (seq > 0) std::copy_n(rows.begin(), hidden, out.begin());
    return;
  }
  // Mean weighted by the mask. With hidden 2, tokens [1,2], [3,4], [9,9] and mask 1, 1, 0, the
  // sums are [4,6] and count is 2, which gives [2,3].
  float count = 0;
  for (std::size_t t = 0; t < seq; ++t) {
    // Positions past the inputs' length have no mask value: they count as padding.
    const float m = t < mask.size() ? static_cast<float>(mask[t]) : 0.0f;
    // Skipping is more than a saving: zero times a NaN or an infinity is NaN, so adding a padded
    // token's output could spoil the whole sum.
    if (m == 0.0f) continue;
    const float* token = rows.data() + t * hidden;
    for (std::size_t h = 0; h < hidden; ++h) out[h] += m * token[h];
    count += m;
  }
  // When every position is masked, the sums and the count are zero; the floor makes that 0 / 1e-12
  // = 0 instead of NaN.
  const float divisor = std::max(count, 1e-12f);
  for (float& v : out) v /= divisor;
}

// Divides by the Euclidean length: [3,4] has the squared sum 25 and the length 5, and becomes
// [0.6,0.8]. The floor under the length leaves an all-zero vector at zero instead of dividing by
// zero.
void normalise(std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::max(std::sqrt(sum), 1e-12f);
  for (float& x : v) x /= norm;
}

// The chunk's vectors from the session's first output.
std::expected<Vectors, TractEmbedError> pool_output(const OutputTensor& output, std::size_t n,
                                                    std::size_t length,
                                                    std::span<const std::int64_t> mask,
                                                    const TractEmbedSettings& settings) {
  if (output.type != ElementType::Float32) {
    return std::unexpected(TractEmbedError::embed(
        fmt::format("output view failed: output element type is {}, expected float32",
                    element_type_name(output.type))));
  }
  const auto& shape = output.shape;
  const std::size_t rank = shape.size();
  if (rank != 2 && rank != 3) {
    return std::unexpected(
        TractEmbedError::embed(fmt::format("unexpected output rank {}, expected 2 or 3", rank)));
  }
  // Rank 3 is read as [texts, tokens, hidden]. The hidden size must agree with the table row,
  // since that is the width dimensions() reports to callers.
  if (rank == 3 && static_cast<std::size_t>(shape[2]) != settings.dimensions) {
    return std::unexpected(TractEmbedError::embed(fmt::format(
        "model output hidden size {} != expected dim {}", shape[2], settings.dimensions)));
  }
  // The rows pair with the chunk's texts only when the output has one per text.
  if (static_cast<std::size_t>(shape[0]) != n) {
    return std::unexpected(TractEmbedError::embed(
        fmt::format("model output batch size {} != {} texts in the run", shape[0], n)));
  }
  std::span<const float> data = output.data;
  Vectors out(n);
  if (rank == 2) {
    // Rank 2 already holds one vector per text, so there is nothing to pool and the mask goes
    // unused. With width 384, text 1 takes the values 384 to 767.
    const auto width = static_cast<std::size_t>(shape[1]);
    for (std::size_t b = 0; b < n; ++b) {
      out[b].assign(data.begin() + b * width, data.begin() + (b + 1) * width);
    }
  } else {
    const auto seq = static_cast<std::size_t>(shape[1]);
    const auto hidden = static_cast<std::size_t>(shape[2]);
    // Two strides are in play: the output advances by its own token count seq, the mask by the
    // input's length, and the two need not be equal. With seq 4 and hidden 3, text 1 reads the
    // output values 12 to 23, while its mask starts at index `length`.
    for (std::size_t b = 0; b < n; ++b) {
      // The masked mean adds into this vector, so it must start at zero.
      out[b].assign(hidden, 0.0f);
      pool_tokens(data.subspan(b * seq * hidden, seq * hidden), seq, hidden,
                  mask.subspan(b * length, length), settings.cls_pooling, out[b]);
    }
  }
  for (auto& v : out) normalise(v);
  return out;
}

// One chunk: tokenise, fill the [n, L] inputs, run under the plan's lock, pool.
std::expected<Vectors, TractEmbedError> embed_chunk(std::span<const std::string> texts,
                                                    TractPlan& plan,
                                                    const tokenizer::Tokenizer& tokenizer,
                                                    const TractEmbedSettings& settings) {
  auto encodings = tokenizer.encode_batch(texts, true);
  if (!encodings) {
    return std::unexpected(
        TractEmbedError::embed("tokenize failed: " + encodings.error().message()));
  }
  const std::size_t n = texts.size();
  // The chunk is padded to its longest text, but to no more than kTractMaxLength: token counts 7
  // and 12 give 12, while 7 and 600 give 512.
  std::size_t length = 0;
  for (const auto& e : *encodings) length = std::max(length, e.size());
  length = std::min(length, kTractMaxLength);
  // With no tokens in the whole chunk the session is not run; a zero vector for each text keeps
  // the results lined up with the texts.
  if (length == 0) return Vectors(n, std::vector<float>(settings.dimensions, 0.0f));

  // Token type ids only for a graph that declares them.
  const bool with_types = settings.input_count >= 3;
  // Starting from zeros does the padding: positions the loop below leaves untouched keep id 0 and
  // mask 0, and the masked mean then ignores them.
  std::vector<std::int64_t> ids(n * length, 0);
  std::vector<std::int64_t> mask(n * length, 0);
  std::vector<std::int64_t> types(with_types ? n * length : 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = (*encodings)[i];
    // Bounds the copy both ways: a shorter text stops at its own end, and a longer one loses the
    // tokens past length.
    const std::size_t count = std::min(length, e.size());
    for (std::size_t j = 0; j < count; ++j) {
      // The arrays are flat, one row per text: with length 12, token 2 of text 1 lands at index
      // 14.
      ids[i * length + j] = e.ids[j];
      mask[i * length + j] = e.attention_mask[j];
      if (with_types) types[i * length + j] = e.type_ids[j];
    }
  }
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(n),
                                           static_cast<std::int64_t>(length)};
  // The tensors carry no names, so their order alone tells the ids, the mask and the types apart.
  std::vector<InputTensor> inputs = {InputTensor::int64(ids, shape),
                                     InputTensor::int64(mask, shape)};
  if (with_types) inputs.push_back(InputTensor::int64(types, shape));

  // Declared outside the block so that the result outlives the lock, which is released before the
  // output is checked and pooled.
  std::expected<std::vector<OutputTensor>, std::string> outputs;
  {
    std::lock_guard lock(plan.lock);
    outputs = plan.session.run(inputs);
  }
  if (!outputs)
    return std::unexpected(TractEmbedError::embed("tract run failed: " + outputs.error()));
  // front() needs at least one element; outputs after the first are ignored.
  if (outputs->empty())
    return std::unexpected(TractEmbedError::embed("no outputs from tract graph"));
  return pool_output(outputs->front(), n, length, mask, settings);
}

// One vector per text, in order, on the calling thread (blocking). Failures: Embed.
std::expected<Vectors, TractEmbedError> embed_blocking(std::span<const std::string> texts,
                                                       TractPlan& plan,
                                                       const tokenizer::Tokenizer& tokenizer,
                                                       const TractEmbedSettings& settings) {
  Vectors out;
  out.reserve(texts.size());
  // Without a limit all texts go into one chunk; 10 texts with a limit of 4 run as 4, 4 and 2.
  std::size_t chunk = settings.max_batch_size.value_or(texts.size());
  // A chunk of 0 would never advance start, and the loop would not end.
  chunk = std::max<std::size_t>(chunk, 1);
  for (std::size_t start = 0; start < texts.size(); start += chunk) {
    auto vectors = embed_chunk(texts.subspan(start, std::min(chunk, texts.size() - start)), plan,
                               tokenizer, settings);
    // One failed chunk fails the whole call, and the vectors of earlier chunks are dropped.
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

// Adapts a loaded provider to the EmbeddingModel interface. It shares ownership of the provider
// and holds no other state, so several adapters can stand on one provider.
class TractEmbeddingModel final : public EmbeddingModel {
 public:
  explicit TractEmbeddingModel(std::shared_ptr<const TractEmbedProvider> provider)
      : provider_(std::move(provider)) {}

  std::string model_id() const override { return provider_->model_id(); }
  std::size_t dimensions() const override { return provider_->dimensions(); }

  runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(
      std::vector<std::string> texts) override {
    // This copy lives in the coroutine's frame and keeps the provider alive through the wait, even
    // if the adapter is destroyed meanwhile.
    auto provider = provider_;
    auto embedding = provider->embed(std::move(texts));
    auto result = co_await std::move(embedding);
    if (!result) co_return std::unexpected(LlmError::provider("embed", result.error().message()));
    EmbeddingResponse response;
    response.embeddings = std::move(result->embeddings);
    response.model = std::move(result->model_id);
    co_return response;
  }

 private:
  std::shared_ptr<const TractEmbedProvider> provider_;
};

}  // namespace

// Only stores parts that are already loaded. Build the object under a shared_ptr, as create does,
// because embed calls shared_from_this.
TractEmbedProvider::TractEmbedProvider(std::string model_id, TractEmbedSettings settings,
                                       std::shared_ptr<TractPlan> plan,
                                       std::shared_ptr<const tokenizer::Tokenizer> tokenizer)
    : model_id_(std::move(model_id)),
      settings_(std::move(settings)),
      plan_(std::move(plan)),
      tokenizer_(std::move(tokenizer)) {}

std::expected<std::shared_ptr<TractEmbedProvider>, TractEmbedError> TractEmbedProvider::create(
    TractEmbedOptions options) {
  const std::string wanted = options.model_name.value_or(std::string(kDefaultTractModel));
  // The name is resolved first, so an unknown one fails before a cache is opened or anything is
  // downloaded.
  const TractModelInfo* row = find_tract_model(wanted);
  if (row == nullptr) return std::unexpected(TractEmbedError::unknown_model(wanted));

  auto cache = model_cache::ModelCache::for_option(options.cache_dir);
  if (!cache) {
    return std::unexpected(TractEmbedError::init("cache init failed: " + cache.error().message()));
  }

  auto files = fetch_files(std::move(*cache), row);
  if (!files) return std::unexpected(std::move(files.error()));

  auto tokenizer = tokenizer::Tokenizer::from_file(files->tokenizer);
  if (!tokenizer) {
    return std::unexpected(
        TractEmbedError::init("tokenizer load failed: " + tokenizer.error().message()));
  }
  // The runtime optimises the graph while it creates the session, with the batch and sequence
  // dimensions as open as the file declares them: one session serves every chunk shape.
  auto session = Session::create(files->model);
  if (!session)
    return std::unexpected(TractEmbedError::init("onnx parse failed: " + session.error()));
  // Read once and kept in the settings: embed_chunk sends token type ids when the count is 3 or
  // more.
  auto input_count = session->input_count();
  if (!input_count) {
    return std::unexpected(TractEmbedError::init("onnx runnable failed: " + input_count.error()));
  }

  TractEmbedSettings settings{.dimensions = row->dimensions,
                              .cls_pooling = row->cls_pooling,
                              .max_batch_size = options.max_batch_size,
                              .input_count = *input_count};
  // TractPlan holds a mutex and so can be neither copied nor moved; it is built in place, and the
  // provider and its running jobs share it by pointer.
  auto plan = std::make_shared<TractPlan>(std::move(*session));
  return std::make_shared<TractEmbedProvider>(
      std::string(row->repo_id), settings, std::move(plan),
      std::make_shared<const tokenizer::Tokenizer>(std::move(*tokenizer)));
}

runtime::Awaitable<std::expected<TractEmbedding, TractEmbedError>> TractEmbedProvider::embed(
    std::vector<std::string> texts) const {
  // Throws std::bad_weak_ptr unless a shared_ptr owns the provider. The reference held here keeps
  // model_id_ valid for the answer after the wait.
  auto self = shared_from_this();
  if (texts.empty()) {
    TractEmbedding none{{}, self->model_id_};
    co_return none;
  }
  // The job owns all it touches: shared pointers to the plan and the tokenizer, a copy of the
  // settings and the moved texts. It therefore depends neither on the provider nor on this
  // coroutine's frame while it runs.
  auto computing = runtime::run_blocking(
      [plan = self->plan_, tokenizer = self->tokenizer_, settings = self->settings_,
       texts = std::move(texts)]() -> std::expected<Vectors, TractEmbedError> {
        try {
          // Ordinary failures come back as values; the catch below is for what throws, such as a
          // failed allocation, and turns it into a value too.
          return embed_blocking(texts, *plan, *tokenizer, settings);
        } catch (...) {
          return std::unexpected(TractEmbedError::task_panicked(
              runtime::describe_exception(std::current_exception())));
        }
      });
  auto vectors = co_await std::move(computing);
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  TractEmbedding out{std::move(*vectors), self->model_id_};
  co_return out;
}

std::shared_ptr<EmbeddingModel> tract_embedding_model(
    std::shared_ptr<const TractEmbedProvider> provider) {
  return std::make_shared<TractEmbeddingModel>(std::move(provider));
}

}  // namespace vornek::llm::onnx_embed
