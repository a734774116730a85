// The tensor-library language model above its engine interface, with a fake Hub and a scripted
// model: what a load fetches and in what order, its failure texts, the engine slot's life
// cycle, and completions and streams through the model interface (templates, the context cut,
// stop tokens, incremental decoding, failures).

#include "llm/torch_engine/candle_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <asio/awaitable.hpp>

#include "../../runtime/async_support.hpp"
#include "../event_capture.hpp"
#include "fake_engine.hpp"
#include "llm/content/chat_message.hpp"
#include "llm/llm_error.hpp"
#include "llm/model_request.hpp"
#include "llm/model_response.hpp"
#include "llm/torch_engine/candle_backend.hpp"
#include "llm/torch_engine/generation.hpp"

namespace candle_provider_test {
namespace {

using namespace vornek::llm;
using namespace vornek::llm::torch_engine;
using namespace vornek::llm::torch_engine::testing;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using Strings = std::vector<std::string>;

// Holds the fake hub and the log that the scripted models write to. Tests read the log to see
// builds, resets and forward passes. Services take their opener from hub, so the fixture should
// outlive the providers built on it.
struct Fixture {
  FakeHub hub;
  std::shared_ptr<ModelLog> log = std::make_shared<ModelLog>();

  // The shards are listed in reverse, so a load that took them as listed would fetch the second
  // one first. The README must be passed over. Calling this again replaces the whole entry for id.
  void qwen2_repo(const std::string& id) {
    hub.repos[id] = {{"config.json", kQwen2Config},
                     {"tokenizer.json", tokenizer_json()},
                     {"model-00002-of-00002.safetensors", ""},
                     {"model-00001-of-00002.safetensors", ""},
                     {"README.md", ""}};
  }
  std::shared_ptr<const EngineLoadServices> services(EngineBuilders builders) {
    return std::make_shared<const EngineLoadServices>(EngineLoadServices{hub.opener(), builders});
  }
  // The model plays the bytes of text back as its output tokens. fail_at chooses the forward pass
  // that fails, and the default -1 leaves the script without a failure.
  std::shared_ptr<const EngineLoadServices> scripted(std::string_view text, int fail_at = -1) {
    return services(scripted_builders(bytes_of(text), log, {}, {}, fail_at));
  }
};

// Folds both outcomes into one string, so an unexpected success shows up as "loaded" in the
// comparison.
std::string load_failure(vornek::runtime::Runtime& runtime, CandleLlmOptions options,
                         std::shared_ptr<const EngineLoadServices> services,
                         std::vector<LoraAdapterSpec> adapters = {}) {
  auto loaded = value_of(runtime, load_engine(std::move(options), std::move(adapters), services));
  return loaded ? "loaded" : loaded.error().message();
}

TEST(CandleEngineLoad, SafetensorsFetchesInOrderAndFillsTheEngine) {
  auto runtime = make_runtime();
  Fixture f;
  f.qwen2_repo("o/m");
  // Starts before the load, because the format choice is logged ahead of the engine's own event.
  vornek::llm::testing::EventCapture events("vornek_llm_candle=info");
  auto engine = value_of(*runtime, load_engine({.model_id = "o/m"}, {}, f.scripted("")));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  // The config and the tokenizer come first, then the shards in the order of their numbers.
  // Without a revision option the branch is main.
  EXPECT_EQ(f.hub.fetched(), (Strings{"o/m@main:config.json", "o/m@main:tokenizer.json",
                                      "o/m@main:model-00001-of-00002.safetensors",
                                      "o/m@main:model-00002-of-00002.safetensors"}));
  EXPECT_EQ((*engine)->format, EngineFormat::Safetensors);
  EXPECT_EQ((*engine)->config->arch(), ModelArch::Qwen2);
  EXPECT_EQ((*engine)->context_length, 4096u);  // the model's 8192, capped
  EXPECT_EQ((*engine)->eos_token_id, kEos);     // no id in config.json: "</s>" of the tokenizer
  EXPECT_EQ(events.take(),
            (Strings{"INFO vornek_llm_candle::provider candle engine format auto-detect "
                     "repo=\"o/m\" gguf_count=0 safetensors_count=2 choice=\"Safetensors\" "
                     "pre_registered_adapters=0",
                     "INFO vornek_llm_candle::safetensors_engine candle safetensors LLM engine "
                     "loaded repo=\"o/m\" context_length=4096 device=\"\" dtype=\"F32\" adapters=0 "
                     "arch=\"Qwen2\""}));

  // A tokenizer from elsewhere, an end id from config.json and an explicit window.
  f.hub.repos["o/m"]["config.json"] =
      kQwen2Config.substr(0, kQwen2Config.size() - 1) + R"(,"eos_token_id":[9,10]})";
  // With the repo's own tokenizer gone, the load below can succeed only through tokenizer_repo.
  f.hub.repos["o/m"].erase("tokenizer.json");
  f.hub.repos["t/k"] = {{"tokenizer.json", tokenizer_json()}};
  auto other = value_of(
      *runtime,
      load_engine(
          {.model_id = "o/m", .tokenizer_repo = "t/k", .revision = "v2", .context_length = 9000},
          {}, f.scripted("")));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // eos_token_id may be a list, here [9,10]; the engine takes the first entry.
  EXPECT_EQ((*other)->eos_token_id, 9u);
  // An explicit window is used as given: 9000 is neither capped to 4096 nor held to the model's
  // 8192.
  EXPECT_EQ((*other)->context_length, 9000u);
  // The hub's record keeps growing across loads. The first load left entries 0 to 3, the second
  // put its config.json at 4 and the tokenizer at 5. The revision v2 applies to the tokenizer's
  // repo as well.
  EXPECT_EQ(f.hub.fetched().at(5), "t/k@v2:tokenizer.json");
}

// Each repo below breaks a different step of a load. The table holds the fixed texts; the cases
// after it need a composed text, a prefix match or a change to the hub.
TEST(CandleEngineLoad, FailureTexts) {
  auto runtime = make_runtime();
  Fixture f;
  f.qwen2_repo("o/m");
  // This repo has a GGUF file, so it counts as a GGUF repo, but the name is not among the four
  // candidates and the load ends with the list of names tried.
  f.hub.repos["g/g"] = {{"other.gguf", ""}, {"tokenizer.json", tokenizer_json()}};
  // Weights in a subdirectory do not count, so this repo is reported as having none.
  f.hub.repos["n/n"] = {{"sub/model-00001-of-00002.safetensors", ""}, {"config.json", "{}"}};
  f.hub.repos["bad/cfg"] = {{"model.safetensors", ""},
                            {"config.json", R"({"model_type":"gpt2"})"},
                            {"tokenizer.json", tokenizer_json()}};
  // The tokenizer file is JSON cut off after its first brace.
  f.hub.repos["bad/tok"] = {
      {"model.safetensors", ""}, {"config.json", kQwen2Config}, {"tokenizer.json", "{"}};
  const std::string tried = "unsloth.Q4_K_M.gguf, model-q4_k_m.gguf, Q4_K_M.gguf, model.gguf";
  struct Case {
    const char* name;
    CandleLlmOptions options;
    const char* expected;
  } cases[] = {
      {"no model id", {}, "candle LLM invalid options: model_id is required for engine init"},
      {"no weights",
       {.model_id = "n/n"},
       "candle LLM invalid options: repo 'n/n' contains neither GGUF nor safetensors weights"},
      {"unknown architecture",
       {.model_id = "bad/cfg"},
       "candle LLM unsupported: candle safetensors path: model_type 'gpt2' not supported (wired: "
       "llama, qwen2, mistral)"},
      {"bad device",
       {.model_id = "o/m", .device = "CPU"},
       "candle LLM invalid options: unsupported device: CPU"},
      {"tokenizer from elsewhere",
       {.model_id = "o/m", .tokenizer_repo = "x/y"},
       "candle LLM model load failed: tokenizer.json download failed from x/y: 404 for "
       "tokenizer.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_failure(*runtime, c.options, f.scripted("")), c.expected);
  }
  EXPECT_EQ(load_failure(*runtime, {.model_id = "g/g"}, f.scripted("")),
            "candle LLM model load failed: no GGUF file found in repo 'g/g'; tried: " + tried);
  // Only the start is compared, since the parser's own message follows it.
  EXPECT_EQ(load_failure(*runtime, {.model_id = "bad/tok"}, f.scripted(""))
                .rfind("candle LLM model load failed: failed to load tokenizer: ", 0),
            0u);
  // No libtorch library lies beside the test binary: the product's builders fail as not available.
  EXPECT_EQ(load_failure(*runtime, {.model_id = "o/m"}, f.services(default_engine_builders())),
            "candle LLM engine not available: compile with the `engine` feature");

  f.hub.refuse_listing = true;
  EXPECT_EQ(load_failure(*runtime, {.model_id = "o/m"}, f.scripted("")),
            "candle LLM model load failed: HF repo info failed: status 503");
  // The listing is still refused, yet the text is now that of the opening step: the hub is opened
  // before the repo is listed.
  f.hub.refuse_open = true;
  EXPECT_EQ(load_failure(*runtime, {.model_id = "o/m"}, f.scripted("")),
            "candle LLM model load failed: HF API error: no home directory");
}

// The repo holds both formats, and by default GGUF wins. Adapters cannot be merged into it, so the
// combination is refused; with safetensors preferred, the same call goes on to read the adapter.
TEST(CandleEngineLoad, AdaptersWithGgufFailBeforeAnyFetch) {
  auto runtime = make_runtime();
  Fixture f;
  f.hub.repos["g/g"] = {{"model.gguf", ""},
                        {"model.safetensors", ""},
                        {"config.json", kQwen2Config},
                        {"tokenizer.json", tokenizer_json()}};
  // The directory does not exist. The first load fails without mentioning it, which shows that the
  // format is checked before the adapter is opened.
  const std::vector<LoraAdapterSpec> adapters{{"a", f.hub.dir() + "/none", 1.0f}};
  EXPECT_EQ(load_failure(*runtime, {.model_id = "g/g"}, f.scripted(""), adapters),
            "candle LLM unsupported: candle GGUF + LoRA requires dequantize-merge-requantize; use "
            "safetensors format or the mistralrs backend");
  EXPECT_TRUE(f.hub.fetched().empty());
  // Preferring safetensors, the same adapter is read (here: its directory is missing).
  EXPECT_EQ(load_failure(*runtime, {.model_id = "g/g", .prefer_safetensors = true}, f.scripted(""),
                         adapters),
            "candle LLM invalid options: adapter_config.json read failed at " + f.hub.dir() +
                "/none/adapter_config.json: No such file or directory (os error 2)");
  // Without adapters the GGUF file is taken; adapters named at construction only warn.
  vornek::llm::testing::EventCapture events("vornek_llm_candle=info");
  auto gguf = value_of(*runtime, load_engine({.model_id = "g/g", .initial_adapters = {"x", "y"}},
                                             {}, f.scripted("")));
  ASSERT_TRUE(gguf.has_value()) << gguf.error().message();
  EXPECT_EQ((*gguf)->format, EngineFormat::Gguf);
  EXPECT_EQ((*gguf)->context_length, 4096u);
  const Strings logged = events.take();
  // Two of the four events are compared in full: the download and the warning about
  // initial_adapters, whose count=2 is the number of names given.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[1],
            "INFO vornek_llm_candle::provider::engine downloaded GGUF model file=\"model.gguf\" "
            "repo=\"g/g\"");
  EXPECT_EQ(logged[3],
            "WARN vornek_llm_candle::provider::engine initial_adapters configured but candle "
            "backend's quantized_llama engine has no per-Linear hook; adapters will fail to mount "
            "until a per-architecture wrapper is implemented count=2");
  // The candidates in order; the tokenizer is fetched beside them, at any point.
  Strings fetched = f.hub.fetched();
  // The tokenizer may be fetched before, between or after the candidates, so its entry is taken
  // out before the order of the others is compared.
  const auto tokenizer = std::find(fetched.begin(), fetched.end(), "g/g@main:tokenizer.json");
  ASSERT_NE(tokenizer, fetched.end());
  fetched.erase(tokenizer);
  // The first three names are not in the repo, yet they are recorded: the hub logs attempts, and
  // the search stops at the first hit. The record covers all loads of this test, so the two that
  // failed on adapters fetched nothing.
  EXPECT_EQ(fetched, (Strings{"g/g@main:unsloth.Q4_K_M.gguf", "g/g@main:model-q4_k_m.gguf",
                              "g/g@main:Q4_K_M.gguf", "g/g@main:model.gguf"}));
}

// A LoRA delta is the product B x A. Here B is [4, 2] and A is [2, 8], which gives [4, 8] and
// cannot be added to the [8, 8] base weight.
TEST(CandleEngineLoad, AdapterDeltaOfTheWrongShapeFailsTheBuild) {
  auto runtime = make_runtime();
  Fixture f;
  f.qwen2_repo("o/m");
  const std::string dir = f.hub.dir() + "/adapter";
  // std::ofstream does not create directories, so this has to come first. The streams below are
  // temporaries that close at the end of their statements, which puts the files on disk before the
  // load reads them.
  fs::create_directories(dir);
  std::ofstream(dir + "/adapter_config.json") << R"({"r":2,"lora_alpha":4,"target_modules":[]})";
  // The file can be empty because the adapter's tensors and their shapes come from the scripted
  // builders below.
  std::ofstream(dir + "/adapter_model.safetensors") << "";
  auto services = f.services(scripted_builders(
      {}, f.log, {{"model.layers.0.self_attn.q_proj.weight", {8, 8}}},
      {{"base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight", "F32", {2, 8}},
       {"base_model.model.model.layers.0.self_attn.q_proj.lora_B.weight", "F32", {4, 2}}}));
  EXPECT_EQ(load_failure(*runtime, {.model_id = "o/m"}, services, {{"a", dir, 1.0f}}),
            "candle LLM model load failed: LoRA merging backend init failed: shape mismatch for "
            "model.layers.0.self_attn.q_proj.weight: base [8, 8], delta [4, 8]");
  // The shapes are compared before a model is built, so the log shows no build.
  EXPECT_EQ(f.log->builds, 0);
}

// Makes a request with a single user message. Temperature 0 keeps chance out of the token choice,
// so the script comes back byte for byte.
ModelRequest request_of(std::string user, std::optional<std::uint32_t> max_tokens = {}) {
  ModelRequest request;
  ChatMessage message;
  message.role = ChatRole::User;
  message.content = MessageContent(std::move(user));
  request.messages.push_back(std::move(message));
  request.max_tokens = max_tokens;
  request.temperature = 0.0f;
  return request;
}

// Collects a whole stream into a vector. A stream that fails to start becomes a single error item,
// so callers handle both kinds of failure alike. Both parameters are taken by value because a
// coroutine keeps such copies in its frame across suspensions.
Awaitable<std::vector<CompletionStreamItem>> drain(std::shared_ptr<CandleLlmBackend> backend,
                                                   ModelRequest request) {
  std::vector<CompletionStreamItem> items;
  auto stream = co_await backend->stream(std::move(request));
  if (!stream) {
    items.push_back(std::unexpected(stream.error()));
    co_return items;
  }
  while (auto item = co_await (*stream)->next()) items.push_back(std::move(*item));
  co_return items;
}

// Sets up the repo o/m and a backend over it without loading anything; the first request does
// that. fail_at is passed on to the script.
std::shared_ptr<CandleLlmBackend> backend_of(Fixture& f, std::string_view script,
                                             CandleLlmOptions options = {.model_id = "o/m"},
                                             int fail_at = -1) {
  f.qwen2_repo("o/m");
  auto provider = CandleLlmProvider::create(std::move(options), f.scripted(script, fail_at));
  EXPECT_TRUE(provider.has_value());
  return std::make_shared<CandleLlmBackend>(*provider);
}

// The same script goes through complete() and stream(). Both must give the same text, although the
// stream has to cut it into pieces that are valid UTF-8.
TEST(CandleLlmBackend, CompleteAndStreamGiveTheScriptedText) {
  auto runtime = make_runtime();
  Fixture f;
  auto backend = backend_of(f, "h\xC3\xA9 ok");
  auto response = value_of(*runtime, backend->complete(request_of("hi")));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->content, "h\xC3\xA9 ok");
  EXPECT_EQ(response->finish_reason, "stop");
  EXPECT_EQ(response->model, "o/m");
  const std::string prompt = "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";
  // The special tokens are one id each; everything else a byte.
  const std::uint32_t prompt_tokens = static_cast<std::uint32_t>(prompt.size()) - 3 * 11 + 3 - 1;
  ASSERT_TRUE(response->usage.has_value());
  // The prompt has 52 bytes. Its three markers take 12, 10 and 12 of them, 34 in all, and become
  // one token each; the other 18 bytes are one token each, which gives 21.
  EXPECT_EQ(response->usage->prompt_tokens, prompt_tokens);
  // One token per byte, with two for the accented letter. The end token is not counted.
  EXPECT_EQ(response->usage->completion_tokens, 6u);
  {
    // The model writes the log under this mutex, so the block must end before the next request
    // runs its passes.
    std::lock_guard lock(f.log->mutex);
    ASSERT_EQ(f.log->passes.size(), 7u);  // the prefill, then one pass per kept token
    // A pass is logged as the number of tokens fed and the position they start at. The prefill
    // feeds all 21 prompt tokens at 0.
    EXPECT_EQ(f.log->passes[0], std::make_pair(std::size_t{prompt_tokens}, std::size_t{0}));
    // Pass 1 feeds the first generated token at position 21, so pass 3 feeds the third one at 23.
    EXPECT_EQ(f.log->passes[3], std::make_pair(std::size_t{1}, std::size_t{prompt_tokens + 2}));
    EXPECT_EQ(f.log->resets, 1);
  }

