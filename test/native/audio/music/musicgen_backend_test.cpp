// The MusicGen and AudioGen back-ends over a fake Hub on 127.0.0.1 (HF_ENDPOINT) serving a tiny
// checkpoint and the test tokenizer, a fake model library and a generation of our own: what is
// refused before any download, the load done once and retried after a failure, generations one
// at a time on the model, the WAV and the streamed chunks of each back-end.

#include "audio/music/musicgen_backend.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../fake_vendor/fake_vendor.hpp"
#include "../../llm/scoped_env.hpp"
#include "../../runtime/async_support.hpp"
#include "../../temp_dir.hpp"
#include "audio/wav_writer.hpp"
#include "checkpoint_writer.hpp"
#include "runtime/task.hpp"
#include "tokenizer/tokenizer.hpp"
#include "unbuilt_torch_api.hpp"

namespace vornek::audio::music::testing {
namespace musicgen_backend_test {
namespace {

using runtime::Awaitable;
using tensor::TensorError;

constexpr const char* k_commit = "0123456789abcdef0123456789abcdef01234567";
const std::string k_tokenizer_path = std::string(VORNEK_MUSIC_FIXTURES) + "/t5_tokenizer.json";

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds only the names it was given.
class NameMap final : public TorchWeightMap {
 public:
  std::expected<void, TensorError> insert(const std::string& name,
                                          const tensor::WeightView&) override {
    names.push_back(name);
    return {};
  }
  std::size_t size() const override { return names.size(); }
  bool contains(std::string_view name) const override {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  std::vector<std::string> names;
};

// A model no generation here calls into: the generation seam stands in for the token loop. It
// counts itself in `alive` while it exists.
class InertMusicGen final : public TorchMusicGen {
 public:
  InertMusicGen(std::size_t tensors, std::atomic<int>& alive) : tensors(tensors), alive(alive) {
    ++alive;
  }
  ~InertMusicGen() override { --alive; }
  std::expected<HostArray, TensorError> encode_text(std::span<const std::uint32_t>) override {
    return std::unexpected(TensorError::library("inert"));
  }
  std::expected<std::vector<std::vector<float>>, TensorError> last_logits(
      std::span<const std::uint32_t>, std::size_t, const HostArray&) override {
    return std::unexpected(TensorError::library("inert"));
  }
  std::expected<std::unique_ptr<TorchMusicGenSteps>, TensorError> start_guided(
      const HostArray&, const HostArray&, std::size_t) override {
    return std::unexpected(TensorError::library("inert"));
  }
  std::expected<std::vector<float>, TensorError> decode_codes(std::span<const std::uint32_t>,
                                                              std::size_t) override {
    return std::unexpected(TensorError::library("inert"));
  }
  std::size_t position_rows() const override { return 0; }
  const std::size_t tensors;  //!< how many the weight map held at the build
  std::atomic<int>& alive;
};

// Builds an inert model from a map that holds "decoder.w", counting the builds and keeping the
// configuration it was given.
class FakeMusicGenApi final : public UnbuiltTorchApi {
 public:
  std::unique_ptr<TorchWeightMap> new_weight_map(tensor::TorchDtype) override {
    return std::make_unique<NameMap>();
  }
  std::expected<std::unique_ptr<TorchMusicGen>, TensorError> build_musicgen(
      const MusicGenConfig& config, const TorchWeightMap& weights,
      std::string_view scope) override {
    ++builds;
    hidden_size = config.decoder.hidden_size;
    if (!scope.empty() || !weights.contains("decoder.w")) {
      return std::unexpected(TensorError::shape("missing tensor decoder.w"));
    }
    return std::make_unique<InertMusicGen>(weights.size(), models_alive);
  }
  std::atomic<int> builds{0};
  std::atomic<int> models_alive{0};
  std::atomic<std::int64_t> hidden_size{0};
};

// Stands in for the token loop: 20000 samples per second of the request (sample i is i / 1e5),
// none for "silence", a failure for "fail", an exception for "throw" (as the tensor library may
// raise); "hold" lasts until released. It checks that it was
// handed the loaded tokenizer and model, and records how many generations ran at once.
struct FakeGeneration {
  MusicGenGenerate function() {
    return [this](const tokenizer::Tokenizer& tokenizer, TorchMusicGen& model,
                  const MusicGenConfig&, std::string_view prompt,
                  float duration_seconds) -> std::expected<std::vector<float>, MusicError> {
      const int now = ++active;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      while (prompt == "hold" && !released)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --active;
      ++calls;
      if (tokenizer.vocab_size() == 0 || dynamic_cast<InertMusicGen*>(&model) == nullptr) {
        return std::unexpected(MusicError::other("not the loaded model"));
      }
      if (prompt == "fail") return std::unexpected(MusicError::tensor("decode exploded"));
      if (prompt == "throw") throw std::runtime_error("out of memory");
      if (prompt == "silence") return std::vector<float>{};
      return samples_for(duration_seconds);
    };
  }
  static std::vector<float> samples_for(float duration_seconds) {
    std::vector<float> values(static_cast<std::size_t>(duration_seconds * 20000.0f));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 1e5f;
    return values;
  }
  std::atomic<bool> released{false};  //!< lets a "hold" generation end
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
};

std::string text_of(const std::expected<MusicOutput, MusicError>& outcome) {
  return outcome ? "ok" : outcome.error().message();
}

Awaitable<std::expected<MusicOutput, MusicError>> generate(std::shared_ptr<MusicBackend> backend,
                                                           std::string prompt, float seconds) {
  auto generating = backend->generate_music(std::move(prompt), seconds);
  std::expected<MusicOutput, MusicError> output = co_await std::move(generating);
  co_return output;
}

Awaitable<std::expected<MusicOutput, MusicError>> generate_sfx(
    std::shared_ptr<MusicBackend> backend, std::string prompt, float seconds) {
  auto generating = backend->generate_sfx(std::move(prompt), seconds);
  std::expected<MusicOutput, MusicError> output = co_await std::move(generating);
  co_return output;
}

Awaitable<std::expected<MusicStream, MusicError>> start_stream(
    std::shared_ptr<MusicBackend> backend, std::string prompt, float seconds) {
  auto starting = backend->stream_generate_music(std::move(prompt), seconds);
  std::expected<MusicStream, MusicError> stream = co_await std::move(starting);
  co_return stream;
}

// The stream's items until it ends, or up to `limit` of them; the stream is dropped after.
struct Drained {
  std::optional<MusicError> refused;  //!< the call itself failed
  std::vector<MusicStreamItem> items;
};

Awaitable<Drained> drain(std::shared_ptr<MusicBackend> backend, std::string prompt, float seconds,
                         bool sfx = false,
                         std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  auto starting = sfx ? backend->stream_generate_sfx(std::move(prompt), seconds)
                      : backend->stream_generate_music(std::move(prompt), seconds);
  std::expected<MusicStream, MusicError> stream = co_await std::move(starting);
  Drained drained;
  if (!stream) {
    drained.refused = std::move(stream.error());
    co_return drained;
  }
  while (drained.items.size() < limit) {
    auto receiving = stream->recv();
    std::optional<MusicStreamItem> item = co_await std::move(receiving);
    if (!item) break;
    drained.items.push_back(std::move(*item));
  }
  co_return drained;
}

Awaitable<std::string> load(std::shared_ptr<MusicBackend> backend) {
  auto loading = backend->load();
  std::expected<void, AudioError> loaded = co_await std::move(loading);
  co_return loaded ? std::string("ok") : loaded.error().message();
}

Awaitable<bool> is_loaded(std::shared_ptr<MusicBackend> backend) {
  auto asking = backend->is_loaded();
  co_return co_await std::move(asking);
}

Awaitable<bool> unload(std::shared_ptr<MusicBackend> backend) {
  auto unloading = backend->unload();
  std::expected<void, AudioError> unloaded = co_await std::move(unloading);
  co_return unloaded.has_value();
}

// The Hub is the fake server; HOME an empty directory (the default Hub cache goes below it, no
// token file) and HF_TOKEN unset.
class FakeVendorMusicGenBackend : public ::testing::Test {
 protected:
  FakeVendorMusicGenBackend() {
    const std::string path = home_.file("source.safetensors");
    EXPECT_TRUE(write_random_checkpoint(path, {{"decoder.w", {2, 2}}, {"decoder.b", {2}}}, 5));
    checkpoint_ = file_bytes(path);
    tokenizer_ = file_bytes(k_tokenizer_path);
  }

