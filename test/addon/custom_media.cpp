// Reaches the media members of `CustomProvider` without a JavaScript subclass: an instance of any
// class given by the test, wrapping a native CustomProvider over a scripted host, and the member
// callbacks themselves as plain functions.
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "llm/compute/compute_requests.hpp"
#include "llm/providers/custom_provider.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "node/providers/custom_media.hpp"
#include "node/providers/custom_provider.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using llm::LlmError;

// Counts across all scripted hosts: how many live, how many operations ran to their end, and
// how many hosts were destroyed while a frame of one of their operations still existed (a call
// body that borrowed its provider instead of holding a share of it).
std::atomic<int> hosts_live{0};
std::atomic<int> operations_finished{0};
std::atomic<int> destroyed_mid_call{0};

// A host that answers every operation after `delay`, with a fixed result whose metadata is the
// request's JSON form, so a test sees exactly what reached the host; or, failing, with a provider
// error "boom".
class ScriptedMediaHost final : public llm::CustomProviderHost {
 public:
  ScriptedMediaHost(bool fail, std::chrono::milliseconds delay) : fail_(fail), delay_(delay) {
    ++hosts_live;
  }
  ~ScriptedMediaHost() override {
    if (in_flight_.load() != 0) ++destroyed_mid_call;
    --hosts_live;
  }

  std::string provider_id() const override { return "scripted"; }
  std::string model_id() const override { return "scripted-model"; }
  Outcome<llm::ModelResponse> complete(llm::ModelRequest) override {
    co_return std::unexpected(LlmError::unsupported("complete"));
  }
  Outcome<std::unique_ptr<llm::CompletionStream>> stream(llm::ModelRequest) override {
    co_return std::unexpected(LlmError::unsupported("stream"));
  }

  Outcome<llm::AudioResult> text_to_speech(llm::SpeechRequest r) override { return audio(r); }
  Outcome<llm::AudioResult> generate_music(llm::MusicRequest r) override { return audio(r); }
  Outcome<llm::AudioResult> generate_sfx(llm::MusicRequest r) override { return audio(r); }
  Outcome<llm::ImageResult> generate_image(llm::ImageRequest r) override { return image(r); }
  Outcome<llm::ImageResult> upscale_image(llm::UpscaleRequest r) override { return image(r); }
  Outcome<llm::ImageResult> remove_background(llm::BackgroundRemovalRequest r) override {
    return image(r);
  }
  Outcome<llm::VideoResult> text_to_video(llm::VideoRequest r) override { return video(r); }
  Outcome<llm::VideoResult> image_to_video(llm::VideoRequest r) override { return video(r); }

  Outcome<llm::ThreeDResult> generate_3d(llm::ThreeDRequest r) override {
    auto metadata = co_await begin(r);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    llm::ThreeDResult out;
    out.models.push_back(
        {.media = media("model/gltf-binary"), .vertex_count = 8, .has_textures = true});
    out.models.push_back({.media = media("model/gltf-binary")});
    out.metadata = std::move(*metadata);
    co_return finish(std::move(out));
  }

  Outcome<llm::TranscriptionResult> transcribe(llm::TranscriptionRequest r) override {
    auto metadata = co_await begin(r);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    llm::TranscriptionResult out;
    out.text = "hello there";
    out.segments.push_back({.start = 0, .end = 0.5, .text = "hello", .speaker = "A"});
    out.segments.push_back({.start = 0.5, .end = 1.25, .text = "there"});
    out.language = "en";
    out.timing = {.execution_ms = 7};
    out.audio_seconds = 1.25;
    out.metadata = std::move(*metadata);
    co_return finish(std::move(out));
  }

  Outcome<llm::VoiceHandle> clone_voice(llm::VoiceCloneRequest r) override {
    auto metadata = co_await begin(r);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    co_return finish(llm::VoiceHandle{.id = "v-new",
                                      .name = r.name,
                                      .provider = "scripted",
                                      .language = r.language,
                                      .metadata = std::move(*metadata)});
  }

  Outcome<std::vector<llm::VoiceHandle>> list_voices() override {
    auto metadata = co_await begin(kNoRequest);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    std::vector<llm::VoiceHandle> voices;
    voices.push_back({.id = "v2",
                      .name = "Bea",
                      .provider = "scripted",
                      .language = "de",
                      .description = "calm",
                      .metadata = nlohmann::json{{"n", 2}}});
    voices.push_back(
        {.id = "v1", .name = "Al", .provider = "scripted", .metadata = nlohmann::json(nullptr)});
    co_return finish(std::move(voices));
  }

  // Answers the handle it was given as the error text, so a test sees what arrived.
  Outcome<void> delete_voice(llm::VoiceHandle voice) override {
    auto metadata = co_await begin(kNoRequest);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    if (voice.id == "echo") {
      nlohmann::json seen{{"id", voice.id},
                          {"name", voice.name},
                          {"provider", voice.provider},
                          {"metadata", voice.metadata.get()}};
      if (voice.language) seen["language"] = *voice.language;
      if (voice.description) seen["description"] = *voice.description;
      co_return std::unexpected(LlmError::invalid_input(seen.dump()));
    }
    finish(0);
    co_return std::expected<void, LlmError>();
  }

 private:
  static llm::MediaOutput media(std::string_view mime) {
    return llm::MediaOutput{.url = "https://cdn.example/out",
                            .media_type = llm::MediaType::from_mime(mime),
                            .file_size = 2048,
                            .metadata = nlohmann::json{{"seed", 1}}};
  }