  auto items = value_of(*runtime, drain(backend, request_of("hi")));
  std::string joined;
  // Stops one short of the end, because the last item carries the finish reason and no text.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    ASSERT_TRUE(items[i].has_value());
    joined += items[i]->delta.value_or("");
    // The two bytes of "é" come out as one piece, never as U+FFFD.
    EXPECT_EQ(items[i]->delta->find("\xEF\xBF\xBD"), std::string::npos);
  }
  EXPECT_EQ(joined, *response->content);
  ASSERT_TRUE(items.back().has_value());
  EXPECT_EQ(items.back()->finish_reason, "stop");
  EXPECT_FALSE(items.back()->delta.has_value());
  EXPECT_EQ(f.log->builds, 1);  // the engine stays loaded between requests
}

// max_tokens ends generation before the script does. The finish reason is "stop" in that case too,
// so it does not tell a caller that the limit was hit.
TEST(CandleLlmBackend, LimitsAndStops) {
  auto runtime = make_runtime();
  Fixture f;
  auto backend = backend_of(f, "abc");
  // Zero is a real limit and not a missing one: the request succeeds with empty text.
  auto none = value_of(*runtime, backend->complete(request_of("hi", 0)));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->content, "");
  EXPECT_EQ(none->usage->completion_tokens, 0u);
  auto two = value_of(*runtime, backend->complete(request_of("hi", 2)));
  EXPECT_EQ(two->content, "ab");
  EXPECT_EQ(two->finish_reason, "stop");
  // With no token allowed, the stream consists of its closing item alone.
  auto only_stop = value_of(*runtime, drain(backend, request_of("hi", 0)));
  ASSERT_EQ(only_stop.size(), 1u);
  EXPECT_EQ(only_stop[0]->finish_reason, "stop");
  // A window smaller than max_tokens leaves no prompt token.
  Fixture g;
  // The prompt may use the window less max_tokens, here 10 - 10 = 0, so equal values are already
  // refused.
  auto tight = backend_of(g, "abc", {.model_id = "o/m", .context_length = 10});
  auto refused = value_of(*runtime, tight->complete(request_of("hi", 10)));
  EXPECT_EQ(refused.error().message(),
            "candle-llm error: candle LLM inference failed: forward pass failed: no prompt token "
            "fits the context window");
}

