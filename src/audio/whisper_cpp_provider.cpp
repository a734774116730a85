/*
 * Runs whisper.cpp behind a coroutine interface. The provider shares one state object, holding the
 * options and the engine slot, with its running operations; load and transcribe both get the model
 * through ensure_loaded, which has load_context fill the slot. A transcription reads its file on a
 * blocking thread, obtains the context, then passes the bytes, the language and its own context
 * reference to a second blocking job that decodes the audio and runs the model. Failures travel as
 * SttError values, which load converts to AudioError.
 */
#include "audio/whisper_cpp_provider.hpp"

#include <whisper.h>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "audio/wav_reader.hpp"
#include "common/blocking_file.hpp"
#include "common/usable_cores.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "model_cache/model_cache.hpp"
#include "runtime/blocking.hpp"
#include "runtime/engine_slot.hpp"
#include "runtime/error.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::audio {

namespace {

constexpr const char* kLogTarget = "vornek_audio_stt::whisper_cpp";

// The loaded model; freed when the last transcription holding it lets go.
class WhisperContext {
 public:
  // Takes ownership of the pointer. Copying is deleted because two owners would free the same
  // context twice; sharing goes through ContextRef.
  explicit WhisperContext(whisper_context* context) : context_(context) {}
  ~WhisperContext() { whisper_free(context_); }
  WhisperContext(const WhisperContext&) = delete;
  WhisperContext& operator=(const WhisperContext&) = delete;
  whisper_context* get() const noexcept { return context_; }

 private:
  whisper_context* context_;
};

using ContextRef = std::shared_ptr<const WhisperContext>;

struct StateDeleter {
  void operator()(whisper_state* state) const noexcept { whisper_free_state(state); }
};

// whisper.cpp (and the ggml under it) writes its progress to stderr unless told otherwise; a
// library in someone else's process keeps quiet.
void discard_log(ggml_log_level, const char*, void*) {}

void silence_whisper_log() {
  // The log callback is global to the process, so one installation serves every provider, and
  // call_once settles loads that run at the same time.
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(discard_log, nullptr); });
}

std::string run_failure(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " +
             std::to_string(code);
  }
}

