// The preference methods as their caller drives them, over a fake Hub and the libtorch library
// of this build: the loaders' refusals, the reference model's repository, revision and failure
// texts, the first losses of a policy over its own reference, and tiny Llamas learning eight
// fixed pairs or rated rows.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "../llm/torch_engine/fake_engine.hpp"
#include "../runtime/async_support.hpp"
#include "model_fixture.hpp"
#include "train/batch.hpp"
#include "train/preference_loading.hpp"
#include "train/preference_step_api.hpp"
#include "train/preference_trainer.hpp"
#include "train/sft_step_api.hpp"
#include "train/trainer.hpp"

namespace preference_run_test {
namespace {

#ifdef VORNEK_TORCH_LIBRARY

using namespace vornek::train;
using namespace vornek::train::testing;
using vornek::llm::torch_engine::HubRepo;
using vornek::llm::torch_engine::HubRepoOpener;
using vornek::llm::torch_engine::testing::FakeHub;
using vornek::llm::torch_engine::testing::tokenizer_json;
namespace t = vornek::tensor;
using Strings = std::vector<std::string>;

// Settings shared by the tests here. The seven target names decide how many factors a load
// creates, batch_size equals k_rows, and max_steps equals the 30 steps the learning tests run.
// With one accumulation step, every step call is also an optimizer update, which the global_step
// check relies on.
TrainConfig core(const std::string& repo) {
  TrainConfig c;
  c.base_model_repo = repo;
  c.output_dir = "/tmp/unused";
  c.lora = {8,
            16.0f,
            0.0f,
            {"q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj"}};
  c.optim = {1e-2, 0.9, 0.999, 1e-8, 0.0, 1.0f};
  c.max_steps = 30;
  c.batch_size = 8;
  c.gradient_accumulation_steps = 1;
  return c;
}

// Works for a method config that has a `core` member. Its other fields keep their defaults, so a
// test sets just the ones it is about.
template <class Config>
Config method_config(const std::string& repo) {
  Config c;
  c.core = core(repo);
  return c;
}

// Repository "o/llama": the tiny Llama in one file, its reference-less twin for other tests.
struct Hub {
  FakeHub fake;
  // Drawn from the default seed, so two Hubs serve identical weights. Kept as a member because the
  // failure test builds an incomplete file from a copy of it.
  FixtureWeights weights = random_weights(tiny_shape(ModelArch::Llama));
  Hub() {
    // k_llama_config has to describe the same shape as tiny_shape(ModelArch::Llama); otherwise the
    // built model would ask for sizes the weights file does not have.
    fake.repos["o/llama"] = {{"config.json", k_llama_config},
                             {"tokenizer.json", tokenizer_json()},
                             {"model.safetensors", safetensors_file_of(weights)}};
  }
  // Runs one load to its end on a runtime of its own and returns the load's result. A null opener
  // means the fake Hub's own. The opener chosen in the call is a temporary that lives until the
  // whole return expression is done, so it outlasts the wait for the result.
  std::expected<void, TrainError> load(Trainer& trainer, PreferenceMethod method,
                                       HubRepoOpener opener = nullptr) {
    auto runtime = vornek::runtime::testing::make_runtime();
    return vornek::runtime::testing::value_of(
        *runtime,
        load_preference_models_from(trainer, method, opener ? opener : fake.opener(), &api()),
        std::chrono::seconds(30));
  }
};

TEST(PreferenceLoading, ATrainerOfAnotherMethodIsRefusedBeforeAnyRequest) {
  Hub hub;
  int opens = 0;
  // The fake's opener outlives every coroutine it starts: they refer to it.
  const HubRepoOpener fake_open = hub.fake.opener();
  // Counts the call and passes it on unchanged. The lambda is no coroutine itself: it hands back
  // the awaitable that fake_open made, so the count rises as soon as a loader asks for a
  // repository.
  const HubRepoOpener counting = [&](std::string repo, std::string revision, bool progress) {
    ++opens;
    return fake_open(std::move(repo), std::move(revision), progress);
  };
  // One trainer without any preference method and one set up for DPO cover both ways to mismatch:
  // no method at all, and a different one.
  auto plain = Trainer::create(core("o/llama"), api().new_var_map(), t::Device::cpu());
  auto dpo = Trainer::new_dpo(method_config<DpoConfig>("o/llama"), api().new_var_map(),
                              t::Device::cpu(), nullptr);
  ASSERT_TRUE(plain && dpo);
  struct Case {
    Trainer* trainer;
    PreferenceMethod method;
    const char* text;
  } cases[] = {
      {&*plain, PreferenceMethod::Dpo,
       "Trainer::load_models_dpo requires a DPO trainer — call Trainer::new_dpo instead of "
       "Trainer::new"},
      {&*dpo, PreferenceMethod::Kto,
       "Trainer::load_models_kto requires a KTO trainer — call Trainer::new_kto instead of "
       "Trainer::new"},
      {&*plain, PreferenceMethod::Orpo,
       "Trainer::load_models_orpo requires an ORPO trainer — call Trainer::new_orpo instead of "
       "Trainer::new"},
      {&*dpo, PreferenceMethod::Simpo,
       "Trainer::load_models_simpo requires a SimPO trainer — call Trainer::new_simpo instead of "
       "Trainer::new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto loaded = hub.load(*c.trainer, c.method, counting);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), TrainError::Kind::InvalidConfig);
    EXPECT_EQ(loaded.error().detail(), c.text);
    EXPECT_FALSE(c.trainer->model);
  }
  // The counter shows that no repository was even opened, and the empty fetch log that no file was
  // asked for. The log alone would miss an open that was followed by a refusal.
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(hub.fake.fetched().empty());
}

// The reference is fetched from its repository at its revision, without tokenizer, and is
// built beside the trainer's store: the policy's factors are all the store and the optimizer
// hold.
TEST(PreferenceLoading, TheReferenceComesFromItsRepositoryAtItsRevision) {
  Hub hub;
  // Same files under a second name, so the fetch log can tell the reference's requests from the
  // policy's.
  hub.fake.repos["o/other"] = hub.fake.repos["o/llama"];
  DpoConfig config = method_config<DpoConfig>("o/llama");
  config.reference_model_repo = "o/other";
  config.reference_model_revision = "v2";
  auto trainer = Trainer::new_dpo(config, api().new_var_map(), t::Device::cpu(), nullptr);
  ASSERT_TRUE(trainer);
  ASSERT_TRUE(hub.load(*trainer, PreferenceMethod::Dpo));
  // The comparison is ordered: the policy's three files come first, then the reference's two.
  EXPECT_EQ(hub.fake.fetched(), (Strings{"o/llama@main:config.json", "o/llama@main:tokenizer.json",
                                         "o/llama@main:model.safetensors", "o/other@v2:config.json",
                                         "o/other@v2:model.safetensors"}));
  ASSERT_TRUE(trainer->model && trainer->reference_model);
  const Strings factors = lora_variable_names(*trainer->varmap);
  // Two layers, seven target modules in each, two factors per module: 28 variables.
  EXPECT_EQ(factors.size(), 2u * 7u * 2u);
  // Equal lists mean the store holds nothing but factors. A base weight of the policy or the
  // reference that got into it would show up here as an extra name.
  EXPECT_EQ(trainer->varmap->names(), factors);
  EXPECT_EQ(trainer->optimizer->parameters().size(), factors.size());

  // Without either setting: the base repository at "main".
  auto kto = Trainer::new_kto(method_config<KtoConfig>("o/llama"), api().new_var_map(),
                              t::Device::cpu(), nullptr);
  ASSERT_TRUE(kto);
  // The log grows over all loads of this Hub, so the entries of the DPO load above have to be
  // skipped, and then the three files of the KTO policy. What remains is the reference's part.
  const std::size_t before = hub.fake.fetched().size();
  ASSERT_TRUE(hub.load(*kto, PreferenceMethod::Kto));
  const Strings fetched = hub.fake.fetched();
  EXPECT_EQ(Strings(fetched.begin() + static_cast<std::ptrdiff_t>(before) + 3, fetched.end()),
            (Strings{"o/llama@main:config.json", "o/llama@main:model.safetensors"}));
}

// The base model's revision reaches the policy, and the reference too when that is the base
// repository; a reference revision without a repository of its own is one of the base one.
TEST(PreferenceLoading, TheBaseRevisionReachesThePolicyAndAReferenceOfTheBaseRepository) {
  struct Case {
    std::optional<std::string> reference_revision;
    std::string reference_at;
  };
  // In the first case the reference has no revision and inherits "v3" from the base; in the second
  // its own "v4" wins while the policy stays at "v3". A new Hub per case keeps the logs apart.
  for (const Case& c : {Case{std::nullopt, "v3"}, Case{"v4", "v4"}}) {
    SCOPED_TRACE(c.reference_at);
    Hub hub;
    DpoConfig config = method_config<DpoConfig>("o/llama");
    config.core.base_model_revision = "v3";
    config.reference_model_revision = c.reference_revision;
    auto trainer = Trainer::new_dpo(config, api().new_var_map(), t::Device::cpu(), nullptr);
    ASSERT_TRUE(trainer);
    ASSERT_TRUE(hub.load(*trainer, PreferenceMethod::Dpo));
    const std::string reference = "o/llama@" + c.reference_at;
    EXPECT_EQ(hub.fake.fetched(),
              (Strings{"o/llama@v3:config.json", "o/llama@v3:tokenizer.json",
                       "o/llama@v3:model.safetensors", reference + ":config.json",
                       reference + ":model.safetensors"}));
  }
}

// A HubRepo whose config.json is a path where no file is.
class UnreadableConfig final : public HubRepo {
 public:
  explicit UnreadableConfig(std::shared_ptr<HubRepo> inner) : inner_(std::move(inner)) {}
  vornek::runtime::Awaitable<std::expected<Strings, std::string>> file_names() override {
    auto listing = inner_->file_names();
    co_return co_await std::move(listing);
  }
  vornek::runtime::Awaitable<std::expected<std::string, std::string>> fetch(
      std::string name) override {
    // The fetch itself succeeds and hands out a path that cannot be opened. That reaches the
    // loader's read error, which has a different text from a failed download. Other names go to
    // the wrapped repository.
    if (name == "config.json") co_return std::string("/nonexistent-vornek/config.json");
    auto fetching = inner_->fetch(std::move(name));
    co_return co_await std::move(fetching);
  }

 private:
  std::shared_ptr<HubRepo> inner_;
};

TEST(PreferenceLoading, ReferenceFailuresKeepThePolicyAndDropTheReference) {
  Hub hub;
  // Copies the good repository under a new id and returns a pointer to the copy, so that the
  // caller can spoil one file in the same statement. Each broken repository thus differs from a
  // loadable one in a single respect.
  const auto like_llama = [&](const std::string& id) {
    hub.fake.repos[id] = hub.fake.repos["o/llama"];
    return &hub.fake.repos[id];
  };
  like_llama("r/noconfig")->erase("config.json");
  like_llama("r/noweights")->erase("model.safetensors");
  (*like_llama("r/badjson"))["config.json"] = "{\"model_type\": 7}";
  (*like_llama("r/gpt2"))["config.json"] = R"({"model_type":"gpt2"})";
  (*like_llama("r/corrupt"))["model.safetensors"] = "not a safetensors file";
  // The file stays a well-formed safetensors file and lacks one weight of the second layer.
  // Opening it works, and the failure comes later, when the model asks for that weight, hence the
  // Tensor kind instead of ModelLoad.
  FixtureWeights partial = hub.weights;
  partial.erase("model.layers.1.mlp.up_proj.weight");
  (*like_llama("r/missing"))["model.safetensors"] = safetensors_file_of(partial);
  // These two keep intact files; the opener below is what makes them fail.
  like_llama("r/unreadable");
  like_llama("r/closed");
  const HubRepoOpener fake_open = hub.fake.opener();
  // This lambda is a coroutine and reads its captures through the closure, so the closure and the
  // captured fake_open must live until the load has finished.
  const HubRepoOpener opener = [&](std::string repo, std::string revision, bool progress)
      -> vornek::runtime::Awaitable<std::expected<std::shared_ptr<HubRepo>, std::string>> {
    if (repo == "r/closed") co_return std::unexpected(std::string("no home directory"));
    // Must be worked out before `repo` is moved into the call below.
    const bool unreadable = repo == "r/unreadable";
    auto opening = fake_open(std::move(repo), std::move(revision), progress);
    auto opened = co_await std::move(opening);
    // A failed open and the ordinary repositories pass through as they are; just "r/unreadable"
    // gets the wrapper.
    if (!opened || !unreadable) co_return opened;
    co_return std::make_shared<UnreadableConfig>(std::move(*opened));
  };
  struct Case {
    const char* repo;
    TrainError::Kind kind;
    const char* text;  //!< the whole detail, or its start when it ends in "…"
  } cases[] = {
      {"r/closed", TrainError::Kind::ModelLoad,
       "HF API init (reference) failed: no home directory"},
      {"r/noconfig", TrainError::Kind::ModelLoad,
       "reference config.json download failed: 404 for config.json"},
      {"r/unreadable", TrainError::Kind::ModelLoad,
       "read reference config.json at /nonexistent-vornek/config.json: No such file or directory "
       "(os error 2)"},
      {"r/noweights", TrainError::Kind::ModelLoad,
       "no safetensors shards found in base model repo"},
      {"r/badjson", TrainError::Kind::ModelLoad,
       "reference config.json arch probe failed: invalid type: integer `7`, expected a string at "
       "line 1 column 16"},
      {"r/corrupt", TrainError::Kind::ModelLoad, "reference safetensors mmap failed: …"},
      {"r/gpt2", TrainError::Kind::ModelLoad,
       "unsupported model_type 'gpt2' (wired: qwen2, llama, mistral)"},
      {"r/missing", TrainError::Kind::Tensor,
       "cannot find tensor model.layers.1.mlp.up_proj.weight"},
  };
  DpoConfig config = method_config<DpoConfig>("o/llama");
  auto trainer = Trainer::new_dpo(config, api().new_var_map(), t::Device::cpu(), nullptr);
  ASSERT_TRUE(trainer);
  // A good load first, so that the first failing case has a reference to drop.
  ASSERT_TRUE(hub.load(*trainer, PreferenceMethod::Dpo, opener));
  ASSERT_TRUE(trainer->reference_model);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    // The loader reads the repository from the trainer's own DPO settings at each load, so
    // changing it here redirects the next load of the same trainer.
    trainer->dpo->reference_model_repo = c.repo;
    // Holding the old policy keeps its memory in use. Without this, a new model could be allocated
    // at the same address and the inequality check below would mean nothing.
    const std::shared_ptr<TrainableModel> earlier = trainer->model;
    const auto loaded = hub.load(*trainer, PreferenceMethod::Dpo, opener);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
    const std::string text = c.text;
    if (text.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three bytes leaves exactly the fixed
      // start of the message.
      EXPECT_TRUE(loaded.error().detail().starts_with(text.substr(0, text.size() - 3)))
          << loaded.error().detail();
    } else {
      EXPECT_EQ(loaded.error().detail(), text);
    }
    EXPECT_TRUE(trainer->model);
    // The policy is replaced although the load as a whole fails: the reference is loaded after it,
    // and its failure does not bring the earlier policy back.
    EXPECT_NE(trainer->model, earlier);
    EXPECT_FALSE(trainer->reference_model);
  }

  // A failure of the policy changes nothing: the reference of the last load stays.
  trainer->dpo->reference_model_repo.reset();
  // With the repository unset, the reference comes from the base repository again, so the trainer
  // holds one before the policy is made to fail.
  ASSERT_TRUE(hub.load(*trainer, PreferenceMethod::Dpo, opener));
  const std::shared_ptr<FrozenModel> reference = trainer->reference_model;
  trainer->config.base_model_repo = "o/absent";
  const auto policy = hub.load(*trainer, PreferenceMethod::Dpo, opener);
  ASSERT_FALSE(policy);
  // No "reference" in the text: the load stopped at the policy's config and never got to the
  // reference.
  EXPECT_EQ(policy.error().detail(), "config.json download failed: 404 for config.json");
  EXPECT_EQ(trainer->reference_model, reference);
}

// Eight rows: a prompt of four untrained tokens, then six trained ones (chosen, or rejected).
struct Rows {
  // Row-major and flat: position p of row r is at r * k_length + p, and each vector holds 80
  // values.
  std::vector<std::uint32_t> chosen, rejected;
  std::vector<std::int64_t> chosen_labels, rejected_labels;
};

constexpr std::int64_t k_rows = 8;
constexpr std::int64_t k_length = 10;

Rows fixed_rows() {
  std::mt19937 random(21);
  // Inclusive at both ends, which matches the vocabulary of 40.
  std::uniform_int_distribution<std::uint32_t> token(0, 39);
  Rows r;
  for (std::int64_t i = 0; i < k_rows * k_length; ++i) {
    // With rows of ten, i = 23 is row 2, position 3, the last prompt token, and i = 24 is the
    // first trained one.
    const bool prompt = i % k_length < 4;
    const std::uint32_t c = token(random);
    // Both sides share the prompt and draw their completions separately. A prompt position takes
    // one draw and a completion position two, so a change here shifts every later token.
    const std::uint32_t w = prompt ? c : token(random);
    r.chosen.push_back(c);
    r.rejected.push_back(w);
    // Labels are not shifted: a label stands at the position of its own token, and the readers
    // pair it with the logits one position earlier.
    r.chosen_labels.push_back(prompt ? k_ignore_index : static_cast<std::int64_t>(c));
    r.rejected_labels.push_back(prompt ? k_ignore_index : static_cast<std::int64_t>(w));
  }
  return r;
}

// The shape is fixed at 8 by 10, so `values` has to hold 80 entries.
template <class T>
BatchTensor<T> rows_of(std::vector<T> values) {
  return {{k_rows, k_length}, std::move(values), t::Device::cpu()};
}

PreferenceBatch pair_batch(const Rows& r) {
  PreferenceBatch b;
  b.chosen_input_ids = rows_of(r.chosen);
  b.chosen_labels = rows_of(r.chosen_labels);
  // All ones, since rows have equal length and no padding. The rejected side can therefore reuse
  // the same mask.
  b.chosen_attention_mask = rows_of(std::vector<std::uint32_t>(r.chosen.size(), 1));
  b.rejected_input_ids = rows_of(r.rejected);
  b.rejected_labels = rows_of(r.rejected_labels);
  b.rejected_attention_mask = b.chosen_attention_mask;
  return b;
}

// Rows 0, 2, 4, 6 as their chosen completion, rated desirable; the others as their rejected
// one, undesirable.
RatedBatch rated_batch(const Rows& r) {
  RatedBatch b;
  std::vector<std::uint32_t> ids;
  std::vector<std::int64_t> labels;
  std::vector<float> desirable;
  for (std::int64_t row = 0; row < k_rows; ++row) {
    const bool good = row % 2 == 0;
    // Row 3, for example, is undesirable and copies entries 30 to 39 of the rejected tokens and
    // labels.
    const auto at = static_cast<std::ptrdiff_t>(row * k_length);
    const auto& source = good ? r.chosen : r.rejected;
    const auto& source_labels = good ? r.chosen_labels : r.rejected_labels;
    ids.insert(ids.end(), source.begin() + at, source.begin() + at + k_length);
    labels.insert(labels.end(), source_labels.begin() + at, source_labels.begin() + at + k_length);
    desirable.push_back(good ? 1.0f : 0.0f);
  }
  b.input_ids = rows_of(std::move(ids));
  b.labels = rows_of(std::move(labels));
  // The size has to come from the batch, because `ids` has already been moved from.
  b.attention_mask = rows_of(std::vector<std::uint32_t>(b.input_ids.values.size(), 1));
  b.desirable = {{k_rows}, std::move(desirable), t::Device::cpu()};
  return b;
}

// Each row's Σ log p(target) over its trained next-token targets, from host logits, in f64.
std::vector<double> row_log_probs(const Logits& logits, const std::vector<std::int64_t>& labels) {
  const std::int64_t vocab = logits.shape[2];
  std::vector<double> out(static_cast<std::size_t>(k_rows), 0.0);
  for (std::int64_t b = 0; b < k_rows; ++b) {
    // The last position has no next token. Targets at positions 4 to 9 are scored by the logits at
    // 3 to 8, which gives six terms per row.
    for (std::int64_t pos = 0; pos + 1 < k_length; ++pos) {
      const std::int64_t target = labels[static_cast<std::size_t>(b * k_length + pos + 1)];
      if (target == k_ignore_index) continue;
      const float* row = logits.values.data() + (b * k_length + pos) * vocab;
      // Subtracting the largest logit before exponentiating makes the largest term exp(0) = 1, so
      // the sum cannot overflow; the log-softmax below takes the same `m` off again.
      double m = row[0], sum = 0;
      for (std::int64_t v = 1; v < vocab; ++v) m = std::max(m, static_cast<double>(row[v]));
      for (std::int64_t v = 0; v < vocab; ++v) sum += std::exp(row[v] - m);
      out[static_cast<std::size_t>(b)] += row[target] - m - std::log(sum);
    }
  }
  return out;
}

// Mean over the pairs of how much more the policy has raised the chosen completion than the
// rejected one, each measured against the reference. It is positive when the policy prefers the
// chosen side more than the reference does.
double mean_margin(Trainer& trainer, const Rows& r) {
  const auto side = [&](const std::vector<std::uint32_t>& ids,
                        const std::vector<std::int64_t>& labels) {
    auto policy = trainer.model->logits(ids, k_rows, k_length);
    auto reference = trainer.reference_model->forward_frozen(ids, k_rows, k_length);
    EXPECT_TRUE(policy && reference);
    const std::vector<double> pi = row_log_probs(*policy, labels);
    const std::vector<double> rho = row_log_probs(*reference, labels);
    std::vector<double> ratio(pi.size());
    for (std::size_t i = 0; i < pi.size(); ++i) ratio[i] = pi[i] - rho[i];
    return ratio;
  };
  const std::vector<double> chosen = side(r.chosen, r.chosen_labels);
  const std::vector<double> rejected = side(r.rejected, r.rejected_labels);
  double sum = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) sum += chosen[i] - rejected[i];
  return sum / static_cast<double>(chosen.size());
}

// The losses of `steps` calls of `step` on the same batch.
template <class Step>
std::vector<float> losses_of(Trainer& trainer, int steps, Step step) {
  std::vector<float> losses;
  for (int i = 0; i < steps; ++i) {
    auto loss = step(trainer);
    // A failing step ends the run early, so the result can be shorter than `steps`. Callers have
    // to check the size before they index it.
    if (!loss) {
      ADD_FAILURE() << loss.error().message();
      break;
    }
    losses.push_back(*loss);
  }
  return losses;
}

// Compares the sums of losses 0 to 4 and 25 to 29, so single steps may rise. The size check must
// come first, as the indices assume 30 entries.
void expect_falling(const std::vector<float>& losses) {
  ASSERT_EQ(losses.size(), 30u);
  double head = 0, tail = 0;
  for (int i = 0; i < 5; ++i) {
    head += losses[static_cast<std::size_t>(i)];
    tail += losses[static_cast<std::size_t>(25 + i)];
  }
  EXPECT_LT(tail, head) << "first five " << head / 5 << ", last five " << tail / 5;
}

TEST(PreferenceRun, DpoStartsAtLnTwoAndThirtyStepsRaiseTheMargin) {
  Hub hub;
  const Rows rows = fixed_rows();
  const PreferenceBatch batch = pair_batch(rows);
  // Seeded before the load, so that random draws made while building the model repeat from run to
  // run.
  api().manual_seed(3);
  auto trainer = Trainer::new_dpo(method_config<DpoConfig>("o/llama"), api().new_var_map(),
                                  t::Device::cpu(), nullptr);
  ASSERT_TRUE(trainer);
  ASSERT_TRUE(hub.load(*trainer, PreferenceMethod::Dpo));
  // Compared without tolerance: before any update, policy and reference are expected to give the
  // same log-probabilities.
  EXPECT_EQ(mean_margin(*trainer, rows), 0.0);
  const std::vector<float> losses = losses_of(*trainer, 30, [&](Trainer& tr) {
    return run_dpo_step(tr, api().preference_step(), api().sft_step(), batch);
  });
  ASSERT_EQ(losses.size(), 30u);
  // With a margin of 0, the DPO loss is -log(sigmoid(0)) = -log(1/2), about 0.693, whatever the
  // scale applied to the margin.
  EXPECT_NEAR(losses[0], std::log(2.0), 1e-6);
  EXPECT_EQ(trainer->global_step, 30u);
  EXPECT_GT(mean_margin(*trainer, rows), 0.0);
  expect_falling(losses);
}

TEST(PreferenceRun, KtoStartsAtItsWeightedLnTwoAndItsLossFalls) {
  Hub hub;
  const RatedBatch batch = rated_batch(fixed_rows());
  api().manual_seed(3);
  KtoConfig config = method_config<KtoConfig>("o/llama");
  // Set away from 1 so that the weight shows in the first loss: (4 * 1 + 4 * 0.5) / 8 = 0.75, so
  // about 0.520 instead of 0.693.
  config.lambda_u = 0.5f;
  auto trainer = Trainer::new_kto(config, api().new_var_map(), t::Device::cpu(), nullptr);
  ASSERT_TRUE(trainer);
  ASSERT_TRUE(hub.load(*trainer, PreferenceMethod::Kto));
  const std::vector<float> losses = losses_of(*trainer, 30, [&](Trainer& tr) {
    return run_kto_step(tr, api().preference_step(), api().sft_step(), batch);
  });
  ASSERT_EQ(losses.size(), 30u);
  // Half the rows desirable (λ_d 1), half undesirable (λ_u 0.5).
  EXPECT_NEAR(losses[0], std::log(2.0) * 0.75, 1e-6);
  expect_falling(losses);
}

TEST(PreferenceRun, OrpoAndSimpoLossesFallWithoutAReference) {
  Hub hub;
  const PreferenceBatch batch = pair_batch(fixed_rows());
  for (const PreferenceMethod method : {PreferenceMethod::Orpo, PreferenceMethod::Simpo}) {
    const bool orpo = method == PreferenceMethod::Orpo;
    SCOPED_TRACE(orpo ? "orpo" : "simpo");
    // Seeded again for each method, so that the second run does not depend on how many draws the
    // first one made.
    api().manual_seed(3);
    auto trainer = orpo ? Trainer::new_orpo(method_config<OrpoConfig>("o/llama"),
                                            api().new_var_map(), t::Device::cpu(), nullptr)
                        : Trainer::new_simpo(method_config<SimpoConfig>("o/llama"),
                                             api().new_var_map(), t::Device::cpu(), nullptr);
    ASSERT_TRUE(trainer);
    const std::size_t before = hub.fake.fetched().size();
    ASSERT_TRUE(hub.load(*trainer, method));
    // Config, tokenizer and weights of the policy. Loading a reference would add two more fetches.
    // The difference is taken because both methods share one Hub and its log.
    EXPECT_EQ(hub.fake.fetched().size() - before, 3u);
    EXPECT_FALSE(trainer->reference_model);
    const std::vector<float> losses = losses_of(*trainer, 30, [&](Trainer& tr) {
      return orpo ? run_orpo_step(tr, api().preference_step(), api().sft_step(), batch)
                  : run_simpo_step(tr, api().preference_step(), api().sft_step(), batch);
    });
    expect_falling(losses);
  }
}

// Under mixed precision the reference is read in bf16 like the policy: were it f32, the two
// would differ before any update and the first loss would not be ln 2.
TEST(PreferenceRun, ABf16ReferenceStartsLevelWithABf16Policy) {
  Hub hub;
  KtoConfig config = method_config<KtoConfig>("o/llama");
  config.core.mixed_precision = MixedPrecision::Bf16;
  auto trainer = Trainer::new_kto(config, api().new_var_map(), t::Device::cpu(), nullptr);
  ASSERT_TRUE(trainer);
  ASSERT_TRUE(hub.load(*trainer, PreferenceMethod::Kto));
  // Without this check the test could pass for the wrong reason: an ignored precision setting
  // would leave both models in f32, and they would start level as well.
  EXPECT_EQ(trainer->model->dtype(), TrainDtype::BF16);
  const auto loss =
      run_kto_step(*trainer, api().preference_step(), api().sft_step(), rated_batch(fixed_rows()));
  ASSERT_TRUE(loss) << loss.error().message();
  // The full ln 2, not 0.75 of it, because lambda_u keeps its default here.
  EXPECT_NEAR(*loss, std::log(2.0), 1e-6);
}

#endif

}  // namespace
}  // namespace preference_run_test