TEST(CandleLlmBackend, LongPromptsKeepTheirEndWithOneWarning) {
  auto runtime = make_runtime();
  Fixture f;
  // The window of 40 less the 8 tokens asked for below leaves 32 for the prompt, the number that
  // the warning and the first pass must both show.
  auto backend = backend_of(f, "x", {.model_id = "o/m", .context_length = 40});
  vornek::llm::testing::EventCapture events("vornek_llm_candle=warn");
  auto response = value_of(*runtime, backend->complete(request_of(std::string(100, 'q'), 8)));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  const Strings warned = events.take();
  ASSERT_EQ(warned.size(), 1u);
  // Tested as a prefix, because the exact prompt length that follows is left open.
  EXPECT_EQ(warned[0].rfind("WARN vornek_llm_candle::safetensors_engine truncating prompt to fit "
                            "context window prompt_len=",
                            0),
            0u);
  EXPECT_NE(warned[0].find(" max_prompt=32"), std::string::npos);
  EXPECT_GT(response->usage->prompt_tokens, 100u);  // counted before the cut
  {
    std::lock_guard lock(f.log->mutex);
    // The model sees only the 32 tokens that fit, while the usage above reports the full prompt.
    EXPECT_EQ(f.log->passes[0].first, 32u);
  }
  (void)value_of(*runtime, drain(backend, request_of(std::string(100, 'q'), 8)));
  EXPECT_TRUE(events.take().empty());  // streams cut without a warning
}

