/*
 * Loads a speech model and answers requests with it. Loading checks for the phonemizer program,
 * downloads the graph and the vocabulary, and builds one shared state from them on a blocking
 * thread. A request first gets its voice, from the state's map or by download, and then runs
 * phonemes, ids and graph in one blocking job. Coroutines and jobs hold the state by shared
 * pointer, so it outlives the model object while work is under way. After loading only the voice
 * map changes, under its mutex.
 */
#include "audio/tts/kokoro_engine.hpp"

#include <asio/awaitable.hpp>

#include <fstream>
#include <map>
#include <mutex>

#include "audio/tts/kokoro_assets.hpp"
#include "model_cache/model_cache.hpp"
#include "onnx/onnx_runtime.hpp"
#include "runtime/blocking.hpp"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc in its recycling allocator) and
// the frame's class-specific operator delete inlined into one coroutine and calls them
// mismatched; that delete hands the block back to the same allocator, which frees it with free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::audio::tts {
namespace {

using Failure = TtsLibraryError;

Failure failed(std::string text) {
  return Failure{std::move(text), false};
}

// The graph's inputs by name, as positions of the session's declared inputs.
struct InputPositions {
  std::size_t ids = 0;
  std::size_t style = 0;
  std::size_t speed = 0;
};

// Lets speak place its tensors by name whatever order the graph declares: for style, input_ids,
// speed the result is ids 1, style 0, speed 2. Exactly three inputs with all three names found
// means that the positions are distinct and cover 0 to 2, which speak relies on to fill each slot.
std::expected<InputPositions, std::string> input_positions(const onnx::Session& session) {
  auto names = session.input_names();
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->size() != 3) {
    return std::unexpected("the graph takes " + std::to_string(names->size()) +
                           " inputs, not input_ids, style and speed");
  }
  InputPositions positions;
  std::size_t* slots[3] = {&positions.ids, &positions.style, &positions.speed};
  const char* wanted[3] = {"input_ids", "style", "speed"};
  for (int w = 0; w < 3; ++w) {
    std::size_t at = 0;
    while (at < names->size() && (*names)[at] != wanted[w]) ++at;
    if (at == names->size())
      return std::unexpected(std::string("the graph has no input ") + wanted[w]);
    *slots[w] = at;
  }
  return positions;
}

