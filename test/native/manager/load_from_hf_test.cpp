// The Hub loader against a fake Hub on 127.0.0.1 (the fake vendor server, as HF_ENDPOINT): the
// request it sends (path, encoding, token), the texts of the Hub's refusals, the back-end and
// estimate it takes from a listing, and the refusal that ends every inspection that passes.

#include "manager/load_from_hf.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../fake_vendor/fake_vendor.hpp"
#include "../llm/scoped_env.hpp"
#include "../runtime/async_support.hpp"
#include "../temp_dir.hpp"
#include "model_cache/hub_client.hpp"
#include "model_cache/hub_model_info.hpp"

namespace load_from_hf_test {

namespace {

using vornek::llm::LlmError;
using vornek::llm::testing::ScopedEnv;
using vornek::manager::BackendKind;
using vornek::manager::HfInspection;
using vornek::manager::HfLoadOptions;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::FakeRequest;
using vornek::testing::FakeVendor;

constexpr std::uint64_t kMiB = 1048576;
constexpr const char* kNoWeightsFalseFalse =
    "invalid input: repo contains no recognisable model weights (no *.gguf, no *.safetensors); "
    "config.json present: false, adapter_config.json present: false";

Awaitable<std::expected<HfInspection, LlmError>> inspect(std::string repo, HfLoadOptions options) {
  auto inspecting = vornek::manager::inspect_hf_repo(std::move(repo), std::move(options));
  auto outcome = co_await std::move(inspecting);
  co_return outcome;
}

Awaitable<std::expected<BackendKind, LlmError>> load(std::string repo, HfLoadOptions options) {
  auto loading = vornek::manager::load_from_hf(std::move(repo), std::move(options));
  auto outcome = co_await std::move(loading);
  co_return outcome;
}

// The Hub is the fake server; HOME is an empty directory (no token file) and HF_TOKEN unset,
// unless a test says otherwise.
class FakeVendorLoadFromHf : public ::testing::Test {
 protected:
  //! The inspection's outcome as text: "{kind} {estimate}" or the error's display.
  std::string inspected(std::string repo, HfLoadOptions options = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto outcome = value_of(*runtime_, inspect(std::move(repo), std::move(options)), limit);
    if (!outcome) return outcome.error().message();
    return std::string(vornek::manager::backend_kind_name(outcome->kind)) + " " +
           std::to_string(outcome->memory_estimate_bytes);
  }
  std::string loaded(std::string repo, HfLoadOptions options = {}) {
    auto outcome = value_of(*runtime_, load(std::move(repo), std::move(options)));
    if (!outcome) return outcome.error().message();
    return "ok " + std::string(vornek::manager::backend_kind_name(*outcome));
  }

  //! The next request, to any path, is answered with a listing of `siblings` (JSON array).
  void serve_listing(const nlohmann::json& siblings) {
    hub_.reply("GET", "*", 200, nlohmann::json{{"siblings", siblings}}.dump(),
               {{"content-type", "application/json"}});
  }
  void write_token_file(const std::string& text) {
    std::filesystem::create_directories(home_.path() / ".cache/huggingface");
    std::ofstream(home_.path() / ".cache/huggingface/token") << text;
  }
  void remove_token_file() { std::filesystem::remove(home_.path() / ".cache/huggingface/token"); }