  // One file as the Hub serves it: the first byte for the metadata request, then the whole.
  void serve_file(const std::string& repo, const std::string& revision, const std::string& file,
                  const std::string& bytes, const std::string& etag) {
    const std::string size = std::to_string(bytes.size());
    const std::string path = "/" + repo + "/resolve/" + revision + "/" + file;
    const std::vector<std::pair<std::string, std::string>> meta{{"x-repo-commit", k_commit},
                                                                {"etag", "\"" + etag + "\""}};
    auto with_range = [&](std::string range) {
      auto headers = meta;
      headers.emplace_back("content-range", std::move(range));
      return headers;
    };
    hub_.reply("GET", path, 206, bytes.substr(0, 1), with_range("bytes 0-0/" + size));
    hub_.reply("GET", path, 206, bytes,
               with_range("bytes 0-" + std::to_string(bytes.size() - 1) + "/" + size));
  }
  void serve(const std::string& repo, const std::string& revision = "main",
             std::optional<std::string> checkpoint = std::nullopt,
             std::optional<std::string> tokenizer = std::nullopt) {
    serve_file(repo, revision, "model.safetensors", checkpoint.value_or(checkpoint_), "e1");
    serve_file(repo, revision, "tokenizer.json", tokenizer.value_or(tokenizer_), "e2");
  }

