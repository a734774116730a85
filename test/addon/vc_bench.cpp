// The voice-conversion benchmarks, for bench/hnsw.js and bench/voice.js.
//
//   hnswBench(points, dim, queries, threads, efSearches) -> promise of {points, dim, queries,
//     buildMs, bruteQps, rows: [{efSearch, loadMs, indexQps, recall, hnswlibQps,
//     hnswlibRecall}]}
//
// hnswBench: `points` random unit vectors of `dim` floats, their graph built by hnswlib over
// `threads` threads and renumbered as the index expects, written as index.bin and read back by
// the retrieval index once per candidate-list size (the file's own field). Only the queries are
// timed, on one thread: the index's nearest-point search, and the brute force over the same
// floats that also gives the true 8 nearest for the recall; hnswlib's own search over the same
// graph and candidate-list size is timed beside them, as a reference for both figures.
//
//   voiceBench(seconds, indexVectors) -> promise of {audioSeconds, outputSeconds, frames,
//     rmvpeMs, hubertMs, retrievalMs, generatorMs, totalMs, buildMs, outputPeak}
//
// voiceBench: one conversion of `seconds` of 16 kHz speech through the four models at full size
// on random weights, stage after stage in the pipeline's order and with its defaults (top 8,
// blend 0.75, the default generator at 40000 Hz): the pitch model, HuBERT, the retrieval blend
// over an index of `indexVectors` stored vectors, the generator. Each stage is timed on its own;
// totalMs spans the whole conversion, the pipeline's own glue (coarse pitch, the frame grid)
// included. Writing and loading the models is buildMs, counted in no other figure. outputPeak is
// the largest output magnitude, NaN when a sample is not finite: random weights that broke the
// arithmetic would time something else (the generator ends in tanh, so 1 is saturation).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "../native/audio/vc/hnsw_fixture.hpp"
#include "../native/audio/vc/hubert_fixture.hpp"
#include "../native/audio/vc/rmvpe_network_fixture.hpp"
#include "audio/vc/generator_config.hpp"
#include "audio/vc/hubert_model.hpp"
#include "audio/vc/pitch.hpp"
#include "audio/vc/retrieval_index.hpp"
#include "audio/vc/rmvpe.hpp"
#include "audio/vc/rvc_version.hpp"
#include "audio/vc/synthesis_inputs.hpp"
#include "audio/vc/vc_torch_api.hpp"
#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/result_object.hpp"
#include "random_weights.hpp"
#include "runtime/blocking.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace vc_bench {

using audio::vc::RetrievalIndex;
using audio::vc::testing::Vectors;
using Clock = std::chrono::steady_clock;

//! Neighbours that the recall counts.
inline constexpr std::size_t k_recall_depth = 8;

struct HnswRow {
  double ef_search = 0;
  double load_ms = 0;
  double index_qps = 0;
  double recall = 0;
  double hnswlib_qps = 0;
  double hnswlib_recall = 0;
};

struct HnswFigures {
  double points = 0;
  double dim = 0;
  double queries = 0;
  double build_ms = 0;
  double brute_qps = 0;
  std::vector<HnswRow> rows;
};

struct VoiceFigures {
  double audio_seconds = 0;
  double output_seconds = 0;
  double frames = 0;
  double rmvpe_ms = 0;
  double hubert_ms = 0;
  double retrieval_ms = 0;
  double generator_ms = 0;
  double total_ms = 0;
  double build_ms = 0;
  double output_peak = 0;
};

}  // namespace vc_bench
}  // namespace vornek::test