  FakeVendor hub_;
  vornek::testing::TempDir home_{"vornek-load-from-hf"};
  ScopedEnv endpoint_{"HF_ENDPOINT", hub_.base_url()};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv token_env_{"HF_TOKEN", nullptr};
  std::shared_ptr<vornek::runtime::Runtime> runtime_ = make_runtime();
};

// Where the request goes: every repo component and the revision percent-encoded as one path
// segment each, so that no name adds a query or fragment or steps to another path; ordinary
// names as they are, and blanks kept.
TEST_F(FakeVendorLoadFromHf, RequestPathEncodesEachName) {
  struct Row {
    const char* repo;
    std::optional<std::string> revision;
    const char* target;
  };
  const Row rows[] = {
      {"org/model-1.5_x~y", std::nullopt, "/api/models/org/model-1.5_x~y/revision/main"},
      {"gpt2", "v1.0", "/api/models/gpt2/revision/v1.0"},
      {"org/m", "refs/pr/1", "/api/models/org/m/revision/refs%2Fpr%2F1"},
      {" a/b ", std::nullopt, "/api/models/%20a/b%20/revision/main"},
      {"x?y/z#w", std::nullopt, "/api/models/x%3Fy/z%23w/revision/main"},
      {"org/m", "..", "/api/models/org/m/revision/%2E%2E"},
      {"org/m", "a/../../api/x?q#f", "/api/models/org/m/revision/a%2F..%2F..%2Fapi%2Fx%3Fq%23f"},
      {"org/m", "", "/api/models/org/m/revision/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.repo + std::string(" @ ") + row.revision.value_or("(none)"));
    hub_.reply("GET", "*", 200, "{}");
    EXPECT_EQ(inspected(row.repo, {.revision = row.revision}), kNoWeightsFalseFalse);
    const std::vector<FakeRequest> requests = hub_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, row.target);
  }
  EXPECT_EQ(hub_.requests().size(), std::size(rows));
}

// A repo id that could name another resource even once encoded is refused before any request.
TEST_F(FakeVendorLoadFromHf, BadRepoIdsSendNothing) {
  const char* empty[] = {"", "   ", "\t\n", "\xE3\x80\x80"};  // the last: U+3000, a blank
  for (const char* repo : empty) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(inspected(repo), "invalid input: repo id must not be empty");
  }
  const char* invalid[] = {"a/..", "../x", ".", "a/.", "a//b", "/a", "a/", "a\\b", "org/m/x"};
  for (const char* repo : invalid) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(inspected(repo), "invalid input: invalid repo id '" + std::string(repo) + "'");
  }
  EXPECT_EQ(inspected(std::string("a\0b", 3)),
            "invalid input: invalid repo id '" + std::string("a\0b", 3) + "'");
  EXPECT_TRUE(hub_.requests().empty());
}

// Which token goes: the caller's, else HF_TOKEN (even empty), else the token file's, trimmed.
TEST_F(FakeVendorLoadFromHf, AuthorizationFollowsTheTokenRules) {
  struct Row {
    const char* name;
    std::optional<std::string> hf_token;
    const char* env;         // HF_TOKEN; null: unset
    const char* token_file;  // null: none
    std::optional<std::string> authorization;
  };
  const Row rows[] = {
      {"none anywhere", std::nullopt, nullptr, nullptr, std::nullopt},
      {"the caller's over HF_TOKEN and the file", "hf_caller", "hf_env", "hf_file",
       "Bearer hf_caller"},
      {"HF_TOKEN over the file", std::nullopt, "hf_env", "hf_file", "Bearer hf_env"},
      // Node's parser drops the blank after "Bearer": the header is there, with no token.
      {"HF_TOKEN empty", std::nullopt, "", "hf_file", "Bearer"},
      {"the caller's empty one over HF_TOKEN", "", "hf_env", nullptr, "Bearer"},
      {"the file's, trimmed", std::nullopt, nullptr, "  hf_file \n", "Bearer hf_file"},
      {"a file of blanks is no token", std::nullopt, nullptr, " \n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv token("HF_TOKEN", row.env);
    if (row.token_file) {
      write_token_file(row.token_file);
    } else {
      remove_token_file();
    }
    hub_.reply("GET", "*", 500, "oops");
    const std::string outcome = inspected("org/m", {.hf_token = row.hf_token});
    EXPECT_EQ(outcome,
              "request failed: internal: hf-hub returned 500 Internal Server Error for repo "
              "'org/m': oops");
    const std::vector<FakeRequest> requests = hub_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("authorization"), row.authorization);
  }
}

// cacheDir is only the Hub client's staging directory: the token file is still the home
// directory's, and the inspection creates nothing there.
TEST_F(FakeVendorLoadFromHf, CacheDirMovesNeitherTheTokenNorAnyFile) {
  write_token_file("hf_file");
  const std::filesystem::path staging = home_.path() / "elsewhere";
  hub_.reply("GET", "*", 200, "{}");
  EXPECT_EQ(inspected("org/m", {.cache_dir = staging.string()}), kNoWeightsFalseFalse);
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].header("authorization"), "Bearer hf_file");
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".cache/huggingface/hub"));
}