  MusicGenSeams seams() { return {.api = &api_, .generate = generation_.function()}; }
  MusicGenConfig tiny_config() {
    MusicGenConfig config = MusicGenConfig::musicgen(MusicGenVariant::Small);
    config.decoder.hidden_size = 8;
    return config;
  }
  std::shared_ptr<MusicBackend> musicgen(MusicGenOptions options = {}) {
    options.cache_dir = cache_.path().string();
    return make_musicgen_backend(std::move(options), tiny_config(), seams());
  }
  std::shared_ptr<MusicBackend> audiogen(AudioGenOptions options = {}) {
    options.cache_dir = cache_.path().string();
    return make_audiogen_backend(std::move(options), tiny_config(), seams());
  }

  template <class T>
  T run(Awaitable<T> body) {
    return runtime::testing::value_of(*runtime_, std::move(body));
  }
  std::vector<std::string> request_targets() {
    std::vector<std::string> targets;
    for (const auto& request : hub_.requests()) targets.push_back(request.target);
    return targets;
  }

  vornek::testing::FakeVendor hub_;
  vornek::testing::TempDir home_{"vornek-musicgen"};
  vornek::testing::TempDir cache_{"vornek-musicgen"};
  vornek::llm::testing::ScopedEnv endpoint_{"HF_ENDPOINT", hub_.base_url()};
  vornek::llm::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  vornek::llm::testing::ScopedEnv token_env_{"HF_TOKEN", nullptr};
  FakeMusicGenApi api_;
  FakeGeneration generation_;
  std::string checkpoint_;
  std::string tokenizer_;
  std::shared_ptr<runtime::Runtime> runtime_ = runtime::testing::make_runtime();
};

// Every refusal comes before the model is asked for: no request reaches the Hub, nothing is
// loaded, and the stream call fails itself.
TEST_F(FakeVendorMusicGenBackend, RefusesBadRequestsBeforeAnyDownload) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    bool audio;
    float cap;
    const char* prompt;
    float seconds;
    std::string text;
  };
  const std::string positive = "invalid input: duration_seconds must be positive and finite, got ";
  const Case cases[] = {
      {false, 30, "   ", 5, "invalid input: prompt is empty"},
      {true, 30, "\t \n", 5, "invalid input: prompt is empty"},
      {false, 30, "   ", nan, "invalid input: prompt is empty"},
      {false, 30, "rain", 0, positive + "0"},
      {false, 30, "rain", -1, positive + "-1"},
      {true, 30, "rain", nan, positive + "NaN"},
      {false, 30, "rain", inf, positive + "inf"},
      {false, 30, "rain", -inf, positive + "-inf"},
      {false, 90, "rain", 61, "invalid input: max 60s for MusicGen (got 61s)"},
      {true, 120, "rain", 60.5, "invalid input: max 60s for AudioGen (got 60.5s)"},
      {false, nan, "rain", 61, "invalid input: max 60s for MusicGen (got 61s)"},
      {false, 30, "rain", 45, "invalid input: requested duration 45s exceeds configured cap 30s"},
      {true, 12.5, "rain", 13,
       "invalid input: requested duration 13s exceeds configured cap 12.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.audio ? "AudioGen " : "MusicGen ") + c.prompt + " " +
                 std::to_string(c.seconds));
    const std::string& text = c.text;
    auto backend = c.audio ? audiogen({.max_duration_seconds = c.cap})
                           : musicgen({.max_duration_seconds = c.cap});
    EXPECT_EQ(text_of(run(generate(backend, c.prompt, c.seconds))), text);
    EXPECT_EQ(text_of(run(generate_sfx(backend, c.prompt, c.seconds))), text);
    const Drained drained = run(drain(backend, c.prompt, c.seconds));
    ASSERT_TRUE(drained.refused);
    EXPECT_EQ(drained.refused->message(), text);
    EXPECT_FALSE(run(is_loaded(backend)));
  }
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(api_.builds, 0);
}

// The fixed limit is inclusive, and a NaN cap is no cap: both reach the model.
TEST_F(FakeVendorMusicGenBackend, AcceptsTheLimitsThemselves) {
  serve("facebook/musicgen-small");
  auto backend = musicgen({.max_duration_seconds = 120});
  EXPECT_EQ(text_of(run(generate(backend, "rain", 60))), "ok");
  serve("o/uncapped");
  auto uncapped = audiogen(
      {.repo_id = "o/uncapped", .max_duration_seconds = std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(text_of(run(generate(uncapped, "rain", 59))), "ok");
  serve("o/capped");
  auto capped = audiogen({.repo_id = "o/capped", .max_duration_seconds = 2});
  EXPECT_EQ(text_of(run(generate(capped, "rain", 2))), "ok");
}

TEST_F(FakeVendorMusicGenBackend, IdsFollowTheVariantOrStayFixed) {
  EXPECT_EQ(musicgen()->id(), "facebook/musicgen-small");
  EXPECT_EQ(musicgen({.variant = MusicGenVariant::Medium})->id(), "facebook/musicgen-medium");
  EXPECT_EQ(musicgen({.variant = MusicGenVariant::Large})->id(), "facebook/musicgen-large");
  EXPECT_EQ(audiogen()->id(), "audiogen-medium");
  EXPECT_EQ(audiogen({.repo_id = "org/other"})->id(), "audiogen-medium");
  EXPECT_EQ(musicgen()->kind(), "music");
}

// The WAV of each back-end at its own rate, one channel, its duration the samples' length; the
// model was built once from the fetched checkpoint with the back-end's configuration.
TEST_F(FakeVendorMusicGenBackend, GeneratesAWavFileAtEachBackendsRate) {
  serve("facebook/musicgen-medium");
  auto music = musicgen({.variant = MusicGenVariant::Medium});
  std::expected<MusicOutput, MusicError> clip = run(generate(music, "rain", 1.5f));
  ASSERT_TRUE(clip) << clip.error().message();
  const std::vector<float> samples = FakeGeneration::samples_for(1.5f);
  EXPECT_EQ(*clip, (MusicOutput{encode_wav_pcm16(samples, 32000, 1), 30000.0f / 32000.0f, 32000, 1,
                                AudioFormat::Wav}));
  EXPECT_EQ(api_.builds, 1);
  EXPECT_EQ(api_.hidden_size, 8);
  EXPECT_EQ(request_targets(), (std::vector<std::string>{
                                   "/facebook/musicgen-medium/resolve/main/model.safetensors",
                                   "/facebook/musicgen-medium/resolve/main/model.safetensors",
                                   "/facebook/musicgen-medium/resolve/main/tokenizer.json",
                                   "/facebook/musicgen-medium/resolve/main/tokenizer.json",
                               }));

  serve("org/sfx", "v2");
  auto sound = audiogen({.repo_id = "org/sfx", .revision = "v2"});
  clip = run(generate_sfx(sound, "door", 0.5f));
  ASSERT_TRUE(clip) << clip.error().message();
  EXPECT_EQ(*clip, (MusicOutput{encode_wav_pcm16(FakeGeneration::samples_for(0.5f), 16000, 1),
                                10000.0f / 16000.0f, 16000, 1, AudioFormat::Wav}));
  EXPECT_EQ(hub_.requests().back().target, "/org/sfx/resolve/v2/tokenizer.json");
}

// Two first calls together download and build once; the second waits for the first's model.
// Their generations then run one after the other on it.
TEST_F(FakeVendorMusicGenBackend, LoadsOnceAndGeneratesOneAtATime) {
  serve("facebook/musicgen-small");
  auto backend = musicgen();
  auto first = runtime::spawn(*runtime_, generate(backend, "rain", 0.5f));
  auto second = runtime::spawn(*runtime_, generate(backend, "wind", 0.5f));
  auto third = runtime::spawn(*runtime_, drain(backend, "hail", 0.5f));
  for (auto* handle : {&first, &second}) {
    auto done = runtime::testing::finish(*handle);
    ASSERT_TRUE(done);
    EXPECT_EQ(text_of(*done), "ok");
  }
  auto streamed = runtime::testing::finish(third);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->items.size(), 1u);
  EXPECT_EQ(hub_.requests().size(), 4u);
  EXPECT_EQ(api_.builds, 1);
  EXPECT_EQ(generation_.calls, 3);
  EXPECT_EQ(generation_.most, 1);
}

// A caller that stops waiting does not free the model while its generation still runs on it:
// the next generation starts only once the first has ended.
TEST_F(FakeVendorMusicGenBackend, AnAbandonedGenerationKeepsTheModelUntilItEnds) {
  serve("facebook/musicgen-small");
  auto backend = musicgen();
  auto held = runtime::spawn(*runtime_, generate(backend, "hold", 0.5f));
  ASSERT_TRUE(runtime::testing::eventually([&] { return generation_.active == 1; }));
  held.abort();
  auto abandoned = runtime::testing::finish(held);
  ASSERT_FALSE(abandoned) << text_of(*abandoned);
  EXPECT_TRUE(abandoned.error().is_cancelled()) << abandoned.error().message();
  auto next = runtime::spawn(*runtime_, generate(backend, "rain", 0.5f));
  EXPECT_FALSE(runtime::testing::eventually([&] { return generation_.active == 2; },
                                            std::chrono::milliseconds(200)));
  generation_.released = true;
  auto done = runtime::testing::finish(next);
  ASSERT_TRUE(done);
  EXPECT_EQ(text_of(*done), "ok");
  EXPECT_EQ(generation_.most, 1);
  EXPECT_EQ(generation_.calls, 2);
}

// Unloading keeps the model: it stays loaded and is not fetched or built again.
TEST_F(FakeVendorMusicGenBackend, StaysLoadedAfterUnload) {
  serve("facebook/musicgen-small");
  auto backend = musicgen();
  EXPECT_FALSE(run(is_loaded(backend)));
  EXPECT_EQ(run(load(backend)), "ok");
  EXPECT_TRUE(run(is_loaded(backend)));
  EXPECT_TRUE(run(unload(backend)));
  EXPECT_TRUE(run(is_loaded(backend)));
  EXPECT_EQ(text_of(run(generate(backend, "rain", 0.5f))), "ok");
  EXPECT_EQ(run(load(backend)), "ok");
  EXPECT_EQ(hub_.requests().size(), 4u);
  EXPECT_EQ(api_.builds, 1);
}

// A failed load leaves the back-end unloaded and the next call starts again from the fetch;
// through load() the failure is the audio error's I/O text.
TEST_F(FakeVendorMusicGenBackend, RetriesTheLoadAfterAFailure) {
  const std::string url =
      hub_.base_url() + "/facebook/musicgen-small/resolve/main/model.safetensors";
  hub_.reply("GET", "/facebook/musicgen-small/resolve/main/model.safetensors", 404,
             "Entry not found");
  auto backend = musicgen();
  EXPECT_EQ(run(load(backend)),
            "io: hf-hub fetch failed for facebook/musicgen-small: request error: HTTP status 404 "
            "Not Found for url (" +
                url + ")");
  EXPECT_FALSE(run(is_loaded(backend)));
  EXPECT_EQ(hub_.requests().size(), 1u);
  serve("facebook/musicgen-small");
  EXPECT_EQ(text_of(run(generate(backend, "rain", 0.5f))), "ok");
  EXPECT_TRUE(run(is_loaded(backend)));
  EXPECT_EQ(hub_.requests().size(), 5u);
}

// A repository id or revision that could name another path never reaches the Hub.
TEST_F(FakeVendorMusicGenBackend, RefusesPathLikeRepositoriesAndRevisions) {
  struct Case {
    AudioGenOptions options;
    const char* text;
  };
  const Case cases[] = {
      {{.repo_id = "org/sfx", .revision = "../x"},
       "hf-hub fetch failed for org/sfx: invalid revision '../x'"},
      {{.repo_id = "org/sfx", .revision = ".."},
       "hf-hub fetch failed for org/sfx: invalid revision '..'"},
      {{.repo_id = "../x"}, "hf-hub fetch failed for ../x: invalid repo id '../x'"},
      {{.repo_id = "a/../../b"}, "hf-hub fetch failed for a/../../b: invalid repo id 'a/../../b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto backend = audiogen(c.options);
    EXPECT_EQ(text_of(run(generate(backend, "door", 1))), c.text);
    EXPECT_FALSE(run(is_loaded(backend)));
  }
  EXPECT_TRUE(hub_.requests().empty());
}

// The files fetched but unusable: each failure of its own kind, the back-end left unloaded.
TEST_F(FakeVendorMusicGenBackend, ReportsUnusableModelFiles) {
  const std::string header = R"({"decoder.w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]}})";
  std::string past_end(8, '\0');
  past_end[0] = static_cast<char>(header.size());
  past_end += header + std::string(16, '\0');
  const std::string other_names = [&] {
    const std::string path = home_.file("other.safetensors");
    EXPECT_TRUE(write_random_checkpoint(path, {{"encoder.w", {1}}}, 1));
    return file_bytes(path);
  }();
  struct Case {
    const char* repo;
    std::optional<std::string> checkpoint;
    std::optional<std::string> tokenizer;
    const char* starts;
    const char* ends;
  };
  const Case cases[] = {
      {"o/tok", std::nullopt, "{\"not\": \"a tokenizer\"", "tokenizer load failed: ", ""},
      {"o/past", past_end, std::nullopt, "libtorch error: path: \"",
       "\" tensor 'decoder.w' has data_offsets [0, 24] outside the 16 bytes of data"},
      {"o/names", other_names, std::nullopt, "libtorch error: missing tensor decoder.w", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    serve(c.repo, "main", c.checkpoint, c.tokenizer);
    auto backend = audiogen({.repo_id = c.repo});
    const std::string text = text_of(run(generate(backend, "door", 1)));
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << text;
    EXPECT_FALSE(run(is_loaded(backend)));
  }
}

bool all_final_flags_on_last_only(const std::vector<MusicStreamItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i] || items[i]->is_final != (i + 1 == items.size())) return false;
  }
  return true;
}

