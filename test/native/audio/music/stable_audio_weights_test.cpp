// A Stable Audio checkpoint read into a weight map: the renamed tensors in the file's order with
// the two debug events, the file's failures naming it, and the Hub fetch against a fake Hub on
// 127.0.0.1 (HF_ENDPOINT), never the network.

#include "audio/music/stable_audio_weights.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../fake_vendor/fake_vendor.hpp"
#include "../../llm/event_capture.hpp"
#include "../../llm/scoped_env.hpp"
#include "../../runtime/async_support.hpp"
#include "../../temp_dir.hpp"
#include "audio/music/stable_audio_pipeline.hpp"
#include "checkpoint_writer.hpp"
#include "tensor/dtype.hpp"
#include "unbuilt_torch_api.hpp"

namespace stable_audio_weights_test {
namespace {

using namespace vornek;
using tensor::TensorSpec;
using audio::music::testing::write_random_checkpoint;
using tensor::TensorError;

constexpr const char* k_weights_target = "vornek_audio_music::backends::stable_audio::weights";

// Keeps what it was given, as f32 values, under the name it was given.
class RecordingWeightMap final : public audio::music::TorchWeightMap {
 public:
  struct Held {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
  };

  std::expected<void, TensorError> insert(const std::string& name,
                                          const tensor::WeightView& view) override {
    if (name == refused) return std::unexpected(TensorError::unsupported("cannot convert " + name));
    auto floats = tensor::floats_of_bytes(view.dtype, view.bytes);
    held[name] = Held{view.shape, floats.value_or(std::vector<float>{})};
    inserted.push_back(name);
    return {};
  }
  std::size_t size() const override { return held.size(); }
  bool contains(std::string_view name) const override { return held.contains(std::string(name)); }

  std::map<std::string, Held> held;
  std::vector<std::string> inserted;  //!< in the order of the calls
  std::string refused;                //!< a name whose insert fails
};

std::string write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

bool mapped_in_process(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(std::filesystem::canonical(path).string())) return true;
  }
  return false;
}

std::string load_text(const std::string& path, RecordingWeightMap& map,
                      tensor::Device device = tensor::Device::cpu()) {
  auto loaded = audio::music::load_stable_audio_weights(path, device, map);
  return loaded ? "ok" : loaded.error().message();
}