// A token that cannot be a header value is refused before anything is sent, and its text is
// never shown.
TEST_F(FakeVendorLoadFromHf, ATokenThatIsNoHeaderValueSendsNothing) {
  const std::string expected =
      "request failed: internal: hf-hub build: the Hub token is not a valid header value";
  EXPECT_EQ(inspected("org/m", {.hf_token = "hf_a\r\nX-Injected: 1"}), expected);
  EXPECT_EQ(inspected("org/m", {.hf_token = std::string("hf_a\x7F", 5)}), expected);
  EXPECT_EQ(inspected("org/m", {.hf_token = std::string("hf\0a", 4)}), expected);
  {
    ScopedEnv token("HF_TOKEN", "hf_env\r\nX: y");
    EXPECT_EQ(inspected("org/m"), expected);
  }
  EXPECT_TRUE(hub_.requests().empty());
}

// The Hub's refusals: 4xx is the caller's fault, anything else the loader's; the status with its
// reason phrase, the repo id untrimmed and the whole body.
TEST_F(FakeVendorLoadFromHf, StatusTexts) {
  struct Row {
    int status;
    const char* repo;
    const char* body;
    const char* outcome;
  };
  const Row rows[] = {
      {404, "org/m", "Repository not found",
       "invalid input: hf-hub returned 404 Not Found for repo 'org/m': Repository not found"},
      {404, " a/b ", "", "invalid input: hf-hub returned 404 Not Found for repo ' a/b ': "},
      {401, "org/m", "{\"error\":\"Invalid credentials\"}",
       "invalid input: hf-hub returned 401 Unauthorized for repo 'org/m': "
       "{\"error\":\"Invalid credentials\"}"},
      {499, "org/m", "x",
       "invalid input: hf-hub returned 499 <unknown status code> for repo "
       "'org/m': x"},
      {500, "org/m", "boom",
       "request failed: internal: hf-hub returned 500 Internal Server Error for repo 'org/m': "
       "boom"},
      {503, "org/m", "later",
       "request failed: internal: hf-hub returned 503 Service Unavailable for repo 'org/m': "
       "later"},
      {304, "org/m", "",
       "request failed: internal: hf-hub returned 304 Not Modified for repo 'org/m': "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    hub_.reply("GET", "*", row.status, row.body);
    EXPECT_EQ(inspected(row.repo, {.hf_token = "hf_secret"}), row.outcome);
  }
}

// A body that is no listing: the reader's own message after the loader's; bytes that are no
// UTF-8 reach the message as U+FFFD.
TEST_F(FakeVendorLoadFromHf, ParseFailureAndBodyText) {
  const char* bodies[] = {"",
                          "[1",
                          "{} x",
                          "{\"siblings\":null}",
                          "{\"siblings\":[],\"siblings\":[]}",
                          "{\"siblings\":[{\"size\":1}]}"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const auto reader = vornek::model_cache::HubModelInfo::from_slice(body);
    ASSERT_FALSE(reader);
    hub_.reply("GET", "*", 200, body);
    EXPECT_EQ(inspected("org/m"),
              "request failed: internal: failed to parse hf-hub /api/models response for "
              "'org/m': " +
                  reader.error().message());
  }
  hub_.reply("GET", "*", 404, "bad \xFF byte");
  EXPECT_EQ(inspected("org/m"),
            "invalid input: hf-hub returned 404 Not Found for repo 'org/m': bad \xEF\xBF\xBD byte");
  // A byte-order mark is no part of the JSON text.
  hub_.reply("GET", "*", 200, "\xEF\xBB\xBF{\"siblings\":[{\"rfilename\":\"m.gguf\",\"size\":3}]}");
  EXPECT_EQ(inspected("org/m"), "llamacpp 1048576");
}

// The back-end and estimate a listing gives, and the refusals of listings without weights.
TEST_F(FakeVendorLoadFromHf, ChoiceAndEstimateTable) {
  using nlohmann::json;
  struct Row {
    const char* name;
    json siblings;
    HfLoadOptions options;
    std::string outcome;
  };
  const std::string peft =
      "invalid input: repo contains only PEFT adapter files (adapter_config.json) and no base "
      "weights; mount it on a registered base model via ModelManager::load_adapter instead of "
      "load_from_hf";
  const std::string footprint =
      "invalid input: could not determine memory footprint for repo 'org/m'; pass "
      "HfLoadOptions::memory_estimate_bytes explicitly";
  const auto file = [](const char* name, std::optional<std::uint64_t> size) {
    json f{{"rfilename", name}};
    f["size"] = size ? json(*size) : json(nullptr);
    return f;
  };
  const Row rows[] = {
      {"empty listing", json::array(), {}, kNoWeightsFalseFalse},
      {"config.json only",
       {file("config.json", 10), file("README.md", 5)},
       {},
       "invalid input: repo contains no recognisable model weights (no *.gguf, no "
       "*.safetensors); config.json present: true, adapter_config.json present: false"},
      {"config.json below the top does not count",
       {file("sub/config.json", 1)},
       {},
       kNoWeightsFalseFalse},
      {"\".gguf\" is no GGUF file", {file(".gguf", 1)}, {}, kNoWeightsFalseFalse},
      {"adapter configuration without weights",
       {file("adapter_config.json", 1), file("README.md", 1)},
       {},
       peft},
      {"an adapter's safetensors are weights",
       {file("adapter_config.json", 1), file("adapter_model.safetensors", 10)},
       {},
       "mistralrs 1048576"},
      {"1 byte is one MiB", {file("model.safetensors", 1)}, {}, "mistralrs 1048576"},
      {"one MiB stays", {file("model.safetensors", kMiB)}, {}, "mistralrs 1048576"},
      {"a byte over rounds up", {file("model.safetensors", kMiB + 1)}, {}, "mistralrs 2097152"},
      {"sizes of 0 give 0",
       {file("a.safetensors", 0), file("b.safetensors", 0)},
       {},
       "mistralrs 0"},
      {"\"Model.GGUF\" is GGUF", {file("Model.GGUF", 5)}, {}, "llamacpp 1048576"},
      {"safetensors win over GGUF, and only they count",
       {file("model-q4.gguf", 100 * kMiB), file("model.safetensors", 3 * kMiB)},
       {},
       "mistralrs 3145728"},
      {"shards are summed before rounding",
       {file("m-1.safetensors", kMiB / 2), file("m-2.safetensors", kMiB / 2 + 1)},
       {},
       "mistralrs 2097152"},
      {"the named GGUF file is chosen and measured",
       {file("a.gguf", 1), file("b.gguf", 3 * kMiB + 1)},
       {.gguf_file = "b.gguf"},
       "llamacpp 4194304"},
      {"a named GGUF file not listed falls back on all known sizes",
       {file("a.safetensors", 5), file("b.gguf", 2 * kMiB)},
       {.gguf_file = "x.gguf"},
       "llamacpp 3145728"},
      {"the hint overrides the files",
       {file("model.safetensors", 1)},
       {.backend_hint = BackendKind::Llamacpp},
       "llamacpp 1048576"},
      {"a hint on a listing without weights and an estimate",
       json::array(),
       {.backend_hint = BackendKind::Candle, .memory_estimate_bytes = 7},
       "candle 7"},
      {"a hint without estimate or sizes",
       json::array(),
       {.backend_hint = BackendKind::Candle},
       footprint},
      {"weights without sizes", {file("model.safetensors", std::nullopt)}, {}, footprint},
      {"the given estimate wins, 0 too",
       {file("model.safetensors", 5 * kMiB)},
       {.memory_estimate_bytes = 0},
       "mistralrs 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve_listing(row.siblings);
    EXPECT_EQ(inspected("org/m", row.options), row.outcome);
  }
}

// Every inspection that passes ends with the chosen back-end's refusal; nothing is ever loaded.
TEST_F(FakeVendorLoadFromHf, EveryKindIsRefusedAfterTheInspection) {
  const std::pair<std::optional<BackendKind>, const char*> rows[] = {
      {std::nullopt, "mistralrs"},
      {BackendKind::Mistralrs, "mistralrs"},
      {BackendKind::Candle, "candle"},
      {BackendKind::Llamacpp, "llamacpp"},
  };
  for (const auto& [hint, name] : rows) {
    SCOPED_TRACE(name);
    serve_listing({{{"rfilename", "model.safetensors"}, {"size", 10}}});
    EXPECT_EQ(loaded("org/m", {.backend_hint = hint}),
              "unsupported: load_from_hf chose the " + std::string(name) + " backend but the `" +
                  name + "-provider` feature is not enabled on vornek-manager");
  }
  // An inspection's failure is the answer, not the refusal.
  hub_.reply("GET", "*", 404, "gone");
  EXPECT_EQ(loaded("org/m", {.backend_hint = BackendKind::Candle}),
            "invalid input: hf-hub returned 404 Not Found for repo 'org/m': gone");
  EXPECT_EQ(loaded(" "), "invalid input: repo id must not be empty");
}

// HF_ENDPOINT with a path: the request goes below it.
TEST_F(FakeVendorLoadFromHf, TheEndpointsPathIsKept) {
  ScopedEnv endpoint("HF_ENDPOINT", hub_.base_url() + "/mirror/");
  hub_.reply("GET", "*", 200, "{}");
  EXPECT_EQ(inspected("org/m"), kNoWeightsFalseFalse);
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].target, "/mirror/api/models/org/m/revision/main");
}

