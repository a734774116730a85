/*
 * Converts speech to a target voice, either as a whole WAV file or as a stream of sample blocks.
 * Each conversion loads the voice, extracts the pitch of the 16 kHz samples, computes content
 * features, pulls them towards the voice's stored ones and runs the generator. Model and file work
 * goes to the blocking pool, with the coroutines only awaiting it, and failures of each component
 * are folded into VcError. Loaded voices and both base models live in RvcShared, which copies of a
 * backend share, so a detached stream uses the same caches as the backend that started it.
 */
#include "audio/vc/rvc_backend.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "audio/vc/generator_weights.hpp"
#include "audio/vc/hub_fetch.hpp"
#include "audio/vc/hubert_model.hpp"
#include "audio/vc/pitch.hpp"
#include "audio/vc/resample.hpp"
#include "audio/vc/rmvpe.hpp"
#include "audio/vc/synthesis_inputs.hpp"
#include "audio/vc/vc_folding.hpp"
#include "audio/vc/vc_wav.hpp"
#include "audio/vc/voice_directory.hpp"
#include "common/blocking_file.hpp"
#include "common/sip_hash.hpp"
#include "runtime/blocking.hpp"
#include "runtime/engine_slot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/task.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::audio::vc {

namespace {

// Voice identifiers come from outside: the cache hashes them under a key of its own.
struct VoiceIdHash {
  using is_transparent = void;
  // Drawn when a hasher is constructed and carried along by its copies. The map needs this: the
  // same id must give the same hash for as long as the map lives, while two separately built maps
  // hash under different keys.
  common::SipHashKey key = random_key();
  std::size_t operator()(std::string_view id) const noexcept {
    return static_cast<std::size_t>(common::sip_hash_1_3(id, key));
  }
  // Fills the key with one device draw per byte, keeping the low eight bits of each draw.
  static common::SipHashKey random_key() {
    std::random_device device;
    common::SipHashKey key{};
    for (std::uint8_t& byte : key) byte = static_cast<std::uint8_t>(device());
    return key;
  }
};

using ProfileMap = std::unordered_map<std::string, std::shared_ptr<const VoiceProfile>,
                                      VoiceIdHash, std::equal_to<>>;

// The name blocking-pool failures carry, after the stage that ran the work.
constexpr std::string_view kSpawnName = "spawn_blocking";

// Used inside this code for the same std::expected type that the public operations spell out, so
// results pass between the two without conversion.
template <class T>
using VcResult = std::expected<T, VcError>;

// Runs `work` (answering its own VcError) on the blocking pool; work that throws, or that the
// pool could not run, becomes `join_failure(cause)`.
template <class T, class F, class JoinFailure>
runtime::Awaitable<VcResult<T>> vc_blocking(F work, JoinFailure join_failure) {
  // The two failure paths stay apart: an error that the work returns passes through unchanged, and
  // only a throw or a pool failure reaches `join_failure`, which words it for its stage.
  return runtime::run_blocking_or(std::move(work),
                                  [join_failure](const std::string& cause) -> VcResult<T> {
                                    return std::unexpected(join_failure(cause));
                                  });
}

// The failure of blocking file work (a read, a listing) that did not complete: an I/O error.
VcError file_task_failure(const std::string&) {
  // The cause is dropped, so the voice checks, the source read and the voice listing all report
  // the same text when their task does not complete.
  return VcError::io(common::FileError{0, "background task failed"});
}

}  // namespace

// The two base models, each loaded by the first conversion that needs it.
struct RvcShared {
  runtime::EngineSlot<const RmvpeModel, VcError> rmvpe;
  runtime::EngineSlot<const HubertModel, VcError> hubert;
  // Held only for a lookup or an insertion, not across a load, so a slow voice does not hold up
  // callers whose voice is already cached.
  runtime::RwLock profiles_lock;
  // Entries are added and not removed: a voice once loaded is served from here as long as the
  // shared state lives, and later changes to its files are not picked up.
  ProfileMap profiles;  // guarded by profiles_lock
};