// A whole file of at most `limit` bytes.
std::expected<std::vector<std::uint8_t>, std::string> read_bounded(const std::string& path,
                                                                   std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot open " + path);
  // The one extra byte tells a file of exactly the limit from a larger one without asking for its
  // size: with limit 10, a longer file yields 11 bytes and is refused.
  std::vector<std::uint8_t> bytes(limit + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Only bad() counts as a failure, because a file shorter than the buffer ends the read with eof
  // and fail set, which is the normal case.
  if (file.bad()) return std::unexpected("cannot read " + path);
  const std::size_t got = static_cast<std::size_t>(file.gcount());
  if (got > limit) {
    return std::unexpected(path + " is larger than " + std::to_string(limit) + " bytes");
  }
  bytes.resize(got);
  return bytes;
}

// The name becomes part of a repository path, so "/" and "." are refused and it stays a single
// path component; "../x" fails on its first character.
bool voice_name_ok(const std::string& voice) {
  if (voice.empty() || voice.size() > 64) return false;
  for (char c : voice) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The espeak-ng voice of a Kokoro voice: its first letter names the accent ("b" British).
std::string language_of(const std::string& voice) {
  // Any other first letter, and an empty name, gives "en-us".
  return !voice.empty() && voice[0] == 'b' ? "en-gb" : "en-us";
}

// What all requests to one loaded model share. It is held through shared_ptr, as the mutex makes
// it neither copyable nor movable.
struct KokoroState {
  KokoroState(onnx::Session graph, InputPositions at, PhonemeVocabulary vocabulary,
              model_cache::ModelCache files, EspeakSettings phonemizer)
      : session(std::move(graph)),
        inputs(at),
        vocabulary(std::move(vocabulary)),
        cache(std::move(files)),
        espeak(std::move(phonemizer)) {}

  onnx::Session session;
  InputPositions inputs;
  PhonemeVocabulary vocabulary;
  model_cache::ModelCache cache;
  EspeakSettings espeak;
  std::mutex lock;  //!< guards `voices`
  // Filled on first use and never emptied. The values are shared pointers to const, so a request
  // can read its voice after the lock is released.
  std::map<std::string, std::shared_ptr<const KokoroVoice>> voices;
};

// The speech of one request, on a blocking thread.
std::expected<TtsAudio, Failure> speak(const KokoroState& state, const KokoroVoice& voice,
                                       const TtsRequest& request, const std::string& language) {
  // Waits for the child process, which is why speak must run on a blocking thread.
  auto phonemes = espeak_phonemes(state.espeak, request.text, language);
  if (!phonemes) return std::unexpected(std::move(phonemes.error()));
  // Stops at 510 ids; phonemes past that are not spoken.
  const std::vector<std::int64_t> phoneme_list = phoneme_ids(state.vocabulary, *phonemes);
  std::vector<std::int64_t> ids;
  ids.reserve(phoneme_list.size() + 2);
  // A 0 pad goes on each side. Three phoneme ids make five values and the shape {1, 5}; the full
  // 510 make 512.
  ids.push_back(0);
  ids.insert(ids.end(), phoneme_list.begin(), phoneme_list.end());
  ids.push_back(0);
  // The row is chosen by the count without the pads, so those three ids take row 3. Text that
  // yields no ids takes row 0 and still runs the graph on the two pads.
  const std::span<const float> style = voice.style_for(phoneme_list.size());
  const float speed[1] = {1.0f};
  // The speed tensor only serves to give the vector its three elements; each slot is assigned
  // below. The arrays behind the tensors are locals that live until run has returned.
  std::vector<onnx::InputTensor> inputs(3, onnx::InputTensor::float32(speed, {1}));
  inputs[state.inputs.ids] =
      onnx::InputTensor::int64(ids, {1, static_cast<std::int64_t>(ids.size())});
  inputs[state.inputs.style] =
      onnx::InputTensor::float32(style, {1, static_cast<std::int64_t>(kKokoroStyleWidth)});
  inputs[state.inputs.speed] = onnx::InputTensor::float32(speed, {1});
  auto outputs = state.session.run(inputs);
  if (!outputs) return std::unexpected(failed("onnx run failed: " + outputs.error()));
  // Only the first output is used; others are ignored.
  if (outputs->empty() || outputs->front().type != onnx::ElementType::Float32) {
    return std::unexpected(failed("the graph's first output is not float32 audio"));
  }
  return TtsAudio{std::move(outputs->front().data), kKokoroSampleRate, 1};
}

class KokoroModel final : public TtsModel {
 public:
  explicit KokoroModel(std::shared_ptr<KokoroState> state) : state_(std::move(state)) {}

  runtime::Awaitable<std::expected<TtsAudio, Failure>> synthesize(TtsRequest request) override {
    // The copy in the coroutine frame keeps the state alive if the model is destroyed while this
    // is suspended.
    std::shared_ptr<KokoroState> state = state_;
    // The provider names a voice for Kokoro; a model kept for a call that chose another engine
    // may get none.
    const std::string voice_name = request.voice.value_or(std::string(kKokoroDefaultVoice));
    auto voicing = voice_of(state, voice_name);
    auto voice = co_await std::move(voicing);
    if (!voice) co_return std::unexpected(std::move(voice.error()));
    // A language in the request wins over the one derived from the voice name. It has to be read
    // before the request is moved into the job below.
    const std::string language = request.language.value_or(language_of(voice_name));
    auto speaking =
        runtime::run_blocking([state, voice = *voice, request = std::move(request), language] {
          return speak(*state, *voice, request, language);
        });
    co_return co_await std::move(speaking);
  }

 private:
  // Static, with its parameters by value, so that the coroutine frame owns all it needs across the
  // suspensions and never touches the model object.
  static runtime::Awaitable<std::expected<std::shared_ptr<const KokoroVoice>, Failure>> voice_of(
      std::shared_ptr<KokoroState> state, std::string name) {
    {
      // The block releases the mutex before the first co_await. Held across a suspension it could
      // be unlocked on another thread, which std::mutex forbids, and would stall other requests
      // during a download.
      std::lock_guard hold(state->lock);
      auto found = state->voices.find(name);
      if (found != state->voices.end()) co_return found->second;
    }
    // Names found in the map passed this check when they were added, so only new ones are tested.
    if (!voice_name_ok(name)) co_return std::unexpected(failed("invalid voice '" + name + "'"));
    const std::string file = "voices/" + name + ".bin";
    auto downloading = state->cache.download(kKokoroRepo, file);
    auto path = co_await std::move(downloading);
    if (!path) {
      co_return std::unexpected(
          failed("failed to download " + file + ": " + path.error().message()));
    }
    // Reading and parsing the file block, so they are kept off the thread that runs the
    // coroutines.
    auto reading = runtime::run_blocking(
        [path = *path]() -> std::expected<std::shared_ptr<const KokoroVoice>, std::string> {
          auto bytes = read_bounded(path, kKokoroMaxVoiceBytes);
          if (!bytes) return std::unexpected(std::move(bytes.error()));
          auto voice = read_voice_file(*bytes);
          if (!voice) return std::unexpected(std::move(voice.error()));
          return std::make_shared<const KokoroVoice>(std::move(*voice));
        });
    auto voice = co_await std::move(reading);
    // A failed voice is not remembered, so the next request for it tries again.
    if (!voice) co_return std::unexpected(failed(std::move(voice.error())));
    std::lock_guard hold(state->lock);
    // Two requests may miss the same voice together and both load it. The second emplace then
    // changes nothing, and that request goes on with its own copy.
    state->voices.emplace(name, *voice);
    co_return std::move(*voice);
  }

  std::shared_ptr<KokoroState> state_;
};

}  // namespace

runtime::Awaitable<std::expected<std::unique_ptr<TtsModel>, TtsLibraryError>> load_kokoro(
    KokoroSettings settings) {
  using Loaded = std::expected<std::unique_ptr<TtsModel>, TtsLibraryError>;
  // Checked first, so that a missing program is reported before anything is downloaded.
  if (!espeak_installed(settings.espeak)) {
    co_return std::unexpected(espeak_not_installed());
  }
  auto cache = model_cache::ModelCache::for_option(settings.cache_dir);
  if (!cache) co_return std::unexpected(failed(cache.error().message()));
  std::string paths[2];
  const char* files[2] = {kKokoroGraphFile, kKokoroVocabularyFile};
  // One after the other, graph first; the first failure ends the load.
  for (int i = 0; i < 2; ++i) {
    auto downloading = cache->download(kKokoroRepo, files[i]);
    auto path = co_await std::move(downloading);
    if (!path) {
      co_return std::unexpected(
          failed(std::string("failed to download ") + files[i] + ": " + path.error().message()));
    }
    paths[i] = std::move(*path);
  }
  auto building =
      runtime::run_blocking([graph = paths[0], vocabulary_file = paths[1], cache = *cache,
                             espeak = std::move(settings.espeak)]() -> Loaded {
        // The vocabulary is read before the session is created, so a bad one fails without loading
        // the graph.
        auto text = read_bounded(vocabulary_file, kKokoroMaxVocabularyBytes);
        if (!text) return std::unexpected(failed(std::move(text.error())));
        auto vocabulary = read_phoneme_vocabulary(
            std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
        if (!vocabulary) return std::unexpected(failed(std::move(vocabulary.error())));
        auto session = onnx::Session::create(graph);
        if (!session) return std::unexpected(failed("onnx session failed: " + session.error()));
        auto positions = input_positions(*session);
        if (!positions) return std::unexpected(failed("onnx session failed: " + positions.error()));
        auto state = std::make_shared<KokoroState>(std::move(*session), *positions,
                                                   std::move(*vocabulary), cache, espeak);
        return std::make_unique<KokoroModel>(std::move(state));
      });
  co_return co_await std::move(building);
}

}  // namespace vornek::audio::tts