// A body that does not arrive whole is the read's failure, whatever the status: the status is
// looked at only once the body is in.
TEST_F(FakeVendorLoadFromHf, ABodyCutShortOrTooLong) {
  const std::string read_failure = "request failed: internal: hf-hub read body for 'org/m': ";
  for (const int status : {200, 404}) {
    SCOPED_TRACE(status);
    hub_.reply("GET", "*",
               {{"status", status},
                {"chunks", {vornek::testing::fake_vendor_base64_encode("{\"siblings\":[")}},
                {"cut", true}});
    const std::string outcome = inspected("org/m", {.hf_token = "hf_secret"});
    EXPECT_TRUE(outcome.starts_with(read_failure)) << outcome;
    EXPECT_GT(outcome.size(), read_failure.size()) << outcome;
    EXPECT_EQ(outcome.find("hf_secret"), std::string::npos) << outcome;
  }
  // 32 MiB through the fake server, the transport and the reader take seconds of CPU under
  // AddressSanitizer, and several times that on two cores shared with a build: the limit only
  // guards against a hang.
  constexpr std::chrono::minutes k_whole_body_limit{2};
  const std::string piece(1024, ' ');
  hub_.reply("GET", "*",
             {{"status", 200},
              {"repeat_base64", vornek::testing::fake_vendor_base64_encode(piece)},
              {"repeat_times", vornek::model_cache::kMaxHubInfoBytes / piece.size() + 1}});
  EXPECT_EQ(inspected("org/m", {}, k_whole_body_limit),
            read_failure + "the response body is longer than 33554432 bytes");
  // Just under the bound the body is read whole and goes to the reader (all blanks: no value).
  hub_.reply("GET", "*",
             {{"status", 200},
              {"repeat_base64", vornek::testing::fake_vendor_base64_encode(piece)},
              {"repeat_times", vornek::model_cache::kMaxHubInfoBytes / piece.size() - 1}});
  EXPECT_TRUE(inspected("org/m", {}, k_whole_body_limit)
                  .starts_with("request failed: internal: failed to parse hf-hub /api/models "
                               "response for 'org/m': "));
}

// No answer at all: the transport's text after the repo id, never the token.
TEST_F(FakeVendorLoadFromHf, NoAnswer) {
  ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:1");
  const std::string outcome = inspected("org/m", {.hf_token = "hf_secret"});
  EXPECT_TRUE(outcome.starts_with("request failed: internal: hf-hub request for 'org/m': "))
      << outcome;
  EXPECT_EQ(outcome.find("hf_secret"), std::string::npos) << outcome;
}

}  // namespace

}  // namespace load_from_hf_test
