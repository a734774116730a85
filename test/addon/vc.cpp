// Voice-conversion objects over a back-end the tests describe, so that the JavaScript tests call
// the classes' own members (argument reading, result object, header reading, the stream's
// hold-back, error classes) without a model; and the settings a factory gave its back-end.
//
//   vcModelOverFake(spec) -> a new VcModel over the fake.
//   vcFakeRecord() -> {blocksConverted, converts: [[sourcePath, targetVoice]], registrations:
//     [[first, second]], streams: [targetVoice]}: what the fake of the last vcModelOverFake call
//     saw; blocksConverted counts the stream blocks sent so far.
//   vcSettings(object) -> {topK, retrievalBlend, rvcVersion: "v1" | "v2"} of an RvcBackend or
//     VcModel built by its factory.
//   vcGeneratorTensors() -> [[name, shape]]: the tensors the generator of the default layout
//     reads, under its own names, for the fixture writer's list to be checked against.
//
// The fake, by `spec`: `convertVoice` resolves with the bytes of `wav` (an array of numbers) or
// fails with `error`; `listTargetVoices` resolves with `voices` ([{id, sampleRateHz, label?}]) or
// fails with `error`; `registerTargetVoice` fails with `error` or succeeds. A stream converts its
// input in blocks of 32000 samples, the remainder last, each sample times `scale` (default 2),
// waiting `blockDelayMs` before every block after the first; block `failBlock` is the error
// `error` instead (the stream goes on). An error is {kind: index of the VcError kind, text}.
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/vc/generator_config.hpp"
#include "audio/vc/rvc_backend.hpp"
#include "audio/vc/voice_conversion_backend.hpp"
#include "common/try.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/primitives.hpp"
#include "node/vc/model.hpp"
#include "node/vc/rvc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::test {
namespace vc_test {

using audio::vc::PcmInput;
using audio::vc::TargetVoice;
using audio::vc::VcError;
using audio::vc::VcStream;
using audio::vc::VcStreamItem;
using napi::JsonValue;

// What the fake of the latest object saw; the tests of one file run one after another.
struct FakeRecord {
  std::mutex lock;
  std::atomic<int> blocks_converted = 0;
  std::vector<std::pair<std::string, std::string>> converts;
  std::vector<std::pair<std::string, std::string>> registrations;
  std::vector<std::string> streams;
};

std::shared_ptr<FakeRecord>& current_record() {
  static std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
  return record;
}

VcError vc_error_of(const JsonValue& spec) {
  std::string text = spec.value("text", std::string("fake failure"));
  switch (spec.value("kind", 2)) {
    case 0:
      return VcError::engine_not_available(std::move(text));
    case 1:
      return VcError::model_load(std::move(text));
    case 3:
      return VcError::voice_not_found(std::move(text));
    case 4:
      return VcError::unsupported(std::move(text));
    case 5:
      return VcError::io(common::FileError{spec.value("code", 2), std::move(text)});
    default:
      return VcError::conversion(std::move(text));
  }
}

class FakeVcBackend final : public audio::vc::VoiceConversionBackend {
 public:
  FakeVcBackend(JsonValue spec, std::shared_ptr<FakeRecord> record)
      : spec_(std::move(spec)), record_(std::move(record)) {}

  std::string_view id() const override { return "fake-vc"; }

  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, VcError>> convert_voice(
      std::string source_path, std::string target_voice) override {
    remember(record_->converts, {std::move(source_path), std::move(target_voice)});
    if (spec_.contains("error")) co_return std::unexpected(vc_error_of(spec_["error"]));
    co_return spec_.value("wav", std::vector<std::uint8_t>{});
  }

  runtime::Awaitable<std::expected<std::vector<TargetVoice>, VcError>> list_target_voices()
      override {
    if (spec_.contains("error")) co_return std::unexpected(vc_error_of(spec_["error"]));
    std::vector<TargetVoice> voices;
    for (const JsonValue& entry : spec_.value("voices", JsonValue::array())) {
      TargetVoice voice{entry.at("id").get<std::string>(), std::nullopt,
                        entry.at("sampleRateHz").get<std::uint32_t>()};
      if (entry.contains("label")) voice.label = entry["label"].get<std::string>();
      voices.push_back(std::move(voice));
    }
    co_return voices;
  }

  runtime::Awaitable<std::expected<void, VcError>> register_target_voice(
      audio::vc::VoiceRegistration request) override {
    remember(record_->registrations, {std::move(request.first), std::move(request.second)});
    if (spec_.contains("error")) co_return std::unexpected(vc_error_of(spec_["error"]));
    co_return std::expected<void, VcError>();
  }