// One transcription on a blocking thread: the WAV samples, a fresh state on the shared context,
// the run, the segments.
std::expected<Transcript, SttError> run_transcription(const ContextRef& context,
                                                      const std::vector<std::uint8_t>& bytes,
                                                      const std::optional<std::string>& language) {
  // Decoding comes first, so an unusable file is refused before a whisper state is allocated.
  auto samples = decode_wav(bytes);
  if (!samples) return std::unexpected(SttError::transcription(std::move(samples.error())));
  // The language is passed on as a C string, which would end at the first NUL: "en\0x" would
  // silently be taken as "en".
  if (language && language->find('\0') != std::string::npos) {
    return std::unexpected(
        SttError::transcription("join error: nul byte found in provided data at position: " +
                                std::to_string(language->find('\0'))));
  }
  // The context was loaded without a state of its own, so each run creates one. It holds the run's
  // working buffers and results, which is what lets several runs share a context.
  std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(context->get()));
  if (!state) {
    return std::unexpected(SttError::transcription("Failed to create a new whisper context."));
  }
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  // whisper.cpp takes up to four threads by the machine's core count. Under a narrower affinity
  // mask its threads wait for each other at ggml's spinning barriers while sharing cores: on two
  // of them, four threads made a transcription of the tiny model forty times slower than two.
  params.n_threads = std::min(params.n_threads, common::usable_cores());
  // A null language makes whisper.cpp detect it. Otherwise the pointer refers into the caller's
  // string, which must outlive the run.
  params.language = language ? language->c_str() : nullptr;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // A WAV with an empty data chunk decodes successfully, so the case of no samples has to be
  // caught here.
  if (samples->empty()) {
    return std::unexpected(SttError::transcription("Input sample buffer was empty."));
  }
  const int ran = whisper_full_with_state(context->get(), state.get(), params, samples->data(),
                                          static_cast<int>(samples->size()));
  if (ran != 0) return std::unexpected(SttError::transcription(run_failure(ran)));

  Transcript transcript;
  const int count = whisper_full_n_segments_from_state(state.get());
  std::string joined;
  for (int i = 0; i < count; ++i) {
    // The text belongs to the state and is freed with it, so everything kept from it below is
    // copied.
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    // Written only for a failure: a transcription of many segments has none.
    const auto segment_failure = [i](const std::string& reason) {
      return std::unexpected(
          SttError::transcription("segment " + std::to_string(i) + " text: " + reason));
    };
    if (text == nullptr) return segment_failure("Whisper returned a null pointer.");
    std::string_view view(text);
    // One malformed segment fails the whole transcription. The length is added to the message only
    // when the check reports one.
    if (auto fault = common::utf8_fault(view)) {
      std::string reason =
          "Invalid UTF-8 detected in a string from Whisper. Index: " + std::to_string(fault->index);
      if (fault->length) reason += ", Length: " + std::to_string(*fault->length);
      return segment_failure(reason + ".");
    }
    // Segments are joined without a separator, because whisper's text carries its own leading
    // blanks: " Hello" and " world" become "Hello world" after the final trim. The entries in the
    // segment list stay untrimmed.
    joined += view;
    // whisper.cpp counts time in hundredths of a second; times ten gives milliseconds, so a start
    // of 150 becomes 1500.
    transcript.segments.push_back(TranscriptSegment{
        std::string(view), whisper_full_get_segment_t0_from_state(state.get(), i) * 10,
        whisper_full_get_segment_t1_from_state(state.get(), i) * 10});
  }
  transcript.text = std::string(common::trim_unicode_white_space(joined));
  // A requested language is reported as given. Only without one is the detected id looked up, and
  // an id with no known code leaves the field at its default.
  if (language) {
    transcript.language = *language;
  } else if (const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state.get()))) {
    transcript.language = code;
  }
  return transcript;
}

}  // namespace

namespace detail {

// Held through a shared_ptr by the provider and by each operation in progress, so the slot
// outlives a provider destroyed in the middle of a load or transcription.
struct WhisperProviderState {
  WhisperCppOptions options;
  std::string id;
  runtime::EngineSlot<const WhisperContext, SttError> slot;
};

}  // namespace detail

namespace {

using detail::WhisperProviderState;

// Steps under the slot's write lock: the file through the model cache, then the context, made
// here in the calling task.
runtime::Awaitable<std::expected<ContextRef, SttError>> load_context(
    std::shared_ptr<WhisperProviderState> state) {
  // This reference stays valid across the await below because the coroutine holds its own
  // shared_ptr to the state.
  const WhisperCppOptions& options = state->options;
  auto cache = model_cache::ModelCache::for_option(options.cache_dir);
  if (!cache) co_return std::unexpected(SttError::model_load(cache.error().message()));
  const std::string file = whisper_model_file(options.model);
  using telemetry::field;
  VORNEK_EVENT(telemetry::Level::Info, kLogTarget, "downloading whisper model",
               field("repo", kWhisperModelRepository), field("file", std::string_view(file)));
  auto downloading = cache->download(std::string(kWhisperModelRepository), file);
  std::expected<std::string, model_cache::CacheError> path = co_await std::move(downloading);
  if (!path) co_return std::unexpected(SttError::model_load(path.error().message()));
  // The lossy copy is for the log only. The path itself is checked after the event, so a path that
  // is then refused still shows up in the log.
  const std::string shown = common::utf8_lossy(*path);
  VORNEK_EVENT(telemetry::Level::Info, kLogTarget, "loading whisper.cpp model",
               field("model", whisper_model_name(options.model)),
               field("path", std::string_view(shown)));
  if (!common::utf8_valid(*path)) {
    co_return std::unexpected(SttError::model_load("model path contains invalid UTF-8"));
  }
  // The loader takes a C string, so a path with a NUL inside would open a different, shorter name.
  if (const auto nul = path->find('\0'); nul != std::string::npos) {
    co_return std::unexpected(SttError::model_load(
        "A null byte was detected in a user-provided string. Index: " + std::to_string(nul)));
  }
  // Must precede the context's creation, since loading a model already writes log lines.
  silence_whisper_log();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  // Loads the weights without a default state, which would take memory that no run uses:
  // run_transcription makes its own.
  whisper_context* made = whisper_init_from_file_with_params_no_state(path->c_str(), params);
  if (made == nullptr) {
    co_return std::unexpected(SttError::model_load("Failed to create a new whisper context."));
  }
  // From here the wrapper owns the raw context and frees it with the last reference.
  co_return std::make_shared<const WhisperContext>(made);
}

runtime::Awaitable<std::expected<ContextRef, SttError>> ensure_loaded(
    std::shared_ptr<WhisperProviderState> state) {
  // The loader captures the shared_ptr by value, so the state stays alive for as long as the slot
  // keeps the loader.
  auto loading = state->slot.get_or_load([state] { return load_context(state); });
  co_return co_await std::move(loading);
}

}  // namespace

