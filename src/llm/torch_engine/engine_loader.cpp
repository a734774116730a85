#include "llm/torch_engine/engine_loader.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <utility>

#include "llm/torch_engine/log_targets.hpp"
#include "llm/torch_engine/model_config.hpp"
#include "runtime/blocking.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::torch_engine {

namespace {

constexpr const char* kProviderTarget = "vornek_llm_candle::provider";
constexpr std::uint64_t kDefaultContext = 4096;

using Repo = std::shared_ptr<HubRepo>;
template <class T>
using Loaded = std::expected<T, CandleLlmError>;

// A build on the blocking pool; a build that throws is the task's own failure.
template <class F>
runtime::Awaitable<std::invoke_result_t<F&>> build_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  auto running = runtime::run_blocking([work = std::move(work)]() mutable -> R {
    try {
      return work();
    } catch (...) {
      return std::unexpected(CandleLlmError::model_load(
          "blocking task failed: " + runtime::describe_exception(std::current_exception())));
    }
  });
  co_return co_await std::move(running);
}

runtime::Awaitable<Loaded<Repo>> open_repo(const HubRepoOpener& opener, std::string repo_id,
                                           const std::optional<std::string>& revision,
                                           bool progress) {
  auto opening = opener(std::move(repo_id), revision.value_or("main"), progress);
  auto repo = co_await std::move(opening);
  if (!repo) co_return std::unexpected(CandleLlmError::model_load("HF API error: " + repo.error()));
  co_return std::move(*repo);
}

runtime::Awaitable<Loaded<std::string>> fetch_file(Repo repo, std::string file,
                                                   std::string prefix) {
  auto fetching = repo->fetch(std::move(file));
  auto path = co_await std::move(fetching);
  if (!path) co_return std::unexpected(CandleLlmError::model_load(prefix + path.error()));
  co_return std::move(*path);
}

Loaded<tokenizer::Tokenizer> load_tokenizer(const std::string& path) {
  auto loaded = tokenizer::Tokenizer::from_file(path);
  if (!loaded) {
    return std::unexpected(
        CandleLlmError::model_load("failed to load tokenizer: " + loaded.error().message()));
  }
  return std::move(*loaded);
}

std::optional<std::uint32_t> known_eos_token(const tokenizer::Tokenizer& tokenizer) {
  for (std::string_view name : kEosTokenNames) {
    if (auto id = tokenizer.token_to_id(name)) return id;
  }
  return std::nullopt;
}

// The first GGUF candidate the repository answers; every failure moves on to the next.
runtime::Awaitable<Loaded<std::string>> fetch_gguf(Repo repo, const CandleLlmOptions& options) {
  const std::vector<std::string> candidates = gguf_candidates(options.quantization);
  for (const std::string& candidate : candidates) {
    auto fetching = repo->fetch(candidate);
    auto path = co_await std::move(fetching);
    if (!path) continue;
    using telemetry::field;
    VORNEK_EVENT(telemetry::Level::Info, kEngineTarget, "downloaded GGUF model",
                 field("file", candidate), field("repo", *options.model_id));
    co_return std::move(*path);
  }
  std::string tried;
  for (const std::string& candidate : candidates) {
    if (!tried.empty()) tried += ", ";
    tried += candidate;
  }
  co_return std::unexpected(CandleLlmError::model_load("no GGUF file found in repo '" +
                                                       *options.model_id + "'; tried: " + tried));
}

// The GGUF engine's tokenizer: "tokenizer.json" of the tokenizer repository, loaded.
runtime::Awaitable<Loaded<tokenizer::Tokenizer>> gguf_tokenizer(
    HubRepoOpener opener, std::string repo_id, std::optional<std::string> revision) {
  auto opening = open_repo(opener, std::move(repo_id), revision, false);
  auto repo = co_await std::move(opening);
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  auto fetching = fetch_file(*repo, "tokenizer.json", "tokenizer download failed: ");
  auto path = co_await std::move(fetching);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return load_tokenizer(*path);
}