// The same scripted failure is wrapped differently by the two calls: the stream adds "completion
// error: stream error: ", complete() adds "candle-llm error: ". A load failure at the start of a
// stream has the second form.
TEST(CandleLlmBackend, FailuresSurfaceByWhereTheyHappen) {
  auto runtime = make_runtime();
  Fixture f;
  auto failing = backend_of(f, "abcdef", {.model_id = "o/m"}, 4);
  auto items = value_of(*runtime, drain(failing, request_of("hi")));
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back().has_value());
  EXPECT_EQ(items.back().error().message(),
            "completion error: stream error: candle LLM inference failed: forward pass failed: "
            "scripted failure");
  // At most four pieces come out before the error item. Text already sent stays with the caller,
  // whereas complete() returns the error alone.
  EXPECT_LE(items.size(), 5u);
  auto complete = value_of(*runtime, failing->complete(request_of("hi")));
  EXPECT_EQ(complete.error().message(),
            "candle-llm error: candle LLM inference failed: forward pass failed: scripted failure");

  Fixture g;
  // create() accepts options without a model id; the lack is reported by the first load. Until
  // then model_id() answers with a fallback name.
  auto unloadable =
      std::make_shared<CandleLlmBackend>(*CandleLlmProvider::create({}, g.scripted("")));
  EXPECT_EQ(unloadable->model_id(), "candle-local");
  auto start = value_of(*runtime, drain(unloadable, request_of("hi")));
  // This is the item that drain adds when a stream does not start, so no piece of text comes
  // before it.
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].error().message(),
            "candle-llm error: candle LLM invalid options: model_id is required for engine init");
}

