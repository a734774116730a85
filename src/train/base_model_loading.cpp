/*
 * Loads a base model in two stages: coroutines fetch its files one at a time, then blocking work
 * on the pool maps the shards and builds the model. The configuration text travels with the shard
 * paths and picks the architecture at build time, where it is parsed, checked and flattened into
 * one shape for the tensor library. Weights are looked up by name through a callback, so a builder
 * needs no knowledge of the shard files. The builder is passed in as well, which keeps fetching
 * and mapping independent of the training mode.
 */
#include "train/base_model_loading.hpp"

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include "common/blocking_file.hpp"
#include "llm/arch_probe.hpp"
#include "runtime/blocking.hpp"
#include "tensor/safetensors_set.hpp"
#include "train/arch/arch_config.hpp"
#include "train/train_config.hpp"
#include "train/train_error.hpp"
#include "train/trainer.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into the loader and then takes the frame's
// class-specific operator delete for a mismatch with the ::operator new inside it; they do pair
// up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::train {

namespace {

// The base weights by name from the mapped shards; the views stay valid while `set` lives.
BaseWeightFetch fetch_from(const tensor::SafetensorsSet& set) {
  // The lambda holds only a reference to `set`, so neither it nor a copy of it may be called after
  // the set is gone.
  return [&set](const std::string& name) -> std::expected<BaseWeight, tensor::TensorError> {
    // A null `file` is the sign that no shard has the name; `entry` is used only past that check.
    const auto [file, entry] = set.find(name);
    if (file == nullptr) {
      return std::unexpected(
          tensor::TensorError::format(fmt::format("cannot find tensor {}", name)));
    }
    return BaseWeight{entry->dtype, entry->shape, file->bytes(*entry)};
  };
}

// Qwen2 and Mistral derive the head width by dividing, and their builders check nothing
// (Llama's builder checks its own split): a split that leaves no whole head, or no head at
// all, is refused here before a weight is read. Mistral's explicit head_dim needs no division.
std::expected<void, TrainError> check_head_split(const llm::ModelArchConfig& config) {
  // The same text serves a zero head count, which then reads as not divisible by 0.
  const auto refuse = [](std::string_view arch, std::uint64_t h, std::uint64_t n) {
    return std::unexpected(TrainError::model_load(
        fmt::format("{} config invalid: hidden_size {} is not divisible by num_attention_heads {}",
                    arch, h, n)));
  };
  if (const auto* q = std::get_if<llm::Qwen2Config>(&config)) {
    // The zero test must come first, since the remainder by zero is undefined. With hidden_size
    // 4096, 32 heads leave remainder 0 and pass, while 30 heads leave 16 and are refused.
    if (q->num_attention_heads == 0 || q->hidden_size % q->num_attention_heads != 0) {
      return refuse("qwen2", q->hidden_size, q->num_attention_heads);
    }
  }
  if (const auto* m = std::get_if<llm::MistralConfig>(&config)) {
    // An explicit head_dim lifts only the divisibility rule: zero heads are refused with or
    // without it.
    if (m->num_attention_heads == 0 ||
        (!m->head_dim && m->hidden_size % m->num_attention_heads != 0)) {
      return refuse("mistral", m->hidden_size, m->num_attention_heads);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> safetensors_shard_names(const std::vector<std::string>& listing) {
  return model_cache::classify_weight_files(listing).safetensors;
}

runtime::Awaitable<std::expected<std::vector<std::string>, TrainError>> discover_safetensors_shards(
    model_cache::HubRepo& repo) {
  // Each awaited call is made first and awaited by name: g++ 12 destroys the temporaries of a
  // co_await expression twice.
  auto listing_call = repo.file_names();
  auto listing = co_await std::move(listing_call);
  if (!listing)
    co_return std::unexpected(TrainError::model_load("HF repo info failed: " + listing.error()));
  const std::vector<std::string> names = safetensors_shard_names(*listing);
  if (names.empty()) {
    co_return std::unexpected(
        TrainError::model_load("no safetensors shards found in base model repo"));
  }
  std::vector<std::string> paths;
  // Fetching in the order of `names` keeps the paths in that order too. The first failure ends the
  // loop, and the paths gathered so far are dropped, so a caller gets the full list or an error.
  for (const std::string& name : names) {
    auto fetching = repo.fetch(name);
    auto path = co_await std::move(fetching);
    if (!path) {
      co_return std::unexpected(TrainError::model_load(
          fmt::format("safetensors download failed ({}): {}", name, path.error())));
    }
    paths.push_back(std::move(*path));
  }
  co_return paths;
}

ModelShape model_shape_of(const llm::ModelArchConfig& config) {
  // The three configurations share the names of the common fields, so one generic lambda copies
  // them and the branches below add what differs. The result is a separate value that does not
  // depend on the configuration's lifetime.
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        ModelShape s;
        s.vocab_size = c.vocab_size;
        s.hidden_size = c.hidden_size;
        s.intermediate_size = c.intermediate_size;
        s.num_hidden_layers = c.num_hidden_layers;
        s.num_attention_heads = c.num_attention_heads;
        s.num_key_value_heads = c.num_key_value_heads;
        s.max_position_embeddings = c.max_position_embeddings;
        s.rms_norm_eps = c.rms_norm_eps;
        s.rope_theta = c.rope_theta;
        if constexpr (std::is_same_v<C, llm::LlamaConfig>) {
          s.arch = ModelArch::Llama;
          s.tie_word_embeddings = c.tie_word_embeddings;
          // Only the Llama3 kind of scaling is carried over. With another kind, or none,
          // rope_scaling keeps its default and the shape has just rope_theta.
          if (c.rope_scaling && c.rope_scaling->rope_type == llm::RopeType::Llama3) {
            s.rope_scaling = Llama3RopeShape{
                c.rope_scaling->factor, c.rope_scaling->low_freq_factor,
                c.rope_scaling->high_freq_factor, c.rope_scaling->original_max_position_embeddings};
          }
        } else if constexpr (std::is_same_v<C, llm::Qwen2Config>) {
          s.arch = ModelArch::Qwen2;
          s.tie_word_embeddings = c.tie_word_embeddings;
          s.activation = c.hidden_act.kind;
          s.activation_parameter = c.hidden_act.parameter;
        } else {
          // This branch takes every alternative that is not Llama or Qwen2. A further architecture
          // with the same fields would compile here and be labelled Mistral, so it needs a branch
          // of its own. tie_word_embeddings is not set here and keeps the default of ModelShape.
          s.arch = ModelArch::Mistral;
          s.activation = c.hidden_act.kind;
          s.activation_parameter = c.hidden_act.parameter;
          s.head_dim = c.head_dim;
          s.sliding_window = c.sliding_window;
        }
        return s;
      },
      static_cast<const llm::ModelArchConfig::variant&>(config));
}

namespace {

// The architecture's configuration read and checked, then the model built in `mode`.
std::expected<std::unique_ptr<TrainableModel>, TrainError> build_arch_model(
    TrainTorchApi& api, std::string_view model_type, std::string_view config_bytes,
    const BaseWeightFetch& base, LoraShape lora, BuildMode mode, TrainDtype dtype,
    tensor::TorchVarStore& lora_vars, tensor::TorchVarStore* train_varmap) {
  auto config = parse_arch_config(model_type, config_bytes);
  if (!config) return std::unexpected(std::move(config.error()));
  // The check has to precede the build call, because the builder is what reads weights through
  // `base`.
  if (auto valid = check_head_split(*config); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  ModelBuild build{model_shape_of(*config), std::move(lora), mode, dtype, base, nullptr};
  auto model = api.build_model(build, lora_vars, train_varmap);
  if (!model) return std::unexpected(TrainError::tensor(std::move(model.error())));
  return std::move(*model);
}

}  // namespace

std::expected<std::unique_ptr<TrainableModel>, TrainError> build_lora_model(
    TrainTorchApi& api, std::string_view model_type, std::string_view config_bytes,
    const BaseWeightFetch& base, tensor::TorchVarStore& lora_vars, const LoraConfig& lora,
    TrainDtype dtype) {
  // The null last argument means there is no store for full tuning: in this mode only the factors
  // are trainable, and they go to `lora_vars`.
  return build_arch_model(api, model_type, config_bytes, base,
                          LoraShape{lora.rank, lora.alpha, lora.target_modules}, BuildMode::lora(),
                          dtype, lora_vars, nullptr);
}

std::expected<std::unique_ptr<TrainableModel>, TrainError> build_full_finetune_model(
    TrainTorchApi& api, std::string_view model_type, std::string_view config_bytes,
    const BaseWeightFetch& base, tensor::TorchVarStore& varmap, TrainDtype dtype) {
  // The store serves as both scopes: the build creates no factor in it, only the weights.
  return build_arch_model(api, model_type, config_bytes, base, LoraShape{1, 1.0f, {}},
                          BuildMode::full_fine_tune(), dtype, varmap, &varmap);
}

TrainDtype training_dtype(const TrainConfig& config) {
  // Anything but Bf16 ends up as F32, so a new precision setting trains in F32 until it is given a
  // case here.
  return config.mixed_precision == MixedPrecision::Bf16 ? TrainDtype::BF16 : TrainDtype::F32;
}

// `role` is a reference read after several suspensions, so it must outlive the coroutine. The two
// role constants do, having static storage; a temporary might not.
runtime::Awaitable<std::expected<FetchedModel, TrainError>> fetch_model_files(
    model_cache::HubRepoOpener open_repo, std::string repo_id, std::string revision,
    const LoadRole& role) {
  auto opening = open_repo(std::move(repo_id), std::move(revision), false);
  auto repo = co_await std::move(opening);
  if (!repo) {
    co_return std::unexpected(TrainError::model_load(std::string(role.api_init) + repo.error()));
  }
  auto config_fetch = (*repo)->fetch(std::string("config.json"));
  auto config_path = co_await std::move(config_fetch);
  if (!config_path) {
    co_return std::unexpected(TrainError::model_load(
        fmt::format("{}config.json download failed: {}", role.file, config_path.error())));
  }
  // The path is only checked, not returned in FetchedModel. Fetching here makes a missing
  // tokenizer end the load before the much larger weight files are downloaded.
  if (role.tokenizer) {
    auto tokenizer_fetch = (*repo)->fetch(std::string("tokenizer.json"));
    auto tokenizer_path = co_await std::move(tokenizer_fetch);
    if (!tokenizer_path) {
      co_return std::unexpected(
          TrainError::model_load("tokenizer.json download failed: " + tokenizer_path.error()));
    }
  }
  // The file read blocks, so it runs on the pool. The lambda owns a copy of the path and shares
  // nothing with this frame.
  auto reading =
      runtime::run_blocking([path = *config_path] { return common::read_whole_file(path); });
  auto bytes = co_await std::move(reading);
  if (!bytes) {
    co_return std::unexpected(TrainError::model_load(fmt::format(
        "read {}config.json at {}: {}", role.file, *config_path, bytes.error().numbered())));
  }
  FetchedModel files;
  files.config_text.assign(bytes->begin(), bytes->end());
  // The repository is passed by reference, which holds because `repo` lives in this frame until
  // the awaited call has finished.
  auto discovering = discover_safetensors_shards(**repo);
  auto shards = co_await std::move(discovering);
  if (!shards) co_return std::unexpected(std::move(shards.error()));
  files.shards = std::move(*shards);
  auto probe = llm::ArchProbe::deserialize(files.config_text);
  if (!probe) {
    co_return std::unexpected(TrainError::model_load(
        fmt::format("{}config.json arch probe failed: {}", role.file, probe.error().message())));
  }
  // A configuration without model_type is not an error at this point: the empty string goes on to
  // parse_arch_config, which decides whether the type is supported.
  files.model_type = probe->model_type.value_or("");
  co_return files;
}

std::expected<std::unique_ptr<TrainableModel>, TrainError> build_over_shards(
    TrainTorchApi& api, const FetchedModel& files, const LoadRole& role,
    const BaseModelBuilder& build) {
  auto set = tensor::SafetensorsSet::open(files.shards);
  if (!set) {
    return std::unexpected(TrainError::model_load(
        fmt::format("{}safetensors mmap failed: {}", role.file, set.error().message())));
  }
  // The mapping belongs to `set` and ends when this function returns. A builder must therefore
  // finish reading its weights inside the call, and the model it returns must not keep the fetch
  // callback or the byte views it gave out.
  const BaseWeightFetch fetch = fetch_from(*set);
  return build(api, files.model_type, files.config_text, fetch);
}

runtime::Awaitable<std::expected<std::unique_ptr<TrainableModel>, TrainError>> fetch_base_model(
    const TrainConfig& config, model_cache::HubRepoOpener open_repo, TrainTorchApi* api,
    BaseModelBuilder build) {
  auto fetching = fetch_model_files(std::move(open_repo), config.base_model_repo,
                                    config.base_model_revision.value_or("main"), k_base_model_role);
  auto files = co_await std::move(fetching);
  if (!files) co_return std::unexpected(std::move(files.error()));
  // A null `api` is resolved only after the files have arrived, so a fetch failure is reported
  // ahead of a library that cannot be opened. A caller's own `api` is used as it is.
  if (api == nullptr) {
    auto opened = train_torch_api();
    if (!opened) co_return std::unexpected(TrainError::tensor(std::move(opened.error())));
    api = *opened;
  }
  // Mapping the shards and reading the weights out of them block: on the pool.
  auto building = runtime::run_blocking(
      [&] { return build_over_shards(*api, *files, k_base_model_role, build); });
  // The pool job refers to `api`, `files` and `build` in this coroutine's frame. Awaiting it here
  // keeps the frame, and so those objects, alive until the job is done.
  auto built = co_await std::move(building);
  co_return std::move(built);
}

runtime::Awaitable<std::expected<void, TrainError>> load_base_model_from(
    Trainer& trainer, model_cache::HubRepoOpener open_repo, TrainTorchApi* api) {
  const TrainDtype dtype = training_dtype(trainer.config);
  // The builder captures the trainer by reference and runs on the pool, where it fills
  // trainer.varmap while this coroutine is suspended. The trainer must outlive the load, and its
  // store and LoRA settings must not be changed elsewhere meanwhile. `dtype` is captured by value.
  auto fetching = fetch_base_model(
      trainer.config, std::move(open_repo), api,
      [&trainer, dtype](TrainTorchApi& library, std::string_view model_type,
                        std::string_view config_text, const BaseWeightFetch& base) {
        return build_lora_model(library, model_type, config_text, base, *trainer.varmap,
                                trainer.config.lora, dtype);
      });
  auto built = co_await std::move(fetching);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Reached only with a finished model in hand, so a failed fetch or build returns with the
  // trainer's previous model still set.
  trainer.model.reset();
  trainer.model = std::move(*built);
  // A new optimizer over what the build created: moments and update count start afresh.
  const OptimConfig& o = trainer.config.optim;
  const tensor::AdamWSettings settings{o.learning_rate, o.beta1, o.beta2, o.epsilon,
                                       o.weight_decay};
  // The factor names are taken from the store now, after the build has added them; a list made
  // before the build would miss the new factors and leave them without updates.
  auto optimizer = trainer.varmap->new_adamw(lora_variable_names(*trainer.varmap), settings);
  if (!optimizer) co_return std::unexpected(optimizer_error(std::move(optimizer.error())));
  trainer.optimizer = std::move(*optimizer);
  co_return std::expected<void, TrainError>{};
}

runtime::Awaitable<std::expected<void, TrainError>> Trainer::load_base_model() {
  // The null library pointer makes fetch_base_model open the library through train_torch_api. The
  // trainer is passed by reference, so it has to stay alive until the returned awaitable
  // completes.
  auto loading = load_base_model_from(*this, model_cache::hub_client_repos(), nullptr);
  co_return co_await std::move(loading);
}

}  // namespace vornek::train