// The shared state is created once here; copying the backend copies the pointer, not the caches.
RvcBackend::RvcBackend(std::uint8_t device) : device(device), shared_(std::make_shared<RvcShared>()) {}

// ---------------------------------------------------------------------------------------------
// Voice profiles

namespace {

// What the first loading step hands to the later ones: the paths for the index and model loads,
// and the metadata that the generator and the finished profile need.
struct VoiceOnDisk {
  VoiceFiles files;
  VoiceMeta meta;
};

// The checks before any model is read: the directory and its two files, then the metadata.
VcResult<VoiceOnDisk> read_voice_on_disk(const std::string& id) {
  auto files = find_voice_files(voice_dir(), id);
  if (!files) return std::unexpected(VcError::voice_not_found(std::move(files.error())));
  // The result is nested. The outer failure means the file could not be read and becomes an I/O
  // error; the inner one means its text did not parse and becomes a model load error naming the
  // file. Both must be ruled out before the double dereference below.
  auto meta = read_voice_meta(files->meta);
  if (!meta) return std::unexpected(VcError::io(meta.error()));
  if (!*meta) {
    return std::unexpected(VcError::model_load(id + ": parse " + files->meta.string() + ": " +
                                               meta->error()));
  }
  return VoiceOnDisk{std::move(*files), **meta};
}

// Loads a voice in three awaited steps, each a separate piece of blocking work: the file checks,
// the index, then the generator. The first failure ends the load, so a voice with a missing file
// or bad metadata costs no model read. The closures capture their own copies of the id and paths,
// as they run on the pool.
runtime::Awaitable<VcResult<std::shared_ptr<const VoiceProfile>>> load_profile_from_disk(
    std::string id, std::uint8_t device) {
  auto checking =
      vc_blocking<VoiceOnDisk>([id] { return read_voice_on_disk(id); }, file_task_failure);
  VcResult<VoiceOnDisk> voice = co_await std::move(checking);
  if (!voice) co_return std::unexpected(std::move(voice.error()));

  const std::string index_path = voice->files.index.string();
  auto indexing = vc_blocking<RetrievalIndex>(
      [id, index_path]() -> VcResult<RetrievalIndex> {
        auto index = RetrievalIndex::load(index_path);
        if (!index) {
          return std::unexpected(
              VcError::model_load(id + ": load " + index_path + ": " + index.error().message()));
        }
        // Dereferencing gives an lvalue, so without the move the index's points, values and graph
        // layers would all be copied.
        return std::move(*index);
      },
      [id](const std::string& cause) {
        return VcError::model_load(id + ": index load join: " + cause);
      });
  VcResult<RetrievalIndex> index = co_await std::move(indexing);
  if (!index) co_return std::unexpected(std::move(index.error()));

  auto building = vc_blocking<std::shared_ptr<const NsfHifiGanGenerator>>(
      [model = voice->files.model, device, meta = voice->meta] {
        return load_generator_weights(model, device, meta);
      },
      [id](const std::string& cause) {
        return VcError::model_load(id + ": generator load join: " + cause);
      });
  VcResult<std::shared_ptr<const NsfHifiGanGenerator>> generator = co_await std::move(building);
  if (!generator) co_return std::unexpected(std::move(generator.error()));

  // The generator and index are moved in, then the profile is const: conversions running at the
  // same time share it through the pointer without a lock.
  co_return std::make_shared<const VoiceProfile>(VoiceProfile{
      std::move(*generator), std::move(*index), voice->meta.speaker_id,
      voice->meta.sample_rate_hz, rvc_version_from_text(voice->meta.rvc_version)});
}

}  // namespace