// Creating a provider loads nothing. A second load finds the engine in place and builds no other,
// and a second unload on an empty slot does no harm.
TEST(CandleLlmProvider, SlotLifeCycle) {
  auto runtime = make_runtime();
  Fixture f;
  f.qwen2_repo("o/m");
  auto provider = *CandleLlmProvider::create({.model_id = "o/m"}, f.scripted(""));
  EXPECT_FALSE(value_of(*runtime, provider->is_loaded()));
  ASSERT_TRUE(value_of(*runtime, provider->load()).has_value());
  ASSERT_TRUE(value_of(*runtime, provider->load()).has_value());
  EXPECT_EQ(f.log->builds, 1);
  EXPECT_TRUE(value_of(*runtime, provider->is_loaded()));
  // Both unloads run in one coroutine. The provider is passed as a by-value parameter, so the
  // coroutine's frame holds its own shared pointer across the waits.
  value_of(*runtime, [](auto p) -> Awaitable<int> {
    co_await p->unload();
    co_await p->unload();
    co_return 0;
  }(provider));
  EXPECT_FALSE(value_of(*runtime, provider->is_loaded()));

  // A failed load leaves the slot empty; the next one starts over.
  f.hub.refuse_listing = true;
  EXPECT_FALSE(value_of(*runtime, provider->load()).has_value());
  EXPECT_FALSE(value_of(*runtime, provider->is_loaded()));
  f.hub.refuse_listing = false;
  ASSERT_TRUE(value_of(*runtime, provider->load()).has_value());
  // The failed load stopped at the listing and added no build, so this is the first build and the
  // one after the failure.
  EXPECT_EQ(f.log->builds, 2);
}