// Every rule's kind of name and two that pass through, in the file's order; a pass-through that
// meets the renamed name of a later tensor is replaced by it, and counts once in the total.
TEST(StableAudioWeights, RenamesEveryTensorInFileOrderAndReportsTheLoad) {
  vornek::testing::TempDir dir("vornek-stable-audio");
  const std::string path = dir.file("model.safetensors");
  const std::vector<tensor::TensorSpec> tensors = {
      {"oobleck.decoder.x", {2}},
      {"pretransform.model.encoder.pre_conv.weight", {2, 3}},
      {"pretransform.model.decoder.x", {3}},
      {"model.diffusion_model.transformer.project_in.weight", {4, 2}},
      {"conditioner.conditioners.prompt.model.shared.weight", {5, 2}},
      {"conditioner.conditioners.prompt.t5_proj.weight", {2, 2}},
      {"conditioner.conditioners.seconds_total.embedder.weight", {1}},
      {"model_ema.x", {0}},
  };
  auto written = write_random_checkpoint(path, tensors, 7);
  ASSERT_TRUE(written) << written.error().message();

  vornek::llm::testing::EventCapture capture("debug");
  RecordingWeightMap map;
  EXPECT_EQ(load_text(path, map), "ok");
  EXPECT_EQ(map.inserted, (std::vector<std::string>{
                              "oobleck.decoder.x",
                              "oobleck.encoder.pre_conv.weight",
                              "oobleck.decoder.x",
                              "dit.transformer.project_in.weight",
                              "conditioner.text_encoder.shared.weight",
                              "conditioner.t5_proj.weight",
                              "conditioner.conditioners.seconds_total.embedder.weight",
                              "model_ema.x",
                          }));
  ASSERT_EQ(map.size(), 7u);
  // The later tensor of the name stays, with its own shape and values.
  EXPECT_EQ(map.held.at("oobleck.decoder.x").shape, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(map.held.at("oobleck.decoder.x").values, (*written)[2]);
  EXPECT_EQ(map.held.at("dit.transformer.project_in.weight").values, (*written)[3]);
  EXPECT_TRUE(map.held.at("model_ema.x").values.empty());

  const std::string pass = std::string("DEBUG ") + k_weights_target +
                           " stable-audio weight key did not match any remap rule; passing "
                           "through key=";
  EXPECT_EQ(capture.take(), (std::vector<std::string>{
                                pass + "\"oobleck.decoder.x\"",
                                pass + "\"conditioner.conditioners.seconds_total.embedder.weight\"",
                                pass + "\"model_ema.x\"",
                                std::string("DEBUG ") + k_weights_target +
                                    " stable-audio weights loaded total=7 unmapped=3",
                            }));
  // The mapping is gone once the loader has returned.
  EXPECT_FALSE(mapped_in_process(path));
}

TEST(StableAudioWeights, AnEmptyCheckpointLoadsNothing) {
  vornek::testing::TempDir dir("vornek-stable-audio");
  const std::string path = dir.file("empty.safetensors");
  ASSERT_TRUE(write_random_checkpoint(path, {}, 0));
  vornek::llm::testing::EventCapture capture("debug");
  RecordingWeightMap map;
  EXPECT_EQ(load_text(path, map), "ok");
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(capture.take(), (std::vector<std::string>{std::string("DEBUG ") + k_weights_target +
                                                      " stable-audio weights loaded total=0 "
                                                      "unmapped=0"}));
}

// The file's failures name it once, quoted, before the cause; a tensor the map refuses fails
// with the map's text alone. None of them leaves a tensor in the map.
TEST(StableAudioWeights, FailuresNameTheFile) {
  vornek::testing::TempDir dir("vornek-stable-audio");
  const std::string missing = dir.file("absent.safetensors");
  const std::string nul = dir.file("a").string() + std::string("\0b", 2);
  const std::string short_file = write_bytes(dir.file("short.safetensors"), "abc");
  // A header that claims 24 bytes of data where the file holds 16.
  const std::string header = R"({"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})";
  std::string past_end(8, '\0');
  past_end[0] = static_cast<char>(header.size());
  past_end += header + std::string(16, '\0');
  const std::string past_end_file = write_bytes(dir.file("past_end.safetensors"), past_end);
  const std::string quoted_nul = "\"" + dir.file("a").string() + "\\0b\"";
  struct Case {
    const char* label;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"missing", missing,
       "path: \"" + missing + "\" cannot open: No such file or directory (os error 2)"},
      {"NUL in the path", nul,
       "path: " + quoted_nul + " file name contained an unexpected NUL byte"},
      {"too short", short_file,
       "path: \"" + short_file + "\" 3 bytes, too short for the header length"},
      {"data past the end", past_end_file,
       "path: \"" + past_end_file +
           "\" tensor 'w' has data_offsets [0, 24] outside the 16 bytes of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingWeightMap map;
    EXPECT_EQ(load_text(c.path, map), c.text);
    EXPECT_EQ(map.size(), 0u);
  }

  const std::string good = dir.file("good.safetensors");
  ASSERT_TRUE(write_random_checkpoint(good, {{"model.diffusion_model.a", {1}}}, 1));
  RecordingWeightMap refusing;
  refusing.refused = "dit.a";
  EXPECT_EQ(load_text(good, refusing), "cannot convert dit.a");
  RecordingWeightMap map;
  EXPECT_EQ(load_text(good, map, tensor::Device::cuda(0)),
            "device cuda:0 is not available: this build computes on the CPU only");
  EXPECT_EQ(map.size(), 0u);
}

// Answers every builder with a failure: these tests end before any component is built.
class UnbuiltTorchApi final : public audio::music::testing::UnbuiltTorchApi {
 public:
  std::unique_ptr<audio::music::TorchWeightMap> new_weight_map(tensor::TorchDtype) override {
    return std::make_unique<RecordingWeightMap>();
  }
};

runtime::Awaitable<std::expected<void, TensorError>> fetch_into(
    std::string repo, std::shared_ptr<RecordingWeightMap> map) {
  auto fetching =
      audio::music::fetch_stable_audio_weights(std::move(repo), tensor::Device::cpu(), map);
  std::expected<void, TensorError> fetched = co_await std::move(fetching);
  co_return fetched;
}

runtime::Awaitable<std::string> load_pipeline_text(std::shared_ptr<UnbuiltTorchApi> api,
                                                   audio::music::StableAudioConfig config) {
  const auto models = audio::music::StableAudioModels::of(config.variant);
  auto loading = audio::music::StableAudioPipeline::load_with(*api, std::move(config), models);
  auto loaded = co_await std::move(loading);
  co_return loaded ? std::string("loaded") : loaded.error().message();
}