// Looks the voice up under the read lock, loads it on a miss and inserts it under the write lock.
// `device` is read after the first suspension, so the backend must outlive the awaited call. A
// failed load is not cached, and the next call for that voice tries again.
runtime::Awaitable<std::expected<std::shared_ptr<const VoiceProfile>, VcError>>
RvcBackend::load_voice_profile(std::string voice_id) const {
  std::shared_ptr<RvcShared> shared = shared_;
  {
    // The enclosing block ends this guard before the write lock is requested further down; a guard
    // still held there would make the coroutine wait for itself.
    auto reading = shared->profiles_lock.read();
    runtime::RwLockGuard guard = co_await std::move(reading);
    if (auto found = shared->profiles.find(voice_id); found != shared->profiles.end()) {
      co_return found->second;
    }
  }
  // Nothing is held while the voice loads: two callers that miss together both load it, and
  // the first to insert wins.
  auto loading = load_profile_from_disk(voice_id, device);
  VcResult<std::shared_ptr<const VoiceProfile>> profile = co_await std::move(loading);
  if (!profile) co_return profile;
  auto writing = shared->profiles_lock.write();
  runtime::RwLockGuard guard = co_await std::move(writing);
  // try_emplace leaves an existing entry alone. If callers A and B both miss and A inserts first,
  // B's profile is dropped and B gets A's pointer, so both use one copy of the voice.
  auto [cached, inserted] = shared->profiles.try_emplace(std::move(voice_id), std::move(*profile));
  co_return cached->second;
}

// ---------------------------------------------------------------------------------------------
// The two base models

namespace {

// A base model: its file fetched from the Hub, then `load` (path → the model or its
// component's error) run on the blocking pool and its failure folded by `fold`.
template <class Model, class Load, class Fold>
runtime::Awaitable<VcResult<std::shared_ptr<const Model>>> load_base_model(
    std::string_view file, std::string_view component, Load load, Fold fold) {
  auto fetching = fetch_hub_file(std::string(kBaseAssetRepo), std::string(file), std::nullopt);
  VcResult<std::filesystem::path> path = co_await std::move(fetching);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The closure takes the path, loader and fold by value because it runs on a pool thread. The
  // fold is applied there too, so only a VcError comes back to the coroutine.
  auto loading = vc_blocking<std::shared_ptr<const Model>>(
      [path = *path, load, fold]() -> VcResult<std::shared_ptr<const Model>> {
        auto model = load(path);
        if (!model) return std::unexpected(fold(model.error()));
        return std::make_shared<const Model>(std::move(*model));
      },
      [component = std::string(component)](const std::string& cause) {
        return VcError::model_load(component + " " + std::string(kSpawnName) + ": " + cause);
      });
  VcResult<std::shared_ptr<const Model>> model = co_await std::move(loading);
  co_return model;
}

// The voicing threshold is fixed at load time, so all conversions that use the cached model decide
// voiced frames alike.
runtime::Awaitable<VcResult<std::shared_ptr<const RmvpeModel>>> load_rmvpe() {
  return load_base_model<RmvpeModel>(
      kRmvpeAssetFile, "rmvpe",
      [](const std::filesystem::path& path) {
        return RmvpeModel::load(path, kRmvpeVoicingThreshold);
      },
      fold_rmvpe_error);
}

runtime::Awaitable<VcResult<std::shared_ptr<const HubertModel>>> load_hubert(
    std::uint8_t device, RvcVersion version) {
  return load_base_model<HubertModel>(
      kHubertAssetFile, "hubert",
      [device, version](const std::filesystem::path& path) {
        return HubertModel::load(path, device, version);
      },
      fold_hubert_error);
}

// ---------------------------------------------------------------------------------------------
// One conversion

// Content features, their blend towards the voice's stored ones and the generator: seconds of
// CPU, run together as one piece of blocking work.
VcResult<std::vector<float>> synthesise(const HubertModel& hubert, const VoiceProfile& voice,
                                        std::span<const float> samples, std::span<const float> f0,
                                        std::span<const std::uint32_t> coarse, std::size_t top_k,
                                        float blend) {
  // The steps depend on each other in this order: the search needs the content's shape and values,
  // and the generator needs the blended content joined with pitch and speaker.
  auto content = hubert.forward(samples);
  if (!content) return std::unexpected(fold_hubert_error(content.error()));
  auto blended_values = voice.index.search(content->shape, content->values, top_k, blend);
  if (!blended_values) return std::unexpected(fold_retrieval_error(blended_values.error()));
  // The search returns as many values as it was given, T × D, so the original shape still
  // describes them.
  const HostTensor blended{content->shape, std::move(*blended_values)};
  auto inputs = synthesis_inputs(blended, f0, coarse, voice.speaker_id);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto waveform =
      voice.generator->forward(inputs->content, inputs->pitch, inputs->pitch_hz, inputs->speaker);
  if (!waveform) return std::unexpected(fold_generator_error(waveform.error()));
  return std::move(*waveform);
}

}  // namespace