// Two requests reach an empty slot together. One must do the loading for both, and their forward
// passes must not mix, since each starts from position 0 and counts on from there.
TEST(CandleLlmProvider, ConcurrentRequestsLoadOnceAndRunInTurn) {
  auto runtime = make_runtime(4);
  Fixture f;
  auto backend = backend_of(f, "ab");
  auto both = value_of(*runtime, [](auto b) -> Awaitable<std::pair<std::string, std::string>> {
    // The first request runs as its own task while this coroutine goes on to the second, so the
    // two can overlap. The lambda captures nothing and takes the runtime from the thread it runs
    // on.
    auto first = vornek::runtime::spawn(*vornek::runtime::Runtime::current(),
                                        b->complete(request_of("one")));
    auto second = co_await b->complete(request_of("two"));
    auto one = co_await first.join();
    // The outer check covers the join, the inner one the response. A failure becomes the word
    // "failed", so that the comparison below shows it.
    std::string a = one && *one ? (*one)->content.value_or("") : "failed";
    std::string b2 = second ? second->content.value_or("") : "failed";
    co_return std::make_pair(a, b2);
  }(backend));
  EXPECT_EQ(both.first, "ab");
  EXPECT_EQ(both.second, "ab");
  EXPECT_EQ(f.log->builds, 1);
  std::lock_guard lock(f.log->mutex);
  // Each request's passes follow one another: a prefill, then two single-token passes.
  ASSERT_EQ(f.log->passes.size(), 6u);
  // Script "ab" gives three passes per request, so prefills, which start at position 0, must be at
  // 0 and 3. Had the requests mixed, the second prefill could stand at 1 or 2. Which request went
  // first is left open.
  EXPECT_EQ(f.log->passes[0].second, 0u);
  EXPECT_EQ(f.log->passes[1].first, 1u);
  EXPECT_EQ(f.log->passes[2].first, 1u);
  EXPECT_EQ(f.log->passes[3].second, 0u);
}