  // Operations without a request note this one. A named value: g++ 12 frees a temporary of a
  // co_await expression twice.
  static inline const llm::BackgroundRemovalRequest kNoRequest{};

  // Counts an operation suspended in this host for as long as its frame exists, however it ends.
  class InFlight {
   public:
    explicit InFlight(std::atomic<int>& count) : count_(count) { ++count_; }
    ~InFlight() { --count_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::atomic<int>& count_;
  };

  // Waits, then answers the request's JSON (to become the result's metadata) or the failure.
  template <class Request>
  runtime::Awaitable<std::expected<nlohmann::json, LlmError>> begin(const Request& request) {
    InFlight in_flight(in_flight_);
    auto json = llm::request_to_json(request);
    co_await runtime::sleep(delay_);
    if (fail_) {
      ++operations_finished;
      co_return std::unexpected(LlmError::provider("scripted", "boom"));
    }
    co_return std::move(*json);
  }

  template <class T>
  static T finish(T value) {
    ++operations_finished;
    return value;
  }

  template <class Request>
  Outcome<llm::AudioResult> audio(Request request) {
    auto metadata = co_await begin(request);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    llm::AudioResult out;
    out.audio.push_back({.media = media("audio/mpeg"),
                         .duration_seconds = 1.5f,
                         .sample_rate = 44100,
                         .channels = 2});
    out.audio.push_back(
        {.media = llm::MediaOutput{.media_type = llm::MediaType::from_mime("audio/x-custom")}});
    out.timing = {.queue_ms = 1, .execution_ms = 2, .total_ms = 3};
    out.cost = 0.25;
    out.usage = llm::TokenUsage{.prompt_tokens = 4, .total_tokens = 4};
    out.audio_seconds = 1.5;
    out.metadata = std::move(*metadata);
    co_return finish(std::move(out));
  }

  template <class Request>
  Outcome<llm::ImageResult> image(Request request) {
    auto metadata = co_await begin(request);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    llm::ImageResult out;
    out.images.push_back({.media = media("image/png"), .width = 64, .height = 32});
    out.timing = {.total_ms = 5};
    out.image_count = 1;
    out.metadata = std::move(*metadata);
    co_return finish(std::move(out));
  }

  template <class Request>
  Outcome<llm::VideoResult> video(Request request) {
    auto metadata = co_await begin(request);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    llm::VideoResult out;
    out.videos.push_back({.media = media("video/mp4"),
                          .width = 640,
                          .height = 360,
                          .duration_seconds = 2.5f,
                          .fps = 24.0f});
    out.video_seconds = 2.5;
    out.metadata = std::move(*metadata);
    co_return finish(std::move(out));
  }

  bool fail_;
  std::chrono::milliseconds delay_;
  std::atomic<int> in_flight_{0};
};

// scriptedCustomProvider(Class, {mode, delayMs}): a new instance of Class (built as a static
// factory builds one) wrapping a native CustomProvider. Modes: "echo" (every operation answers),
// "fail" (every operation fails with a provider error), "ollama" (the Ollama preset, which
// implements none).
Result<napi_value> js_scripted_custom_provider(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  napi::FieldReader read(env, call->args[1], "ScriptedCustomProvider");
  auto mode = read.required<std::string>("mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto delay = read.optional<std::uint32_t>("delayMs");
  if (!delay) return std::unexpected(std::move(delay.error()));
  std::shared_ptr<llm::CustomProvider> provider;
  if (*mode == "ollama") {
    provider = llm::CustomProvider::ollama("127.0.0.1", 9, "m");
  } else {
    provider = llm::CustomProvider::create(std::make_shared<ScriptedMediaHost>(
        *mode == "fail", std::chrono::milliseconds(delay->value_or(0))));
  }
  call->this_value = call->args[0];
  return napi::factory_instance(*call, node::providers::JsCustomProvider{std::move(provider)},
                                "scriptedCustomProvider");
}

// customMediaMembers(): {name: function} of the media members, as CustomProvider registers them.
Result<napi_value> js_custom_media_members(napi_env env, napi_callback_info) {
  auto object = napi::Object::create(env);
  if (!object) return std::unexpected(std::move(object.error()));
  for (const auto& member : node::providers::custom_media_members()) {
    napi_value fn;
    napi_status status = napi::sys::napi_create_function(
        env, member.js_name.data(), member.js_name.size(), member.callback, nullptr, &fn);
    if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "create function"));
    if (auto set = object->set_field(member.js_name, fn); !set)
      return std::unexpected(std::move(set.error()));
  }
  return object->value();
}

// scriptedHostStats() -> {live, finished, destroyedMidCall}.
Result<napi_value> js_scripted_host_stats(napi_env env, napi_callback_info) {
  auto object = napi::Object::create(env);
  if (!object) return std::unexpected(std::move(object.error()));
  for (auto [name, value] :
       {std::pair{"live", hosts_live.load()}, std::pair{"finished", operations_finished.load()},
        std::pair{"destroyedMidCall", destroyed_mid_call.load()}}) {
    if (auto set = object->set(name, static_cast<double>(value)); !set)
      return std::unexpected(std::move(set.error()));
  }
  return object->value();
}

}  // namespace

void register_custom_media_exports() {
  napi::register_function_export("scriptedCustomProvider",
                                 napi::js_callback<js_scripted_custom_provider>);
  napi::register_function_export("customMediaMembers", napi::js_callback<js_custom_media_members>);
  napi::register_function_export("scriptedHostStats", napi::js_callback<js_scripted_host_stats>);
}

}  // namespace vornek::test