// Expects mono samples at 16 kHz and returns samples at the voice's own rate. The voice is
// resolved before the empty check, so an unknown voice is reported even for empty input. `device`
// and the other settings are read after suspensions, so the backend must stay alive until the
// result arrives.
runtime::Awaitable<std::expected<std::vector<float>, VcError>> RvcBackend::convert_samples(
    std::vector<float> samples, std::string voice_id) const {
  auto profiling = load_voice_profile(voice_id);
  VcResult<std::shared_ptr<const VoiceProfile>> voice = co_await std::move(profiling);
  if (!voice) co_return std::unexpected(std::move(voice.error()));
  if (samples.empty()) co_return std::unexpected(VcError::conversion("source audio is empty"));

  std::shared_ptr<RvcShared> shared = shared_;
  auto rmvpe_slot = shared->rmvpe.get_or_load([] { return load_rmvpe(); });
  VcResult<std::shared_ptr<const RmvpeModel>> rmvpe = co_await std::move(rmvpe_slot);
  if (!rmvpe) co_return std::unexpected(std::move(rmvpe.error()));

  // The samples are copied here because the synthesis below needs them again; that later closure
  // is their last use and takes them by move.
  auto extracting = vc_blocking<std::vector<float>>(
      [model = *rmvpe, copy = samples]() -> VcResult<std::vector<float>> {
        auto f0 = model->extract_f0(copy);
        if (!f0) return std::unexpected(fold_rmvpe_error(f0.error()));
        return std::move(*f0);
      },
      [](const std::string& cause) {
        return VcError::conversion("rmvpe " + std::string(kSpawnName) + ": " + cause);
      });
  VcResult<std::vector<float>> f0 = co_await std::move(extracting);
  if (!f0) co_return std::unexpected(std::move(f0.error()));
  // One coarse value per f0 value at the same index. For 16,000 samples the pitch model gives
  // 16,000 / 160 = 100 frames, so both tracks hold 100 entries.
  std::vector<std::uint32_t> coarse(f0->size());
  std::transform(f0->begin(), f0->end(), coarse.begin(), coarse_pitch);

  const std::uint8_t on_device = device;
  const RvcVersion version = rvc_version;
  auto hubert_slot =
      shared->hubert.get_or_load([on_device, version] { return load_hubert(on_device, version); });
  VcResult<std::shared_ptr<const HubertModel>> hubert = co_await std::move(hubert_slot);
  if (!hubert) co_return std::unexpected(std::move(hubert.error()));

  // Copying the two shared pointers keeps the model and the voice alive while the pool works, and
  // copying `top_k` and the blend means the pool thread never reads the backend itself.
  auto synthesising = vc_blocking<std::vector<float>>(
      [hubert = *hubert, voice = *voice, samples = std::move(samples), f0 = std::move(*f0),
       coarse = std::move(coarse), top_k = top_k, blend = retrieval_blend] {
        return synthesise(*hubert, *voice, samples, f0, coarse, top_k, blend);
      },
      [](const std::string& cause) {
        return VcError::conversion("synthesis " + std::string(kSpawnName) + ": " + cause);
      });
  VcResult<std::vector<float>> waveform = co_await std::move(synthesising);
  co_return waveform;
}

// ---------------------------------------------------------------------------------------------
// The four operations