// Fixes the prompt text per architecture byte by byte, blanks and line ends included, since the
// model reads these as tokens.
TEST(CandlePrompts, Templates) {
  const std::vector<EngineMessage> su{{"system", "S"}, {"user", "U"}};
  EXPECT_EQ(build_chat_prompt(ModelArch::Qwen2, su),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>"
            "assistant\n");
  // Llama and Mistral have no separate system turn here: the system text goes into the first user
  // turn, between SYS markers for Llama and followed by a blank line for Mistral.
  EXPECT_EQ(build_chat_prompt(ModelArch::Llama, su),
            "<s>[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST] ");
  EXPECT_EQ(build_chat_prompt(ModelArch::Mistral, su), "<s>[INST] S\n\nU [/INST] ");
  EXPECT_EQ(build_gguf_prompt(su), "<|system|>\nS\n<|end|>\n<|user|>\nU\n<|end|>\n<|assistant|>\n");
  // Covers the less usual turns: a tool result after an answer and a system message that is not
  // the first.
  const std::vector<EngineMessage> turns{
      {"user", "a"}, {"assistant", "b"}, {"tool", "t"}, {"system", "late"}, {"user", "c"}};
  // The late system message is left out and the tool text stands without instruction markers.
  // Llama opens every user turn with its own <s>; Mistral, below, writes it once at the start.
  EXPECT_EQ(build_chat_prompt(ModelArch::Llama, turns),
            "<s>[INST] a [/INST] b </s>t <s>[INST] c [/INST] ");
  EXPECT_EQ(build_chat_prompt(ModelArch::Mistral, turns),
            "<s>[INST] a [/INST] b</s> t [INST] c [/INST] ");
  // Qwen2 and the GGUF template both present a tool message as a user turn.
  EXPECT_EQ(build_chat_prompt(ModelArch::Qwen2, {{"tool", "t"}}),
            "<|im_start|>user\nt<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(build_gguf_prompt({{"tool", "t"}}), "<|user|>\nt\n<|end|>\n<|assistant|>\n");
  // Without messages, these two templates give nothing at all, while the Qwen2 and GGUF ones still
  // open the assistant's turn.
  EXPECT_EQ(build_chat_prompt(ModelArch::Llama, {}), "");
  EXPECT_EQ(build_chat_prompt(ModelArch::Mistral, {}), "");
  EXPECT_EQ(build_chat_prompt(ModelArch::Qwen2, {}), "<|im_start|>assistant\n");
  EXPECT_EQ(build_gguf_prompt({}), "<|assistant|>\n");
}

}  // namespace
}  // namespace candle_provider_test