// Half-second chunks of the whole clip, in order, the last one final and maybe shorter, none
// timed.
TEST_F(FakeVendorMusicGenBackend, StreamsHalfSecondChunks) {
  serve("facebook/musicgen-small");
  serve("org/sfx");
  struct Case {
    std::shared_ptr<MusicBackend> backend;
    bool sfx;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {musicgen(), false, {16000, 16000, 8000}},
      {audiogen({.repo_id = "org/sfx"}), true, {8000, 8000, 8000, 8000, 8000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend->id());
    const Drained drained = run(drain(c.backend, "rain", 2, c.sfx));
    ASSERT_FALSE(drained.refused);
    std::vector<std::size_t> sizes;
    std::vector<float> joined;
    for (const MusicStreamItem& item : drained.items) {
      ASSERT_TRUE(item) << item.error().message();
      EXPECT_FALSE(item->elapsed_seconds);
      sizes.push_back(item->samples.size());
      joined.insert(joined.end(), item->samples.begin(), item->samples.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_TRUE(all_final_flags_on_last_only(drained.items));
    EXPECT_EQ(joined, FakeGeneration::samples_for(2));
  }
}

// A failed generation is the stream's one item, a thrown one too (not an empty stream, which
// would read as silence); an empty clip ends the stream without any. The model stays loaded and
// free for the next request.
TEST_F(FakeVendorMusicGenBackend, StreamsAFailureAsItsOnlyItemAndSilenceAsNone) {
  serve("facebook/musicgen-small");
  auto backend = musicgen();
  const std::pair<const char*, const char*> failures[] = {
      {"fail", "libtorch error: decode exploded"},
      {"throw", "blocking task join failed: out of memory"},
  };
  for (const auto& [prompt, text] : failures) {
    SCOPED_TRACE(prompt);
    const Drained failed = run(drain(backend, prompt, 1));
    ASSERT_FALSE(failed.refused);
    ASSERT_EQ(failed.items.size(), 1u);
    ASSERT_FALSE(failed.items[0]);
    EXPECT_EQ(failed.items[0].error().message(), text);
    EXPECT_EQ(text_of(run(generate(backend, prompt, 1))), text);
  }
  const Drained silent = run(drain(backend, "silence", 1));
  ASSERT_FALSE(silent.refused);
  EXPECT_TRUE(silent.items.empty());
  EXPECT_EQ(text_of(run(generate(backend, "rain", 1))), "ok");
}

// A consumer that stops reading while the worker waits on the full queue frees the worker, and
// with it the model: a later generation completes.
TEST_F(FakeVendorMusicGenBackend, ADroppedStreamReleasesTheModel) {
  serve("facebook/musicgen-small");
  auto backend = musicgen({.max_duration_seconds = 60});
  // 40 chunks, of which one is read and four more queue.
  const Drained one = run(drain(backend, "rain", 32, false, 1));
  ASSERT_EQ(one.items.size(), 1u);
  EXPECT_EQ(text_of(run(generate(backend, "rain", 0.5f))), "ok");
  EXPECT_EQ(generation_.most, 1);
}

// A stream's worker keeps the model it generates on once the back-end and the stream are gone,
// and lets it go when it ends.
TEST_F(FakeVendorMusicGenBackend, ADetachedWorkerKeepsTheModelUntilItEnds) {
  serve("facebook/musicgen-small");
  {
    auto backend = musicgen();
    std::expected<MusicStream, MusicError> stream = run(start_stream(backend, "hold", 1));
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE(runtime::testing::eventually([&] { return generation_.active == 1; }));
  }
  EXPECT_EQ(api_.models_alive, 1);
  generation_.released = true;
  EXPECT_TRUE(runtime::testing::eventually([&] { return api_.models_alive == 0; }));
  EXPECT_EQ(generation_.calls, 1);
}

}  // namespace
}  // namespace musicgen_backend_test
}  // namespace vornek::audio::music::testing