namespace {

// Rates below this are no recording of speech; a file that claims one would be stretched into
// 16,000 samples per input sample by the resampler.
constexpr std::uint32_t kMinimumSourceRateHz = 1000;

VcResult<std::vector<float>> source_samples_at_16k(std::span<const std::uint8_t> bytes) {
  auto audio = decode_wav_mono(bytes);
  if (!audio) return std::unexpected(VcError::conversion(std::move(audio.error())));
  // Checked before the rate, so a file without samples is reported by the caller as empty audio
  // whatever rate its header claims.
  if (audio->samples.empty()) return std::vector<float>{};
  if (audio->sample_rate_hz < kMinimumSourceRateHz) {
    return std::unexpected(VcError::conversion(
        "unsupported source sample rate " + std::to_string(audio->sample_rate_hz) +
        " Hz (at least " + std::to_string(kMinimumSourceRateHz) + " Hz)"));
  }
  // Audio already at the models' rate is moved out untouched; other accepted rates, from 1,000 Hz
  // up, go through the resampler.
  if (audio->sample_rate_hz == 16000) return std::move(audio->samples);
  return resample_to_16k(audio->samples, audio->sample_rate_hz);
}

}  // namespace

// Runs the whole path from a WAV file to WAV bytes. The profile loaded first is kept to the end
// for its sample rate; the conversion asks for the voice again by id and finds it in the cache.
runtime::Awaitable<std::expected<std::vector<std::uint8_t>, VcError>> RvcBackend::convert_voice(
    std::string source_path, std::string target_voice) {
  // The voice is checked before the source is read: a missing voice is reported as such.
  auto profiling = load_voice_profile(target_voice);
  VcResult<std::shared_ptr<const VoiceProfile>> voice = co_await std::move(profiling);
  if (!voice) co_return std::unexpected(std::move(voice.error()));

  auto reading = vc_blocking<std::vector<std::uint8_t>>(
      [path = std::move(source_path)]() -> VcResult<std::vector<std::uint8_t>> {
        auto bytes = common::read_whole_file(path);
        if (!bytes) return std::unexpected(VcError::io(bytes.error()));
        return std::move(*bytes);
      },
      file_task_failure);
  VcResult<std::vector<std::uint8_t>> bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  VcResult<std::vector<float>> samples = source_samples_at_16k(*bytes);
  if (!samples) co_return std::unexpected(std::move(samples.error()));
  if (samples->empty()) co_return std::unexpected(VcError::conversion("source audio is empty"));

  auto converting = convert_samples(std::move(*samples), std::move(target_voice));
  VcResult<std::vector<float>> output = co_await std::move(converting);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The generator's output is at the voice's rate, not the 16 kHz of the input, so the header must
  // carry the former or playback would change speed and pitch.
  co_return encode_wav_mono16(*output, (*voice)->sample_rate_hz);
}

// Scans the directory on each call and does not consult the profile cache, so a listed voice has
// not necessarily been loaded or checked.
runtime::Awaitable<std::expected<std::vector<TargetVoice>, VcError>>
RvcBackend::list_target_voices() {
  auto scanning = vc_blocking<std::vector<TargetVoice>>(
      []() -> VcResult<std::vector<TargetVoice>> {
        auto voices = scan_voice_directory(voice_dir());
        if (!voices) return std::unexpected(VcError::io(voices.error()));
        return std::move(*voices);
      },
      file_task_failure);
  VcResult<std::vector<TargetVoice>> voices = co_await std::move(scanning);
  co_return voices;
}

// Refuses every registration with a fixed text and ignores its argument.
runtime::Awaitable<std::expected<void, VcError>> RvcBackend::register_target_voice(
    VoiceRegistration) {
  co_return std::unexpected(VcError::unsupported(std::string(kRegistrationRefusal)));
}

