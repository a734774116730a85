/*
 * Lets engine tests run loading and generation without a network or real weights.
 * scripted_builders returns the functions the engine builds models with; the models they make
 * share one ModelLog with the test, which reads from it what was built, reset and passed. FakeHub
 * hands out an opener whose repositories serve the files a test has put in repos and note each
 * fetch. The token ids tie the parts together: scripts are written in the numbering that
 * tokenizer_json declares, and kQwen2Config states the same vocabulary size.
 */
#pragma once
// Fakes for the tensor-library language model's seams: a Hub of in-memory repositories that
// fetches into a scratch directory and records what was asked, a scripted model that answers
// one-hot logits, and a byte-level tokenizer.json whose ids are the bytes themselves (plus three
// special tokens), so that a script of bytes decodes to exactly that text.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../temp_dir.hpp"
#include "llm/torch_engine/engine_builders.hpp"
#include "llm/torch_engine/engine_loader.hpp"

namespace vornek::llm::torch_engine::testing {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kEos = 256;      // "</s>"
inline constexpr std::uint32_t kImEnd = 257;    // "<|im_end|>"
inline constexpr std::uint32_t kImStart = 258;  // "<|im_start|>"
// 256 byte ids plus the three special ids. The logits have this length, so each id in a script
// must be below it.
inline constexpr std::size_t kVocab = 259;

//! The byte-to-character table of byte-level BPE files.
inline std::vector<std::string> byte_chars() {
  // Printable bytes stand for themselves; the other 68 take the code points 256 to 323 in
  // ascending byte order. A space, byte 32, comes after 32 such bytes and so becomes 288.
  std::vector<int> bytes;
  for (int b = '!'; b <= '~'; ++b) bytes.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) bytes.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) bytes.push_back(b);
  std::vector<int> code(256, -1);
  for (int b : bytes) code[b] = b;
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    if (code[b] < 0) code[b] = next++;
  }
  std::vector<std::string> chars;
  for (int b = 0; b < 256; ++b) {
    const int c = code[b];
    std::string utf8;
    // The largest code point is 323, so one or two UTF-8 bytes are enough. For a space, 288 gives
    // 0xC0 | 4 and 0x80 | 32, the bytes C4 A0.
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    chars.push_back(utf8);
  }
  return chars;
}

// The merge list is empty, so BPE joins nothing and each byte stays a token of its own: "hi"
// encodes to 104, 105. No prefix space is added before encoding, which would put an extra 32 in
// front.
inline std::string tokenizer_json() {
  nlohmann::json vocab = nlohmann::json::object();
  const std::vector<std::string> chars = byte_chars();
  for (std::uint32_t b = 0; b < 256; ++b) vocab[chars[b]] = b;
  auto special = [](std::uint32_t id, const char* text) {
    return nlohmann::json{{"id", id},        {"content", text}, {"single_word", false},
                          {"lstrip", false}, {"rstrip", false}, {"normalized", false},
                          {"special", true}};
  };
  nlohmann::json file = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {special(kEos, "</s>"), special(kImEnd, "<|im_end|>"), special(kImStart, "<|im_start|>")}},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "ByteLevel"},
        {"add_prefix_space", false},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder",
       {{"type", "ByteLevel"},
        {"add_prefix_space", true},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", nlohmann::json::array()}}},
  };
  return file.dump();
}

inline std::vector<std::uint32_t> bytes_of(std::string_view text) {
  std::vector<std::uint32_t> ids;
  // The loop variable is unsigned so that bytes from 0x80 up keep their value: the two bytes of
  // "é" give 195 and 169, where a signed char would widen to a huge id.
  for (unsigned char c : text) ids.push_back(c);
  return ids;
}

//! What the scripted models were asked, shared with the test.
struct ModelLog {
  // Held for each update of the fields below, since a model may run on another thread than the
  // test that reads them.
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> passes;  // (tokens, position)
  int resets = 0;
  int builds = 0;
};

//! Answers the script's ids one pass after another, then the end token for ever; a pass
//! numbered `fail_at` (from 0, the prefill) fails.
class ScriptedModel final : public LanguageModel {
 public:
  ScriptedModel(std::vector<std::uint32_t> script, std::shared_ptr<ModelLog> log, int fail_at)
      : script_(std::move(script)), log_(std::move(log)), fail_at_(fail_at) {}

  std::expected<void, CandleLlmError> reset_cache() override {
    std::lock_guard lock(log_->mutex);
    ++log_->resets;
    pass_ = 0;
    return {};
  }
  std::expected<std::vector<float>, CandleLlmError> forward_last_logits(
      std::span<const std::uint32_t> tokens, std::size_t position) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->passes.emplace_back(tokens.size(), position);
    }
    // Position 0 is a prefill, so the script starts over even if reset_cache was not called.
    if (position == 0) pass_ = 0;
    // The pass is counted before the failure check, so a failed pass uses up its script entry and
    // the next one goes on after it.
    const std::size_t at = pass_++;
    // The default -1 equals no pass number, so such a model never fails.
    if (static_cast<int>(at) == fail_at_) {
      return std::unexpected(map_inference_error("forward pass failed: ", "scripted failure"));
    }
    std::vector<float> logits(kVocab, 0.0f);
    // The script {97, 257} answers 97, then 257, then kEos on each later pass. Ten against zero
    // decides a greedy choice, but sampling with a temperature can still draw another id.
    logits[at < script_.size() ? script_[at] : kEos] = 10.0f;
    return logits;
  }

 private:
  std::vector<std::uint32_t> script_;
  std::shared_ptr<ModelLog> log_;
  int fail_at_;
  std::size_t pass_ = 0;
};