  runtime::Awaitable<VcStream> stream_convert_pcm(PcmInput input,
                                                  std::string target_voice) override {
    {
      std::lock_guard guard(record_->lock);
      record_->streams.push_back(std::move(target_voice));
    }
    auto [sender, receiver] = runtime::bounded_channel<VcStreamItem>(audio::vc::kStreamCapacity);
    runtime::spawn(*runtime::Runtime::current(),
                   produce(spec_, record_, std::move(input), std::move(sender)));
    co_return std::move(receiver);
  }

 private:
  void remember(std::vector<std::pair<std::string, std::string>>& list,
                std::pair<std::string, std::string> entry) {
    std::lock_guard guard(record_->lock);
    list.push_back(std::move(entry));
  }

  static runtime::Awaitable<void> produce(JsonValue spec, std::shared_ptr<FakeRecord> record,
                                          PcmInput input,
                                          runtime::BoundedSender<VcStreamItem> sender) {
    std::vector<float> samples;
    for (;;) {
      auto receiving = input.recv();
      std::optional<std::vector<float>> block = co_await std::move(receiving);
      if (!block) break;
      samples.insert(samples.end(), block->begin(), block->end());
    }
    const float scale = spec.value("scale", 2.0f);
    const auto delay = std::chrono::milliseconds(spec.value("blockDelayMs", 0));
    const int fail_block = spec.value("failBlock", -1);
    int index = 0;
    for (std::size_t at = 0; at < samples.size(); at += audio::vc::kStreamBlockSamples, ++index) {
      if (index > 0 && delay.count() > 0) co_await runtime::sleep(delay);
      const std::size_t end = std::min(samples.size(), at + audio::vc::kStreamBlockSamples);
      VcStreamItem item = std::unexpected(vc_error_of(spec.value("error", JsonValue::object())));
      if (index != fail_block) {
        std::vector<float> converted(samples.begin() + at, samples.begin() + end);
        for (float& sample : converted) sample *= scale;
        item = std::move(converted);
      }
      ++record->blocks_converted;
      auto sending = sender.send(std::move(item));
      if (!co_await std::move(sending)) co_return;
    }
  }

  JsonValue spec_;
  std::shared_ptr<FakeRecord> record_;
};

Result<napi_value> js_vc_model_over_fake(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(spec, napi::from_napi<JsonValue>(env, call->args[0]));
  auto record = std::make_shared<FakeRecord>();
  current_record() = record;
  return napi::instance_from_native(
      env, node::vc::JsVcModel{std::string(node::vc::kRvcModelId),
                               std::make_shared<FakeVcBackend>(std::move(*spec), record)});
}

JsonValue pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  JsonValue out = JsonValue::array();
  for (const auto& [first, second] : pairs) out.push_back({first, second});
  return out;
}

Result<napi_value> js_vc_fake_record(napi_env env, napi_callback_info) {
  auto record = current_record();
  std::lock_guard guard(record->lock);
  return napi::to_napi(env, JsonValue{{"blocksConverted", record->blocks_converted.load()},
                                      {"converts", pairs_json(record->converts)},
                                      {"registrations", pairs_json(record->registrations)},
                                      {"streams", record->streams}});
}

// The back-end of either class, as its factory built it.
Result<const audio::vc::RvcBackend*> rvc_backend_of(napi_env env, napi_value object) {
  if (auto rvc = napi::unwrap_this<node::vc::JsRvcBackend>(env, object)) {
    return (*rvc)->backend.get();
  }
  VORNEK_TRY_VALUE(model, napi::unwrap_this<node::vc::JsVcModel>(env, object));
  const auto* backend = dynamic_cast<const audio::vc::RvcBackend*>((*model)->backend.get());
  if (!backend) {
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "not an RVC back-end"));
  }
  return backend;
}

Result<napi_value> js_vc_settings(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(backend, rvc_backend_of(env, call->args[0]));
  const audio::vc::RvcBackend& rvc = **backend;
  return napi::to_napi(
      env, JsonValue{{"topK", rvc.top_k},
                     {"retrievalBlend", rvc.retrieval_blend},
                     {"rvcVersion", rvc.rvc_version == audio::vc::RvcVersion::V1 ? "v1" : "v2"}});
}

Result<napi_value> js_vc_generator_tensors(napi_env env, napi_callback_info) {
  JsonValue out = JsonValue::array();
  for (const tensor::TensorSpec& spec : audio::vc::generator_tensors(audio::vc::GeneratorConfig{}))
    out.push_back({spec.name, spec.shape});
  return napi::to_napi(env, std::move(out));
}

}  // namespace vc_test

void register_vc_exports() {
  using namespace vc_test;
  napi::register_function_export("vcModelOverFake", napi::js_callback<js_vc_model_over_fake>);
  napi::register_function_export("vcFakeRecord", napi::js_callback<js_vc_fake_record>);
  napi::register_function_export("vcSettings", napi::js_callback<js_vc_settings>);
  napi::register_function_export("vcGeneratorTensors", napi::js_callback<js_vc_generator_tensors>);
}

}  // namespace vornek::test