std::expected<std::unique_ptr<WhisperCppProvider>, SttError> WhisperCppProvider::create(
    WhisperCppOptions options) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto state = std::make_shared<WhisperProviderState>();
  // The id is built before the next line moves the options away.
  state->id = "whispercpp:" + std::string(whisper_model_name(options.model));
  state->options = std::move(options);
  return std::make_unique<WhisperCppProvider>(std::move(state));
}

WhisperCppProvider::WhisperCppProvider(std::shared_ptr<detail::WhisperProviderState> state)
    : state_(std::move(state)) {}

std::string_view WhisperCppProvider::id() const {
  return state_->id;
}

const WhisperCppOptions& WhisperCppProvider::options() const noexcept {
  return state_->options;
}

runtime::Awaitable<std::expected<void, AudioError>> WhisperCppProvider::load() {
  auto loading = ensure_loaded(state_);
  // The reference obtained here is dropped on return; the one in the slot keeps the model loaded.
  std::expected<ContextRef, SttError> loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(AudioError::backend(loaded.error().message()));
  co_return std::expected<void, AudioError>();
}

runtime::Awaitable<std::expected<void, AudioError>> WhisperCppProvider::unload() {
  // The local copy keeps the slot alive while the unload waits, even if the provider is destroyed
  // meanwhile.
  auto state = state_;
  co_await state->slot.unload();
  co_return std::expected<void, AudioError>();
}

runtime::Awaitable<bool> WhisperCppProvider::is_loaded() {
  auto state = state_;
  co_return co_await state->slot.is_loaded();
}

runtime::Awaitable<std::expected<Transcript, SttError>> WhisperCppProvider::transcribe(
    std::string audio_path, std::optional<std::string> language) {
  auto state = state_;
  // The file is read before the model is requested, so an unreadable path fails at once instead of
  // after a possible download.
  auto reading =
      runtime::run_blocking([audio_path] { return common::read_whole_file(audio_path); });
  common::FileResult<std::vector<std::uint8_t>> bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(SttError::io(bytes.error()));
  auto loading = ensure_loaded(state);
  std::expected<ContextRef, SttError> context = co_await std::move(loading);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // Settled before the job starts, so the job works on its own copy and does not look at the
  // options.
  if (!language) language = state->options.language;
  // The job owns all it uses: the context reference keeps the model alive through an unload, and
  // the file's bytes are moved in, not copied. An exception, such as a failed allocation while
  // decoding, is turned into an error result here.
  auto running = runtime::run_blocking(
      [context = std::move(*context), bytes = std::move(*bytes),
       language = std::move(language)]() mutable -> std::expected<Transcript, SttError> {
        try {
          auto out = run_transcription(context, bytes, language);
          // The context goes with the job, not with its closure, which may live on after the
          // awaiting task has its answer.
          context.reset();
          return out;
        } catch (...) {
          context.reset();
          return std::unexpected(SttError::transcription(
              "join error: " + runtime::describe_exception(std::current_exception())));
        }
      });
  co_return co_await std::move(running);
}

}  // namespace vornek::audio