namespace vornek::napi {

template <>
struct ToNapiValue<test::vc_bench::HnswRow> {
  static Result<napi_value> to_napi_value(napi_env env, test::vc_bench::HnswRow row) {
    ResultObject out(env);
    out.required("efSearch", row.ef_search)
        .required("loadMs", row.load_ms)
        .required("indexQps", row.index_qps)
        .required("recall", row.recall)
        .required("hnswlibQps", row.hnswlib_qps)
        .required("hnswlibRecall", row.hnswlib_recall);
    return out.finish();
  }
};

template <>
struct ToNapiValue<test::vc_bench::HnswFigures> {
  static Result<napi_value> to_napi_value(napi_env env, test::vc_bench::HnswFigures f) {
    ResultObject out(env);
    out.required("points", f.points)
        .required("dim", f.dim)
        .required("queries", f.queries)
        .required("buildMs", f.build_ms)
        .required("bruteQps", f.brute_qps)
        .required("rows", std::move(f.rows));
    return out.finish();
  }
};

template <>
struct ToNapiValue<test::vc_bench::VoiceFigures> {
  static Result<napi_value> to_napi_value(napi_env env, test::vc_bench::VoiceFigures f) {
    ResultObject out(env);
    out.required("audioSeconds", f.audio_seconds)
        .required("outputSeconds", f.output_seconds)
        .required("frames", f.frames)
        .required("rmvpeMs", f.rmvpe_ms)
        .required("hubertMs", f.hubert_ms)
        .required("retrievalMs", f.retrieval_ms)
        .required("generatorMs", f.generator_ms)
        .required("totalMs", f.total_ms)
        .required("buildMs", f.build_ms)
        .required("outputPeak", f.output_peak);
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::test {
namespace vc_bench {

napi::Error bench_failure(const std::string& text) {
  return napi::Error(napi::Status::GenericFailure, text);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string join_failure(const std::string& cause) {
  return "blocking task failed: " + cause;
}

// ---- the graph benchmark -------------------------------------------------------------------

struct HnswRequest {
  std::size_t points = 0;
  std::size_t dim = 0;
  std::size_t queries = 0;
  std::size_t threads = 1;
  std::vector<std::uint32_t> ef_searches;
};

Result<HnswRequest> read_hnsw_request(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<5>(env, info));
  VORNEK_TRY_VALUE(points, napi::from_napi<std::uint32_t>(env, call->args[0]));
  VORNEK_TRY_VALUE(dim, napi::from_napi<std::uint32_t>(env, call->args[1]));
  VORNEK_TRY_VALUE(queries, napi::from_napi<std::uint32_t>(env, call->args[2]));
  VORNEK_TRY_VALUE(threads, napi::from_napi<std::uint32_t>(env, call->args[3]));
  VORNEK_TRY_VALUE(ef_searches, napi::from_napi<std::vector<std::uint32_t>>(env, call->args[4]));
  if (*points == 0 || *dim == 0 || *queries == 0 || ef_searches->empty()) {
    return std::unexpected(bench_failure("points, dim, queries and efSearches must not be empty"));
  }
  return HnswRequest{*points, *dim, *queries, std::max<std::size_t>(*threads, 1),
                     std::move(*ef_searches)};
}

Vectors random_unit_vectors(std::size_t n, std::size_t dim, std::uint32_t seed) {
  Vectors vectors = audio::vc::testing::random_vectors(n, dim, seed);
  for (auto& v : vectors) audio::vc::normalise(v);
  return vectors;
}

//! The points of an index file end to end, numbered as the file numbers them.
std::vector<float> flat_points(const Vectors& points) {
  std::vector<float> flat;
  flat.reserve(points.size() * points.at(0).size());
  for (const auto& p : points) flat.insert(flat.end(), p.begin(), p.end());
  return flat;
}

using TopList = std::array<std::uint32_t, k_recall_depth>;

//! The nearest points to `query` by the index's own distance and tie order, from every dot
//! product over `points` (point_count × dim).
TopList brute_force_nearest(std::span<const float> points, std::span<const float> query) {
  struct Ranked {
    float distance;
    std::uint32_t point;
    auto operator<=>(const Ranked&) const = default;
  };
  std::array<Ranked, k_recall_depth> best;
  best.fill({2.0f, audio::vc::kNoNeighbour});
  const std::size_t dim = query.size();
  const auto count = static_cast<std::uint32_t>(points.size() / dim);
  for (std::uint32_t i = 0; i < count; ++i) {
    const float* p = points.data() + std::size_t{i} * dim;
    float dot = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) dot += query[j] * p[j];
    const Ranked here{std::max(0.0f, 1.0f - dot), i};
    if (!(here < best.back())) continue;
    best.back() = here;
    std::sort(best.begin(), best.end());
  }
  TopList out;
  for (std::size_t k = 0; k < k_recall_depth; ++k) out[k] = best[k].point;
  return out;
}

double recall_of(const std::vector<TopList>& found, const std::vector<TopList>& truth) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < found.size(); ++q) {
    for (const std::uint32_t p : found[q]) {
      if (p == audio::vc::kNoNeighbour) continue;
      hits += std::ranges::count(truth[q], p) > 0 ? 1 : 0;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(k_recall_depth * found.size());
}

TopList first_of(const std::vector<std::uint32_t>& nearest) {
  TopList out;
  out.fill(audio::vc::kNoNeighbour);
  std::copy_n(nearest.begin(), std::min(nearest.size(), k_recall_depth), out.begin());
  return out;
}

//! Rewrites the file's first field in place; false when the file could not be rewritten.
bool set_ef_search(const std::filesystem::path& path, std::uint64_t ef_search) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>(ef_search >> (8 * i));
  file.write(bytes.data(), bytes.size());
  return static_cast<bool>(file.flush());
}

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("vornek_vc_bench_" + std::to_string(::getpid()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

using HnswOutcome = std::expected<HnswFigures, std::string>;
using audio::vc::testing::HnswGraph;

//! The graph, hnswlib's own, and the index file written from it.
struct WrittenGraph {
  std::unique_ptr<HnswGraph> graph;
  //! The file's points end to end, numbered as the file numbers them.
  std::vector<float> points;
  //! The file's number of each of hnswlib's labels.
  std::vector<std::uint32_t> point_of_label;
};

WrittenGraph write_graph(const HnswRequest& request, const std::filesystem::path& path,
                         HnswFigures& figures) {
  const Vectors values = random_unit_vectors(request.points, request.dim, 1);
  const auto building = Clock::now();
  WrittenGraph out;
  out.graph = audio::vc::testing::build_graph(values, request.threads);
  figures.build_ms = ms_since(building);
  const auto file =
      audio::vc::testing::index_file(*out.graph, values, request.ef_searches.front());
  audio::vc::testing::write_index(path, file);
  out.points = flat_points(file.points);
  const std::vector<std::uint32_t> order = audio::vc::testing::index_order(*out.graph);
  out.point_of_label.resize(order.size());
  for (std::uint32_t p = 0; p < order.size(); ++p) {
    out.point_of_label[out.graph->hnsw.getExternalLabel(order[p])] = p;
  }
  return out;
}

//! hnswlib's own search over the same graph, as a reference for the index's: its nearest 8
//! (farthest first; the recall ignores the order).
TopList hnswlib_nearest(WrittenGraph& written, std::span<const float> query) {
  auto found = written.graph->hnsw.searchKnn(query.data(), k_recall_depth);
  TopList out;
  out.fill(audio::vc::kNoNeighbour);
  for (std::size_t k = 0; !found.empty(); found.pop(), ++k) {
    out[k] = written.point_of_label[found.top().second];
  }
  return out;
}

//! Queries per second of `search` over every query, and the lists it found.
template <class Search>
std::pair<double, std::vector<TopList>> timed_queries(const Vectors& queries, Search&& search) {
  std::vector<TopList> found;
  found.reserve(queries.size());
  const auto start = Clock::now();
  for (const auto& q : queries) found.push_back(search(q));
  return {static_cast<double>(queries.size()) / (ms_since(start) / 1000.0), std::move(found)};
}

HnswOutcome run_hnsw(const HnswRequest& request) {
  const TempDir dir;
  const auto path = dir.path / "index.bin";
  HnswFigures figures;
  figures.points = static_cast<double>(request.points);
  figures.dim = static_cast<double>(request.dim);
  figures.queries = static_cast<double>(request.queries);
  WrittenGraph written = write_graph(request, path, figures);
  const Vectors queries = random_unit_vectors(request.queries, request.dim, 2);

  auto [brute_qps, truth] = timed_queries(
      queries, [&](const auto& q) { return brute_force_nearest(written.points, q); });
  figures.brute_qps = brute_qps;

  for (const std::uint32_t ef_search : request.ef_searches) {
    if (!set_ef_search(path, ef_search)) return std::unexpected("rewrite " + path.string());
    const auto loading = Clock::now();
    auto index = RetrievalIndex::load(path.string());
    if (!index) return std::unexpected("load " + path.string() + ": " + index.error().message());
    HnswRow row;
    row.ef_search = static_cast<double>(index->ef_search());
    row.load_ms = ms_since(loading);
    auto [index_qps, found] =
        timed_queries(queries, [&](const auto& q) { return first_of(index->nearest(q)); });
    row.index_qps = index_qps;
    row.recall = recall_of(found, truth);
    written.graph->hnsw.setEf(ef_search);
    auto [reference_qps, reference] =
        timed_queries(queries, [&](const auto& q) { return hnswlib_nearest(written, q); });
    row.hnswlib_qps = reference_qps;
    row.hnswlib_recall = recall_of(reference, truth);
    figures.rows.push_back(row);
  }
  return figures;
}

runtime::Awaitable<Result<HnswFigures>> hnsw_body(HnswRequest request) {
  auto running = runtime::run_blocking_or(
      [request = std::move(request)] { return run_hnsw(request); },
      [](const std::string& cause) -> HnswOutcome { return std::unexpected(join_failure(cause)); });
  HnswOutcome figures = co_await std::move(running);
  if (!figures) co_return std::unexpected(bench_failure(figures.error()));
  co_return std::move(*figures);
}

Result<napi_value> js_hnsw_bench(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(request, read_hnsw_request(env, info));
  return napi::execute_future<HnswFigures>(env, hnsw_body(std::move(*request)));
}

// ---- the conversion benchmark --------------------------------------------------------------

using audio::vc::GeneratorConfig;
using audio::vc::HostIndices;
using audio::vc::HostTensor;
using audio::vc::HubertModel;
using audio::vc::NsfHifiGanGenerator;
using audio::vc::RmvpeModel;
using audio::vc::VcTorchApi;

inline constexpr std::uint32_t k_input_rate = 16000;
//! The pipeline's defaults.
inline constexpr std::size_t k_top_k = 8;
inline constexpr float k_blend = 0.75f;

struct VoiceRequest {
  double seconds = 0;
  std::size_t index_vectors = 0;
};

Result<VoiceRequest> read_voice_request(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<2>(env, info));
  VORNEK_TRY_VALUE(seconds, napi::from_napi<double>(env, call->args[0]));
  VORNEK_TRY_VALUE(index_vectors, napi::from_napi<std::uint32_t>(env, call->args[1]));
  if (!(*seconds > 0.1) || *index_vectors == 0) {
    return std::unexpected(bench_failure("seconds must exceed 0.1 and indexVectors be positive"));
  }
  return VoiceRequest{*seconds, *index_vectors};
}

//! A voiced source: a 140 Hz tone with its first harmonics and a slow vibrato.
std::vector<float> source_samples(std::size_t count) {
  std::vector<float> samples(count);
  double phase = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / k_input_rate;
    phase += 140.0 * (1.0 + 0.02 * std::sin(2 * std::numbers::pi * 5 * t)) / k_input_rate;
    phase -= std::floor(phase);
    const double x = 2 * std::numbers::pi * phase;
    samples[i] = static_cast<float>(0.3 * std::sin(x) + 0.1 * std::sin(2 * x) +
                                    0.05 * std::sin(3 * x));
  }
  return samples;
}

struct VoiceModels {
  std::optional<RmvpeModel> rmvpe;
  std::optional<HubertModel> hubert;
  std::optional<RetrievalIndex> index;
  std::unique_ptr<NsfHifiGanGenerator> generator;
};

using ModelsOutcome = std::expected<VoiceModels, std::string>;

using MapOutcome = std::expected<std::unique_ptr<audio::vc::TorchWeightMap>, std::string>;

//! A weight map holding random values for every tensor of `specs`.
MapOutcome random_map(VcTorchApi& api, const std::vector<tensor::TensorSpec>& specs) {
  std::unique_ptr<audio::vc::TorchWeightMap> map = api.new_weight_map();
  RandomWeights weights(*map);
  for (const tensor::TensorSpec& t : specs) {
    if (auto inserted = weights.insert(t.name, t.shape); !inserted) {
      return std::unexpected("weight " + t.name + ": " + inserted.error().message());
    }
  }
  return map;
}

std::expected<std::unique_ptr<NsfHifiGanGenerator>, std::string> build_generator(
    VcTorchApi& api) {
  const GeneratorConfig config;
  MapOutcome map = random_map(api, audio::vc::generator_tensors(config));
  if (!map) return std::unexpected("generator " + map.error());
  auto generator = api.build_generator(config, **map);
  if (!generator) return std::unexpected("generator: " + generator.error().message());
  return std::move(*generator);
}

std::expected<RetrievalIndex, std::string> build_retrieval_index(std::size_t vectors) {
  const auto file = audio::vc::testing::build_index(
      audio::vc::testing::random_vectors(vectors, GeneratorConfig{}.content_dim, 3), 64, 4);
  auto index = RetrievalIndex::decode(audio::vc::testing::encode(file));
  if (!index) return std::unexpected("index: " + index.error().message());
  return std::move(*index);
}

//! The base assets written into `dir` (the pitch model for inputs of `samples`) and loaded as
//! the pipeline loads them; the voice's index and generator built in memory.
ModelsOutcome build_models(VcTorchApi& api, const VoiceRequest& request, std::size_t samples,
                           const std::filesystem::path& dir) {
  VoiceModels models;
  const auto rmvpe_path = dir / "rmvpe.onnx";
  audio::vc::testing::write_rmvpe_network(rmvpe_path, static_cast<std::int64_t>(samples));
  auto rmvpe = RmvpeModel::load(rmvpe_path, audio::vc::kRmvpeVoicingThreshold);
  if (!rmvpe) return std::unexpected("rmvpe: " + rmvpe.error().text());
  models.rmvpe.emplace(std::move(*rmvpe));

  const auto hubert_path = dir / "hubert_base.pt";
  audio::vc::testing::write_hubert_checkpoint(hubert_path);
  auto hubert = HubertModel::load(api, hubert_path, 0, audio::vc::RvcVersion::V2);
  if (!hubert) return std::unexpected("hubert: " + hubert.error().message());
  models.hubert.emplace(std::move(*hubert));

  auto index = build_retrieval_index(request.index_vectors);
  if (!index) return std::unexpected(index.error());
  models.index.emplace(std::move(*index));

  auto generator = build_generator(api);
  if (!generator) return std::unexpected(generator.error());
  models.generator = std::move(*generator);
  return models;
}

using VoiceOutcome = std::expected<VoiceFigures, std::string>;

//! One conversion, stage after stage.
VoiceOutcome convert_once(const VoiceModels& models, const std::vector<float>& samples,
                          VoiceFigures& figures) {
  const auto converting = Clock::now();
  auto stage = Clock::now();
  auto f0 = models.rmvpe->extract_f0(samples);
  figures.rmvpe_ms = ms_since(stage);
  if (!f0) return std::unexpected("rmvpe: " + f0.error().text());

  stage = Clock::now();
  auto content = models.hubert->forward(samples);
  figures.hubert_ms = ms_since(stage);
  if (!content) return std::unexpected("hubert: " + content.error().message());

  stage = Clock::now();
  auto blended = models.index->search(content->shape, content->values, k_top_k, k_blend);
  figures.retrieval_ms = ms_since(stage);
  if (!blended) return std::unexpected("retrieval: " + blended.error().message());

  std::vector<std::uint32_t> coarse(f0->size());
  std::transform(f0->begin(), f0->end(), coarse.begin(), audio::vc::coarse_pitch);
  auto in = audio::vc::synthesis_inputs({content->shape, std::move(*blended)}, *f0, coarse, 0);
  if (!in) return std::unexpected("synthesis inputs: " + in.error().message());
  stage = Clock::now();
  auto wave = models.generator->forward(in->content, in->pitch, in->pitch_hz, in->speaker);
  figures.generator_ms = ms_since(stage);
  if (!wave) return std::unexpected("generator: " + wave.error().message());
  figures.total_ms = ms_since(converting);

  figures.frames = static_cast<double>(in->pitch.values.size());
  figures.output_seconds = static_cast<double>(wave->size()) /
                           static_cast<double>(models.generator->config().sample_rate);
  for (const float x : *wave) {
    figures.output_peak = std::isfinite(x) ? std::max(figures.output_peak, double{std::abs(x)})
                                           : std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(figures.output_peak)) break;
  }
  return figures;
}

VoiceOutcome run_voice(VcTorchApi& api, const VoiceRequest& request) {
  const TempDir dir;
  VoiceFigures figures;
  const auto samples =
      source_samples(static_cast<std::size_t>(std::llround(request.seconds * k_input_rate)));
  const auto building = Clock::now();
  ModelsOutcome models = build_models(api, request, samples.size(), dir.path);
  if (!models) return std::unexpected(models.error());
  figures.build_ms = ms_since(building);
  figures.audio_seconds = static_cast<double>(samples.size()) / k_input_rate;
  return convert_once(*models, samples, figures);
}

runtime::Awaitable<Result<VoiceFigures>> voice_body(VoiceRequest request) {
  auto running = runtime::run_blocking_or(
      [request]() -> VoiceOutcome {
        auto api = audio::vc::vc_torch_api();
        if (!api) return std::unexpected(api.error().message());
        return run_voice(**api, request);
      },
      [](const std::string& cause) -> VoiceOutcome { return std::unexpected(join_failure(cause)); });
  VoiceOutcome figures = co_await std::move(running);
  if (!figures) co_return std::unexpected(bench_failure(figures.error()));
  co_return std::move(*figures);
}

Result<napi_value> js_voice_bench(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(request, read_voice_request(env, info));
  return napi::execute_future<VoiceFigures>(env, voice_body(*request));
}

}  // namespace vc_bench

void register_vc_bench_exports() {
  using namespace vc_bench;
  napi::register_function_export("hnswBench", napi::js_callback<js_hnsw_bench>);
  napi::register_function_export("voiceBench", napi::js_callback<js_voice_bench>);
}

}  // namespace vornek::test