// The GGUF file of the model repository.
runtime::Awaitable<Loaded<std::string>> gguf_model_path(HubRepoOpener opener,
                                                        CandleLlmOptions options) {
  auto opening = open_repo(opener, *options.model_id, options.revision, true);
  auto repo = co_await std::move(opening);
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  auto fetching = fetch_gguf(*repo, options);
  co_return co_await std::move(fetching);
}

runtime::Awaitable<Loaded<std::unique_ptr<CandleEngine>>> load_gguf_engine(
    CandleLlmOptions options, std::size_t adapter_count,
    std::shared_ptr<const EngineLoadServices> services) {
  if (adapter_count > 0) {
    co_return std::unexpected(CandleLlmError::unsupported(
        "candle GGUF + LoRA requires dequantize-merge-requantize; use safetensors format or the "
        "mistralrs backend"));
  }
  auto device = parse_llm_device(options.device);
  if (!device) co_return std::unexpected(std::move(device.error()));
  const std::string& model_id = *options.model_id;
  // The tokenizer is fetched beside the model file; a failure of the model file ends the load
  // and abandons the tokenizer's task.
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
  auto tokenizer_load = gguf_tokenizer(services->open_repo,
                                       options.tokenizer_repo.value_or(model_id), options.revision);
  std::optional<runtime::JoinHandle<Loaded<tokenizer::Tokenizer>>> tokenizer_task;
  if (runtime) tokenizer_task = runtime::spawn(*runtime, std::move(tokenizer_load));
  auto model_path = gguf_model_path(services->open_repo, options);
  auto gguf_path = co_await std::move(model_path);
  if (!gguf_path) {
    if (tokenizer_task) tokenizer_task->abort();
    co_return std::unexpected(std::move(gguf_path.error()));
  }
  Loaded<tokenizer::Tokenizer> tokenizer =
      std::unexpected(CandleLlmError::model_load("tokenizer download failed: task ended early"));
  if (tokenizer_task) {
    auto joining = tokenizer_task->join();
    auto joined = co_await std::move(joining);
    if (joined) {
      tokenizer = std::move(*joined);
    } else {
      tokenizer = std::unexpected(
          CandleLlmError::model_load("tokenizer download failed: " + joined.error().message()));
    }
  } else {
    tokenizer = co_await std::move(tokenizer_load);
  }
  if (!tokenizer) co_return std::unexpected(std::move(tokenizer.error()));

  auto building = build_blocking([services, path = *gguf_path, device = *device] {
    return services->builders.gguf(path, device);
  });
  auto model = co_await std::move(building);
  if (!model) co_return std::unexpected(std::move(model.error()));
  const std::uint64_t context_length = options.context_length.value_or(kDefaultContext);
  using telemetry::field;
  VORNEK_EVENT(telemetry::Level::Info, kEngineTarget, "candle LLM engine loaded",
               field("repo", model_id), field("context_length", context_length),
               field("device", options.device.value_or("")));
  if (!options.initial_adapters.empty()) {
    VORNEK_EVENT(telemetry::Level::Warn, kEngineTarget,
                 "initial_adapters configured but candle backend's quantized_llama engine has no "
                 "per-Linear hook; adapters will fail to mount until a per-architecture wrapper "
                 "is implemented",
                 field("count", static_cast<std::uint64_t>(options.initial_adapters.size())));
  }
  co_return std::make_unique<CandleEngine>(CandleEngine{
      .format = EngineFormat::Gguf,
      .config = std::nullopt,
      .tokenizer = std::move(*tokenizer),
      .device = *device,
      .dtype = tensor::TorchDtype::F32,
      .context_length = context_length,
      .eos_token_id = std::nullopt,
      .model = std::move(*model),
  });
}