namespace {

// Fewer samples than this give HuBERT no frame: a stream's last, shorter block is padded to it
// with silence and its output cut back to the length the real samples make, so that a short
// tail does not fail a stream whose blocks all converted.
constexpr std::size_t kShortestConvertible = 400;

// Converts one block of a stream. The backend and voice id are references held across suspensions,
// so the caller must keep both alive until the result is in, as run_stream does by owning them in
// its own frame.
runtime::Awaitable<VcStreamItem> convert_block(const RvcBackend& backend,
                                               std::vector<float> block,
                                               const std::string& voice_id, bool last) {
  // Taken before the padding and the move, since afterwards the block no longer tells how many
  // samples were real.
  const std::size_t real = block.size();
  if (last && real > 0 && real < kShortestConvertible) block.resize(kShortestConvertible, 0.0f);
  auto converting = backend.convert_samples(std::move(block), voice_id);
  VcStreamItem output = co_await std::move(converting);
  if (output && real < kShortestConvertible && last && real > 0) {
    // The conversion that just succeeded has cached the voice, so this is a lookup that only
    // fetches the output rate.
    auto profiling = backend.load_voice_profile(voice_id);
    auto voice = co_await std::move(profiling);
    if (voice) {
      // Multiplying before dividing keeps the fraction until the end, and 64 bits leave room for
      // the product. With 200 real samples and a 40,000 Hz voice, 200 × 40,000 / 16,000 keeps 500
      // output samples.
      const std::size_t keep = static_cast<std::size_t>(
          static_cast<std::uint64_t>(real) * (*voice)->sample_rate_hz / 16000);
      // The minimum stops resize from lengthening an output that is already shorter, which would
      // append silence.
      output->resize(std::min(keep, output->size()));
    }
  }
  co_return output;
}

// Collects input of any piece size into fixed blocks and sends one item per block, in order. A
// failed conversion is sent as an item like any other and the loop goes on. Parameters are taken
// by value because the task is detached and may outlive the call that started it.
runtime::Awaitable<void> run_stream(RvcBackend backend, PcmInput input, std::string voice_id,
                                    runtime::BoundedSender<VcStreamItem> sender) {
  std::vector<float> buffer;
  buffer.reserve(kStreamBlockSamples);
  for (;;) {
    auto receiving = input.recv();
    std::optional<std::vector<float>> block = co_await std::move(receiving);
    if (!block) break;
    buffer.insert(buffer.end(), block->begin(), block->end());
    // Blocks are cut at a moving offset and the consumed front goes once per input block: an
    // input of many blocks in one piece is not moved again for each block cut from it.
    std::size_t taken = 0;
    // The subtraction cannot wrap, as `taken` grows only while a full block remains. A buffer of
    // two and a half blocks yields two items, leaves `taken` at two blocks and keeps the half for
    // the next input.
    while (buffer.size() - taken >= kStreamBlockSamples) {
      const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(taken);
      std::vector<float> head(from, from + static_cast<std::ptrdiff_t>(kStreamBlockSamples));
      taken += kStreamBlockSamples;
      auto converting = convert_block(backend, std::move(head), voice_id, false);
      VcStreamItem item = co_await std::move(converting);
      auto sending = sender.send(std::move(item));
      if (!co_await std::move(sending)) co_return;  // the consumer is gone
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  // Input that ended exactly on a block boundary leaves nothing over, and no empty item is sent.
  if (buffer.empty()) co_return;
  // The remainder is always shorter than a full block and may be too short to convert, hence the
  // `last` flag that allows padding.
  auto converting = convert_block(backend, std::move(buffer), voice_id, true);
  VcStreamItem item = co_await std::move(converting);
  auto sending = sender.send(std::move(item));
  co_await std::move(sending);
}

}  // namespace

// Returns the receiving end without waiting for any conversion. The voice is not checked here: an
// unknown one shows up as a failed item for each block.
runtime::Awaitable<VcStream> RvcBackend::stream_convert_pcm(PcmInput input,
                                                            std::string target_voice) {
  auto [sender, receiver] = runtime::bounded_channel<VcStreamItem>(kStreamCapacity);
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
  if (runtime) {
    // Detached: the stream's receiver ends once the task has finished and been drained.
    runtime::spawn(*runtime, run_stream(*this, std::move(input), std::move(target_voice),
                                        std::move(sender)));
  }
  co_return std::move(receiver);
}

}  // namespace vornek::audio::vc