// The Hub is the fake server; HOME an empty directory (the Hub cache goes below it, no token
// file) and HF_TOKEN unset.
class FakeVendorStableAudioWeights : public ::testing::Test {
 protected:
  std::string fetched(std::string repo, std::shared_ptr<RecordingWeightMap> map = nullptr) {
    if (!map) map = std::make_shared<RecordingWeightMap>();
    auto outcome = runtime::testing::value_of(*runtime_, fetch_into(std::move(repo), map));
    return outcome ? "ok" : outcome.error().message();
  }
  std::string file_url(const std::string& repo) const {
    return hub_.base_url() + "/" + repo + "/resolve/main/model.safetensors";
  }
  // The file as the Hub serves it: the first byte for the metadata request, then the whole.
  void serve(const std::string& repo, const std::string& bytes) {
    const std::string size = std::to_string(bytes.size());
    const std::string path = "/" + repo + "/resolve/main/model.safetensors";
    hub_.reply("GET", path, 206, bytes.substr(0, 1),
               {{"x-repo-commit", "0123456789abcdef0123456789abcdef01234567"},
                {"etag", "\"e1\""},
                {"content-range", "bytes 0-0/" + size}});
    hub_.reply("GET", path, 206, bytes,
               {{"x-repo-commit", "0123456789abcdef0123456789abcdef01234567"},
                {"etag", "\"e1\""},
                {"content-range", "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + size}});
  }

  vornek::testing::FakeVendor hub_;
  vornek::testing::TempDir home_{"vornek-stable-audio"};
  vornek::llm::testing::ScopedEnv endpoint_{"HF_ENDPOINT", hub_.base_url()};
  vornek::llm::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  vornek::llm::testing::ScopedEnv token_env_{"HF_TOKEN", nullptr};
  std::shared_ptr<runtime::Runtime> runtime_ = runtime::testing::make_runtime();
};

TEST_F(FakeVendorStableAudioWeights, FetchesTheCheckpointOfTheRepository) {
  vornek::testing::TempDir source("vornek-stable-audio");
  const std::string path = source.file("model.safetensors");
  auto written =
      write_random_checkpoint(path, {{"model.diffusion_model.a", {2, 2}}, {"b", {1}}}, 3);
  ASSERT_TRUE(written);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  serve("org/ckpt", bytes);

  auto map = std::make_shared<RecordingWeightMap>();
  EXPECT_EQ(fetched("org/ckpt", map), "ok");
  EXPECT_EQ(map->inserted, (std::vector<std::string>{"dit.a", "b"}));
  EXPECT_EQ(map->held.at("dit.a").values, (*written)[0]);
  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/org/ckpt/resolve/main/model.safetensors");
    EXPECT_FALSE(request.header("authorization"));
  }
}

// HF_TOKEN goes to the Hub with the request, never into the text of its failure.
TEST_F(FakeVendorStableAudioWeights, FetchFailuresNameTheRepository) {
  {
    vornek::llm::testing::ScopedEnv token("HF_TOKEN", "hf_pipeline_secret");
    hub_.reply("GET", "*", 404, "Entry not found");
    EXPECT_EQ(fetched("org/ckpt"),
              "hf-hub fetch failed for org/ckpt: request error: HTTP status 404 Not Found for "
              "url (" +
                  file_url("org/ckpt") + ")");
  }
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].header("authorization"), "Bearer hf_pipeline_secret");
  // A repository id that could name another path is refused before any request.
  for (const char* repo : {"../x", "a/..", "a\\b", "/etc", "a//b"}) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(fetched(repo), "hf-hub fetch failed for " + std::string(repo) +
                                 ": invalid repo id '" + std::string(repo) + "'");
  }
  EXPECT_EQ(hub_.requests().size(), 1u);
  vornek::llm::testing::ScopedEnv no_http("HF_ENDPOINT", "ftp://127.0.0.1");
  EXPECT_EQ(fetched("org/ckpt"),
            "hf-hub init failed: HF_ENDPOINT is not an http or https URL without user "
            "information");
  EXPECT_EQ(hub_.requests().size(), 1u);
}

// The pipeline's load: a local file is read and the Hub never asked, even when the file is
// missing; without one, the Hub's failure is the Tensor error.
TEST_F(FakeVendorStableAudioWeights, PipelineLoadAsksTheHubOnlyWithoutALocalFile) {
  auto api = std::make_shared<UnbuiltTorchApi>();
  const std::string missing = home_.file("absent.safetensors");
  audio::music::StableAudioConfig local;
  local.hf_repo = "org/ckpt";
  local.tokenizer_path = home_.file("tokenizer.json");
  local.local_weights_path = missing;
  EXPECT_EQ(runtime::testing::value_of(*runtime_, load_pipeline_text(api, local)),
            "libtorch error: path: \"" + missing +
                "\" cannot open: No such file or directory (os error 2)");
  EXPECT_TRUE(hub_.requests().empty());

  hub_.reply("GET", "*", 404, "Entry not found");
  audio::music::StableAudioConfig fetched_config = local;
  fetched_config.local_weights_path.reset();
  fetched_config.variant = audio::music::StableAudioVariant::Open1_0;
  EXPECT_EQ(runtime::testing::value_of(*runtime_, load_pipeline_text(api, fetched_config)),
            "libtorch error: hf-hub fetch failed for org/ckpt: request error: HTTP status 404 Not "
            "Found for url (" +
                file_url("org/ckpt") + ")");
  ASSERT_EQ(hub_.requests().size(), 1u);
  fetched_config.hf_repo = "../x";
  EXPECT_EQ(runtime::testing::value_of(*runtime_, load_pipeline_text(api, fetched_config)),
            "libtorch error: hf-hub fetch failed for ../x: invalid repo id '../x'");
  EXPECT_EQ(hub_.requests().size(), 1u);
}

}  // namespace
}  // namespace stable_audio_weights_test
