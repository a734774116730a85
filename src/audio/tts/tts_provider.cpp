#include "audio/tts/tts_provider.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <system_error>

#include "audio/wav_writer.hpp"
#include "runtime/error.hpp"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc in its recycling allocator) and
// the frame's class-specific operator delete inlined into one coroutine and calls them
// mismatched; that delete hands the block back to the same allocator, which frees it with free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::audio::tts {
namespace {

using Slot = TtsProvider::Slot;

// A library failure in the provider's terms: an engine this build lacks, or `wrap` of its text.
TtsError library_failure(TtsLibraryError error, TtsError (*wrap)(std::string)) {
  if (error.engine_missing) return TtsError::engine_not_available(std::move(error.text));
  return wrap(std::move(error.text));
}

// Loads the model for the empty slot, whose write lock the caller holds. Exceptions of the
// library's work pass to the caller, which reports them as its own task failure.
runtime::Awaitable<Slot::Loaded> load_model(std::shared_ptr<TtsModelLibrary> library,
                                            TtsLoadConfig config) {
  auto loading = library->load(std::move(config));
  auto model = co_await std::move(loading);
  if (!model)
    co_return std::unexpected(library_failure(std::move(model.error()), &TtsError::model_load));
  co_return std::shared_ptr<TtsModel>(std::move(*model));
}

// The slot held exclusively with its model, loaded for `config` when the slot is empty.
// `started`, when given, is set as the load begins: its caller can tell a cancellation of the
// wait for the slot from a failure of the load.
runtime::Awaitable<Slot::Held> hold_model(std::shared_ptr<Slot> slot,
                                          std::shared_ptr<TtsModelLibrary> library,
                                          TtsLoadConfig config,
                                          std::shared_ptr<bool> started = nullptr) {
  auto holding = slot->lock_or_load(
      [library = std::move(library), config = std::move(config), started]() mutable {
        if (started) *started = true;
        return load_model(std::move(library), std::move(config));
      });
  co_return co_await std::move(holding);
}

}  // namespace

TtsProvider::TtsProvider(TtsOptions options, std::shared_ptr<TtsModelLibrary> library)
    : options_(std::move(options)),
      id_("anytts:" + std::string(engine_name(options_.engine_or_default()))),
      library_(std::move(library)) {}

std::expected<std::shared_ptr<TtsProvider>, TtsError> TtsProvider::create(
    TtsOptions options, std::shared_ptr<TtsModelLibrary> library) {
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::make_shared<TtsProvider>(std::move(options), std::move(library));
}

runtime::Awaitable<std::expected<void, AudioError>> TtsProvider::load() {
  std::shared_ptr<Slot> slot = slot_;
  std::shared_ptr<TtsModelLibrary> library = library_;
  TtsLoadConfig config{options_.engine_or_default(), options_.cache_dir};
  std::exception_ptr failure;
  auto started = std::make_shared<bool>(false);
  try {
    // A loaded model is never replaced, whatever engine it was loaded for.
    auto holding = hold_model(std::move(slot), std::move(library), std::move(config), started);
    auto held = co_await std::move(holding);
    if (!held) co_return std::unexpected(to_audio_error(held.error()));
  } catch (const std::system_error& error) {
    // Cancelled while it waited for the slot: the task ends, as that wait always let it.
    if (!*started && runtime::is_cancellation(error)) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_return std::unexpected(
        AudioError::backend("anytts load task panicked: " + runtime::describe_exception(failure)));
  }
  co_return std::expected<void, AudioError>();
}

runtime::Awaitable<std::expected<void, AudioError>> TtsProvider::unload() {
  std::shared_ptr<Slot> slot = slot_;
  auto unloading = slot->unload();
  co_await std::move(unloading);
  co_return std::expected<void, AudioError>();
}

runtime::Awaitable<bool> TtsProvider::is_loaded() {
  std::shared_ptr<Slot> slot = slot_;
  auto asking = slot->is_loaded();
  co_return co_await std::move(asking);
}

runtime::Awaitable<std::expected<SynthesizedAudio, TtsError>> TtsProvider::synthesize(
    std::string text, const TtsOptions& options) {
  if (text.empty()) {
    co_return std::unexpected(TtsError::synthesis("synthesize called with empty text"));
  }
  TtsOptions merged = options_.overlaid_by(options);
  if (auto valid = merged.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  const TtsEngine engine = merged.engine_or_default();
  std::optional<std::string> voice = merged.voice;
  if (!voice && engine == TtsEngine::Kokoro) voice = std::string(kKokoroDefaultVoice);
  TtsRequest request{std::move(text), std::move(voice), std::move(merged.language)};

  std::shared_ptr<Slot> slot = slot_;
  std::shared_ptr<TtsModelLibrary> library = library_;
  std::exception_ptr failure;
  std::expected<TtsAudio, TtsLibraryError> audio = std::unexpected(TtsLibraryError{});
  try {
    // A model already there serves the call, even one loaded for another engine.
    auto holding = hold_model(slot, std::move(library), {engine, std::move(merged.cache_dir)});
    auto held = co_await std::move(holding);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto running = (*held)->synthesize(std::move(request));
    audio = co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_return std::unexpected(
        TtsError::synthesis("synthesis task panicked: " + runtime::describe_exception(failure)));
  }
  if (!audio)
    co_return std::unexpected(library_failure(std::move(audio.error()), &TtsError::synthesis));

  SynthesizedAudio result;
  result.sample_rate = audio->sample_rate;
  if (audio->sample_rate != 0) {
    result.duration_seconds =
        static_cast<float>(audio->samples.size()) / static_cast<float>(audio->sample_rate);
  }
  result.audio = audio::encode_wav_pcm16(audio->samples, audio->sample_rate, audio->channels);
  co_return result;
}

}  // namespace vornek::audio::tts