Loaded<std::vector<LoadedLoraAdapter>> load_lora_adapters(const std::vector<LoraAdapterSpec>& specs,
                                                          const TensorHeaderReader& read_tensors) {
  std::vector<LoadedLoraAdapter> loaded;
  loaded.reserve(specs.size());
  for (const LoraAdapterSpec& spec : specs) {
    auto adapter = load_peft_adapter(spec.path, spec.name, spec.scale, read_tensors);
    if (!adapter) return std::unexpected(std::move(adapter.error()));
    loaded.push_back(std::move(*adapter));
  }
  return loaded;
}

// The build's blocking part: the attention shape, the weights opened, the deltas checked
// against them, then the model.
Loaded<std::unique_ptr<LanguageModel>> build_safetensors(
    const EngineBuilders& builders, const ModelArchConfig& config,
    const std::vector<std::string>& weight_paths, std::vector<LoadedLoraAdapter> adapters,
    ComputeDevice device, tensor::TorchDtype dtype) {
  if (auto shaped = check_attention_shape(config); !shaped) {
    return std::unexpected(std::move(shaped.error()));
  }
  auto weights = builders.open_safetensors(weight_paths);
  if (!weights) return std::unexpected(std::move(weights.error()));
  SafetensorsBuild build{&config, *weights, std::move(adapters), {}, device, dtype};
  if (!build.adapters.empty()) {
    auto plan = plan_lora_merge(
        build.adapters, [&](const std::string& name) { return build.weights->shape(name); });
    if (!plan) return std::unexpected(std::move(plan.error()));
    build.merges = std::move(*plan);
  }
  return builders.safetensors(build);
}

runtime::Awaitable<Loaded<std::unique_ptr<CandleEngine>>> load_safetensors_engine(
    CandleLlmOptions options, std::vector<LoraAdapterSpec> specs,
    std::shared_ptr<const EngineLoadServices> services) {
  auto device = parse_llm_device(options.device);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto adapters = load_lora_adapters(specs, services->builders.read_tensor_headers);
  if (!adapters) co_return std::unexpected(std::move(adapters.error()));
  const std::string model_id = *options.model_id;
  auto listing = list_weight_files(services->open_repo, model_id, options.revision);
  auto files = co_await std::move(listing);
  if (!files) co_return std::unexpected(std::move(files.error()));
  if (files->safetensors.empty()) {
    co_return std::unexpected(
        CandleLlmError::model_load("no safetensors weights found in repo '" + model_id + "'"));
  }
  auto opening = open_repo(services->open_repo, model_id, options.revision, true);
  auto repo = co_await std::move(opening);
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  auto fetching = fetch_file(*repo, "config.json", "config.json download failed: ");
  auto config_path = co_await std::move(fetching);
  if (!config_path) co_return std::unexpected(std::move(config_path.error()));

  const std::string tokenizer_repo_id = options.tokenizer_repo.value_or(model_id);
  Loaded<std::string> tokenizer_path;
  if (tokenizer_repo_id == model_id) {
    auto fetching = fetch_file(*repo, "tokenizer.json", "tokenizer.json download failed: ");
    tokenizer_path = co_await std::move(fetching);
  } else {
    auto opening_other = open_repo(services->open_repo, tokenizer_repo_id, options.revision, true);
    auto other = co_await std::move(opening_other);
    if (!other) co_return std::unexpected(std::move(other.error()));
    auto fetching = fetch_file(*other, "tokenizer.json",
                               "tokenizer.json download failed from " + tokenizer_repo_id + ": ");
    tokenizer_path = co_await std::move(fetching);
  }
  if (!tokenizer_path) co_return std::unexpected(std::move(tokenizer_path.error()));

  std::vector<std::string> weight_paths;
  for (const std::string& name : files->safetensors) {
    auto fetching = fetch_file(*repo, name, "safetensors download failed (" + name + "): ");
    auto path = co_await std::move(fetching);
    if (!path) co_return std::unexpected(std::move(path.error()));
    weight_paths.push_back(std::move(*path));
  }
  auto tokenizer = load_tokenizer(*tokenizer_path);
  if (!tokenizer) co_return std::unexpected(std::move(tokenizer.error()));
  auto probed = probe_model_file(*config_path);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  ModelArchConfig* config = &probed->config;  // moved into the loaded model at the end
  const tensor::TorchDtype dtype = select_dtype(options, *device);
  const std::optional<std::uint32_t> configured_eos = probed->eos_token_id;

  const std::size_t adapter_count = adapters->size();
  auto building =
      build_blocking([services, config = *config, weight_paths, adapters = std::move(*adapters),
                      device = *device, dtype]() mutable {
        return build_safetensors(services->builders, config, weight_paths, std::move(adapters),
                                 device, dtype);
      });
  auto model = co_await std::move(building);
  if (!model) co_return std::unexpected(std::move(model.error()));

  const std::uint64_t context_length =
      options.context_length.value_or(std::min(config->max_position_embeddings(), kDefaultContext));
  const std::optional<std::uint32_t> eos =
      configured_eos ? configured_eos : known_eos_token(*tokenizer);
  using telemetry::field;
  VORNEK_EVENT(telemetry::Level::Info, kSafetensorsTarget, "candle safetensors LLM engine loaded",
               field("repo", model_id), field("context_length", context_length),
               field("device", options.device.value_or("")), field("dtype", dtype_name(dtype)),
               field("adapters", static_cast<std::uint64_t>(adapter_count)),
               field("arch", arch_name(config->arch())));
  co_return std::make_unique<CandleEngine>(CandleEngine{
      .format = EngineFormat::Safetensors,
      .config = std::move(*config),
      .tokenizer = std::move(*tokenizer),
      .device = *device,
      .dtype = dtype,
      .context_length = context_length,
      .eos_token_id = eos,
      .model = std::move(*model),
  });
}

}  // namespace

