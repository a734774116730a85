// The back-end's own logic, before any model: the identity, shared state, the order of a
// profile load's refusals, registration, and how a PCM stream is cut into blocks (an unknown
// voice fails every block, so the stream's items show the cutting without models).

#include "audio/vc/rvc_backend.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../../llm/scoped_env.hpp"
#include "../../runtime/async_support.hpp"
#include "../../temp_dir.hpp"
#include "audio/vc/vc_folding.hpp"
#include "runtime/task.hpp"

namespace vornek::audio::vc::testing {
namespace {

namespace fs = std::filesystem;
using runtime::testing::make_runtime;
using runtime::testing::value_of;

using vornek::testing::TempDir;

// Runs the load to its end on the runtime and keeps only the refusal. A nullopt means that the
// profile loaded, so a caller may dereference the result only where a refusal is certain.
std::optional<VcError> profile_error(runtime::Runtime& runtime, const RvcBackend& backend,
                                     std::string id) {
  auto loaded = value_of(runtime, backend.load_voice_profile(std::move(id)));
  if (loaded) return std::nullopt;
  return loaded.error();
}

TEST(RvcBackendTest, IdentityAndSharedState) {
  const RvcBackend backend;
  EXPECT_EQ(backend.id(), "rvc");
  EXPECT_EQ(backend.kind(), "voice-conversion");
  EXPECT_EQ(backend.top_k, 8u);
  EXPECT_EQ(backend.retrieval_blend, 0.75f);
  EXPECT_EQ(backend.rvc_version, RvcVersion::V2);
  const RvcBackend copy = backend;
  // A copy shares the state of its source, while a separately constructed back-end has its own.
  // Both checks are needed, or a predicate with one fixed answer would pass.
  EXPECT_TRUE(copy.shares_state_with(backend));
  EXPECT_FALSE(RvcBackend().shares_state_with(backend));
}

// The voice directory grows by one file per step, and each step moves the load on to its next
// refusal: the directory, model.pth, index.bin, meta.toml, then the index's content. Reordering
// the writes would change which refusal is seen.
TEST(RvcBackendTest, ProfileRefusalsInOrder) {
  auto runtime = make_runtime();
  const TempDir root("vornek-rvc");
  // Declared after the directory, so it is destroyed first and the variable does not outlive the
  // path it names.
  const llm::testing::ScopedEnv dir("VORNEK_RVC_VOICE_DIR", root.path().string());
  const RvcBackend backend;
  const std::string base = root.path().string();
  auto not_found = [&](const std::string& id) {
    // The identifier is echoed as given and the path is joined without being normalised: ".."
    // stays as a last component, and "" leaves only a trailing separator.
    return "target voice not found: " + id + ": directory " + (root.path() / id).string() +
           " does not exist (see $VORNEK_RVC_VOICE_DIR)";
  };

  // Each refused identifier would reach a complete voice if it were taken as a path: "x" for
  // the identifier cut at its NUL, "a/b" below the root, the root itself for "" and "..".
  for (const char* voice : {"x", "a/b", "."}) {
    // One-byte files are enough here. An identifier wrongly taken as a path would get past the
    // checks for existence and fail with a different message.
    root.write(fs::path(voice) / "model.pth", "m");
    root.write(fs::path(voice) / "index.bin", "i");
  }
  // The explicit length 3 keeps the NUL and the "y"; built from the literal alone, the string
  // would end at the NUL and be plain "x". "absent" is the ordinary case, a well-formed name
  // without a directory.
  for (const std::string& id : {std::string(""), std::string(".."), std::string("a/b"),
                                std::string("x\0y", 3), std::string("absent")}) {
    auto error = profile_error(*runtime, backend, id);
    ASSERT_TRUE(error) << id;
    EXPECT_EQ(error->message(), not_found(id)) << id;
  }

  // Writing any file creates the directory "v", so the refusal moves from the directory to the
  // first file it lacks.
  root.write("v/placeholder", "");
  EXPECT_EQ(profile_error(*runtime, backend, "v")->message(),
            "target voice not found: v: missing model.pth at " + base + "/v/model.pth");
  // The content is no checkpoint, yet the next refusal concerns index.bin: both files must exist
  // before either is parsed.
  root.write("v/model.pth", "not read yet");
  EXPECT_EQ(profile_error(*runtime, backend, "v")->message(),
            "target voice not found: v: missing index.bin at " + base + "/v/index.bin");
  root.write("v/index.bin", "not an index");
  // The index is already unreadable at this point, so a refusal that names meta.toml shows that
  // the metadata is parsed first. -1 is a valid TOML integer but lies outside u32.
  root.write("v/meta.toml", "sample_rate_hz = -1\n");
  EXPECT_EQ(profile_error(*runtime, backend, "v")->message(),
            "model load failed: v: parse " + base + "/v/meta.toml: sample_rate_hz must be u32");
  root.write("v/meta.toml", "sample_rate_hz = 48000\n");
  // With the metadata valid, the bad index is reported although model.pth is just as unreadable,
  // so the index is loaded ahead of the model.
  const VcError bad_index = *profile_error(*runtime, backend, "v");
  EXPECT_EQ(bad_index.kind(), VcError::Kind::ModelLoad);
  // Only the prefix is compared, because the deserializer's own reason follows it.
  EXPECT_TRUE(bad_index.message().starts_with("model load failed: v: load " + base +
                                              "/v/index.bin: retrieval index (de)serialization "
                                              "failed: "))
      << bad_index.message();
}

TEST(RvcBackendTest, RegistrationIsRefused) {
  auto runtime = make_runtime();
  RvcBackend backend;
  auto refused = value_of(*runtime, backend.register_target_voice({"a", "b"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VcError::Kind::Unsupported);
  // The message check below uses the same constant as its expectation and would follow an edit to
  // it; the fixed length notices an edit that changes the size.
  EXPECT_EQ(refused.error().text().size(), 192u);
  EXPECT_EQ(refused.error().message(), "capability not supported: " +
                                           std::string(kRegistrationRefusal));
}

// Each call carries two faults, the unknown voice and an unusable input. VoiceNotFound from both
// shows that the voice is looked up before the samples or the file are considered.
TEST(RvcBackendTest, UnknownVoiceWinsOverEmptyInputAndMissingSource) {
  auto runtime = make_runtime();
  const TempDir root("vornek-rvc");
  const llm::testing::ScopedEnv dir("VORNEK_RVC_VOICE_DIR", root.path().string());
  RvcBackend backend;
  auto converted = value_of(*runtime, backend.convert_samples({}, "nobody"));
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().kind(), VcError::Kind::VoiceNotFound);
  auto file = value_of(*runtime, backend.convert_voice("/no/such/source.wav", "nobody"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), VcError::Kind::VoiceNotFound);
}

// Queues the whole input and closes it before the conversion starts, then collects items until the
// stream ends. The back-end is taken by value, so the coroutine frame holds its own copy across
// suspensions.
runtime::Awaitable<std::vector<VcStreamItem>> stream_items(RvcBackend backend,
                                                           std::vector<std::size_t> blocks) {
  // Nothing receives while the blocks are being queued, so the channel must hold all of them or
  // the blocking send would stall this coroutine. The extra slot also keeps the capacity at 1 when
  // there are no blocks.
  auto [sender, input] = runtime::bounded_channel<std::vector<float>>(blocks.size() + 1);
  for (std::size_t length : blocks) {
    auto sent = sender.send_blocking(std::vector<float>(length, 0.1f));
    EXPECT_TRUE(sent);
  }
  // Marks the end of the input, which lets a last partial block be converted and the loop below
  // finish.
  sender.close();
  auto starting = backend.stream_convert_pcm(std::move(input), "nobody");
  VcStream stream = co_await std::move(starting);
  std::vector<VcStreamItem> items;
  for (;;) {
    auto receiving = stream.recv();
    std::optional<VcStreamItem> item = co_await std::move(receiving);
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

TEST(RvcBackendTest, StreamCutsBlocksAndGoesOnAfterFailures) {
  auto runtime = make_runtime();
  const TempDir root("vornek-rvc");
  const llm::testing::ScopedEnv dir("VORNEK_RVC_VOICE_DIR", root.path().string());
  const RvcBackend backend;
  struct Case {
    std::vector<std::size_t> blocks;
    std::size_t items;
  };
  // The counts fit blocks of 32000 samples. 31999 gives one partial block and no input gives none.
  // 20000 + 20000 yields one block with 8000 left over; 24000 more fills the second exactly, and
  // no empty third item follows.
  for (const Case& c : {Case{{2 * kStreamBlockSamples + 100}, 3}, Case{{31999}, 1},
                        Case{{}, 0}, Case{{20000, 20000, 24000}, 2}}) {
    const std::vector<VcStreamItem> items = value_of(*runtime, stream_items(backend, c.blocks));
    ASSERT_EQ(items.size(), c.items);
    for (const VcStreamItem& item : items) {
      // Every item is a failure and the full count still arrives, so a failed block does not end
      // the stream.
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().kind(), VcError::Kind::VoiceNotFound);
    }
  }
}

TEST(RvcBackendTest, ComponentFailuresFoldByKind) {
  using Kind = VcError::Kind;
  const tensor::TensorError torch = tensor::TensorError::library("bad shape");
  struct Row {
    VcError folded;
    Kind kind;
    const char* message;
  };
  // Load failures become ModelLoad, and so does retrieval serialization; inference, input, tensor
  // and index-build failures become Conversion. The HuBERT file error becomes Io and is the one
  // row whose message does not name its component.
  const Row rows[] = {
      {fold_rmvpe_error(RmvpeError::load("l")), Kind::ModelLoad, "model load failed: rmvpe: l"},
      {fold_rmvpe_error(RmvpeError::inference("i")), Kind::Conversion,
       "voice conversion failed: rmvpe: i"},
      {fold_rmvpe_error(RmvpeError::invalid_input("e")), Kind::Conversion,
       "voice conversion failed: rmvpe: e"},
      {fold_hubert_error(HubertError::load("l")), Kind::ModelLoad, "model load failed: hubert: l"},
      {fold_hubert_error(HubertError::inference("i")), Kind::Conversion,
       "voice conversion failed: hubert: i"},
      {fold_hubert_error(HubertError::io(common::FileError{2, "No such file or directory"})),
       Kind::Io, "io: No such file or directory (os error 2)"},
      {fold_hubert_error(HubertError::tensor(torch)), Kind::Conversion,
       "voice conversion failed: hubert libtorch: bad shape"},
      {fold_generator_error(GeneratorError::load("l")), Kind::ModelLoad,
       "model load failed: nsf-hifigan: l"},
      {fold_generator_error(GeneratorError::inference("i")), Kind::Conversion,
       "voice conversion failed: nsf-hifigan: i"},
      {fold_generator_error(GeneratorError::tensor(torch)), Kind::Conversion,
       "voice conversion failed: nsf-hifigan libtorch: bad shape"},
      {fold_retrieval_error(RetrievalError::build("b")), Kind::Conversion,
       "voice conversion failed: retrieval: b"},
      {fold_retrieval_error(RetrievalError::serialization("s")), Kind::ModelLoad,
       "model load failed: retrieval decode: s"},
      {fold_retrieval_error(RetrievalError::tensor(torch)), Kind::Conversion,
       "voice conversion failed: retrieval libtorch: bad shape"},
      {fold_retrieval_error(RetrievalError::empty()), Kind::Conversion,
       "voice conversion failed: retrieval index is empty"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.folded.kind(), row.kind) << row.message;
    EXPECT_EQ(row.folded.message(), row.message);
  }
}

}  // namespace
}  // namespace vornek::audio::vc::testing