class FakeWeights final : public SafetensorsWeights {
 public:
  explicit FakeWeights(std::map<std::string, std::vector<std::uint64_t>> shapes)
      : shapes_(std::move(shapes)) {}
  // A name missing from the map yields nullopt, which is how a test makes a weight absent.
  std::optional<std::vector<std::uint64_t>> shape(const std::string& name) const override {
    auto found = shapes_.find(name);
    if (found == shapes_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::vector<std::uint64_t>> shapes_;
};

//! Repositories by id, each a map of file names to contents; the listing lists the names.
class FakeHub {
 public:
  std::map<std::string, std::map<std::string, std::string>> repos;
  bool refuse_open = false;     //!< the client cannot be built
  bool refuse_listing = false;  //!< the repository information is not obtained

  std::vector<std::string> fetched() {
    std::lock_guard lock(mutex_);
    return fetched_;
  }
  std::string dir() const { return dir_.path().string(); }

  // The opener and the repositories it makes hold a plain pointer to this hub, so the hub must
  // outlive both.
  HubRepoOpener opener() {
    return
        [this](std::string repo, std::string revision,
               bool) -> runtime::Awaitable<std::expected<std::shared_ptr<HubRepo>, std::string>> {
          if (refuse_open) co_return std::unexpected(std::string("no home directory"));
          co_return std::shared_ptr<HubRepo>(std::make_shared<Repo>(this, repo, revision));
        };
  }

 private:
  class Repo final : public HubRepo {
   public:
    Repo(FakeHub* hub, std::string id, std::string revision)
        : hub_(hub), id_(std::move(id)), revision_(std::move(revision)) {}
    runtime::Awaitable<std::expected<std::vector<std::string>, std::string>> file_names() override {
      if (hub_->refuse_listing) co_return std::unexpected(std::string("status 503"));
      std::vector<std::string> names;
      // An id the test never registered gets an empty entry here and lists no files; it is not an
      // error.
      for (const auto& [name, content] : hub_->repos[id_]) names.push_back(name);
      // The Hub's order is not sorted: reverse it to show the engine sorts.
      co_return std::vector<std::string>(names.rbegin(), names.rend());
    }
    runtime::Awaitable<std::expected<std::string, std::string>> fetch(std::string name) override {
      {
        // The request is recorded before the lookup, so a fetch that ends in a 404 also shows up
        // in fetched().
        std::lock_guard lock(hub_->mutex_);
        hub_->fetched_.push_back(id_ + "@" + revision_ + ":" + name);
      }
      auto& files = hub_->repos[id_];
      auto found = files.find(name);
      if (found == files.end()) co_return std::unexpected("404 for " + name);
      fs::path path = hub_->dir_.file(id_ + "-" + name);
      // An id or file name with a slash in it leads to a subdirectory, which must exist before the
      // stream can create the file.
      fs::create_directories(path.parent_path());
      // The stream is a temporary and closes at the end of this statement, so the content is on
      // disk before the path is returned.
      std::ofstream(path) << found->second;
      co_return path.string();
    }

   private:
    FakeHub* hub_;
    std::string id_;
    std::string revision_;
  };

  vornek::testing::TempDir dir_{"vornek-candle-hub"};
  // Guards fetched_ alone; repos and the refuse flags are read without it, so set them before
  // loading starts.
  std::mutex mutex_;
  std::vector<std::string> fetched_;
};

//! Builders whose models follow `script`; the safetensors weights have `shapes`.
inline EngineBuilders scripted_builders(
    std::vector<std::uint32_t> script, std::shared_ptr<ModelLog> log,
    std::map<std::string, std::vector<std::uint64_t>> shapes = {},
    std::vector<TensorEntry> adapter_tensors = {}, int fail_at = -1) {
  EngineBuilders builders;
  // Each call makes a new model with its own copy of the script, starting at pass 0, while the log
  // is shared. Two loads therefore show as builds == 2.
  auto model = [script, log, fail_at]() -> std::unique_ptr<LanguageModel> {
    {
      std::lock_guard lock(log->mutex);
      ++log->builds;
    }
    return std::make_unique<ScriptedModel>(script, log, fail_at);
  };
  builders.gguf = [model](const std::string&, ComputeDevice)
      -> std::expected<std::unique_ptr<LanguageModel>, CandleLlmError> { return model(); };
  builders.open_safetensors = [shapes](const std::vector<std::string>&)
      -> std::expected<std::shared_ptr<SafetensorsWeights>, CandleLlmError> {
    return std::make_shared<FakeWeights>(shapes);
  };
  builders.safetensors = [model](const SafetensorsBuild&)
      -> std::expected<std::unique_ptr<LanguageModel>, CandleLlmError> { return model(); };
  builders.read_tensor_headers = [adapter_tensors](const std::string&)
      -> std::expected<std::vector<TensorEntry>, std::string> { return adapter_tensors; };
  return builders;
}

// vocab_size equals kVocab. Two heads over a hidden size of 8 give heads 4 wide, and both share
// the single key/value head.
inline const std::string kQwen2Config =
    R"({"model_type":"qwen2","vocab_size":259,"hidden_size":8,"intermediate_size":16,)"
    R"("num_hidden_layers":1,"num_attention_heads":2,"num_key_value_heads":1,)"
    R"("max_position_embeddings":8192,"rope_theta":10000.0,"rms_norm_eps":1e-6})";

}  // namespace vornek::llm::torch_engine::testing