runtime::Awaitable<std::expected<WeightFiles, CandleLlmError>> list_weight_files(
    const HubRepoOpener& open_repo_with, std::string repo_id, std::optional<std::string> revision) {
  auto opening = open_repo(open_repo_with, std::move(repo_id), revision, true);
  auto repo = co_await std::move(opening);
  if (!repo) co_return std::unexpected(std::move(repo.error()));
  auto listing = (*repo)->file_names();
  auto names = co_await std::move(listing);
  if (!names) {
    co_return std::unexpected(CandleLlmError::model_load("HF repo info failed: " + names.error()));
  }
  co_return classify_weight_files(*names);
}

runtime::Awaitable<std::expected<std::unique_ptr<CandleEngine>, CandleLlmError>> load_engine(
    CandleLlmOptions options, std::vector<LoraAdapterSpec> adapters,
    std::shared_ptr<const EngineLoadServices> services) {
  if (!options.model_id) {
    co_return std::unexpected(
        CandleLlmError::invalid_options("model_id is required for engine init"));
  }
  auto listing = list_weight_files(services->open_repo, *options.model_id, options.revision);
  auto files = co_await std::move(listing);
  if (!files) co_return std::unexpected(std::move(files.error()));
  auto format = choose_format(*files, options.prefer_safetensors, *options.model_id);
  if (!format) co_return std::unexpected(std::move(format.error()));
  using telemetry::field;
  VORNEK_EVENT(telemetry::Level::Info, kProviderTarget, "candle engine format auto-detect",
               field("repo", *options.model_id),
               field("gguf_count", static_cast<std::uint64_t>(files->gguf.size())),
               field("safetensors_count", static_cast<std::uint64_t>(files->safetensors.size())),
               field("choice", format_name(*format)),
               field("pre_registered_adapters", static_cast<std::uint64_t>(adapters.size())));
  if (*format == EngineFormat::Gguf) {
    auto loading = load_gguf_engine(std::move(options), adapters.size(), services);
    co_return co_await std::move(loading);
  }
  auto loading = load_safetensors_engine(std::move(options), std::move(adapters), services);
  co_return co_await std::move(loading);
}

}  // namespace vornek::llm::torch_engine
