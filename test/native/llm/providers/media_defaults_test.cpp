// The video and music defaults steps on their own: what the JSON hook is shown, how its edits
// read back, and that the request is converted only when there is a JSON hook.

#include "llm/providers/media_defaults.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "llm/compute/compute_codec.hpp"

namespace media_defaults_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

using JsonEdit = std::function<void(JsonValue&)>;

// The step's outcome ("ok" or the error's message), what the hook was shown and named, and the
// request as the step left it (as JSON text).
struct Applied {
  std::string outcome;
  std::string shown;
  std::string request;
};

vornek::runtime::Awaitable<Applied> apply_video(JsonEdit edit, VideoRequest request) {
  auto shown = std::make_shared<std::string>();
  VideoProviderDefaults defaults;
  defaults.base.before_request = std::make_shared<const BeforeRequestHook>(
      [edit, shown](std::string_view operation, JsonValue& json) -> HookOutcome {
        *shown = std::string(operation) + " " + json.dump();
        edit(json);
        co_return std::expected<void, LlmError>();
      });
  auto applying = defaults::apply_text_to_video_defaults(defaults, request);
  std::expected<void, LlmError> applied = co_await std::move(applying);
  Applied out;
  out.outcome = applied ? "ok" : applied.error().message();
  out.shown = *shown;
  out.request = request_to_json(request)->dump();
  co_return out;
}

TEST(MediaDefaults, VideoStepTable) {
  struct Row {
    const char* label;
    VideoRequest request;
    JsonEdit edit;
    const char* outcome;
    const char* shown;
    const char* after;
  };
  const auto same = [](JsonValue&) {};
  const Row rows[] = {
      {"no parameters shows null", VideoRequest{.prompt = "p"}, same, "ok",
       R"(text_to_video {"parameters":null,"prompt":"p"})", R"({"parameters":null,"prompt":"p"})"},
      {"deleting parameters leaves null", VideoRequest{.prompt = "p", .parameters = JsonValue(1)},
       [](JsonValue& j) { j.erase("parameters"); }, "ok",
       R"(text_to_video {"parameters":1,"prompt":"p"})", R"({"parameters":null,"prompt":"p"})"},
      {"deleting prompt fails, request untouched", VideoRequest{.prompt = "p", .width = 5},
       [](JsonValue& j) { j.erase("prompt"); }, "serialization error: missing field `prompt`",
       R"(text_to_video {"parameters":null,"prompt":"p","width":5})",
       R"({"parameters":null,"prompt":"p","width":5})"},
      {"width 0 accepted", VideoRequest{.prompt = "p"}, [](JsonValue& j) { j["width"] = 0; }, "ok",
       R"(text_to_video {"parameters":null,"prompt":"p"})",
       R"({"parameters":null,"prompt":"p","width":0})"},
      {"width -1 refused", VideoRequest{.prompt = "p"}, [](JsonValue& j) { j["width"] = -1; },
       "serialization error: invalid value: integer `-1`, expected u32",
       R"(text_to_video {"parameters":null,"prompt":"p"})", R"({"parameters":null,"prompt":"p"})"},
      {"width 1.5 refused", VideoRequest{.prompt = "p"}, [](JsonValue& j) { j["width"] = 1.5; },
       "serialization error: invalid type: floating point `1.5`, expected u32",
       R"(text_to_video {"parameters":null,"prompt":"p"})", R"({"parameters":null,"prompt":"p"})"},
      {"duration 2.5 shown as it is", VideoRequest{.prompt = "p", .duration_seconds = 2.5f}, same,
       "ok", R"(text_to_video {"duration_seconds":2.5,"parameters":null,"prompt":"p"})",
       R"({"duration_seconds":2.5,"parameters":null,"prompt":"p"})"},
      {"infinite duration shown null, back unset",
       VideoRequest{.prompt = "p", .duration_seconds = std::numeric_limits<float>::infinity()},
       same, "ok", R"(text_to_video {"duration_seconds":null,"parameters":null,"prompt":"p"})",
       R"({"parameters":null,"prompt":"p"})"},
      {"an array with parameters left off", VideoRequest{.prompt = "p"},
       [](JsonValue& j) { j = JsonValue::parse(R"(["q",null,null,null,null,null,null])"); }, "ok",
       R"(text_to_video {"parameters":null,"prompt":"p"})", R"({"parameters":null,"prompt":"q"})"},
      {"an array too short", VideoRequest{.prompt = "p"},
       [](JsonValue& j) { j = JsonValue::parse(R"(["q",null])"); },
       "serialization error: invalid length 2, expected struct VideoRequest with 8 elements",
       R"(text_to_video {"parameters":null,"prompt":"p"})", R"({"parameters":null,"prompt":"p"})"},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Applied applied = value_of(*runtime, apply_video(row.edit, row.request));
    EXPECT_EQ(applied.outcome, row.outcome);
    EXPECT_EQ(applied.shown, row.shown);
    EXPECT_EQ(applied.request, row.after);
  }
}

// The music step is named "generate_music"; with only the typed hook nothing is converted, so a
// duration JSON could not carry survives as it is.
TEST(MediaDefaults, MusicStepNameAndTypedHookAlone) {
  auto runtime = make_runtime();
  auto names = std::make_shared<std::vector<std::string>>();
  AudioMusicProviderDefaults defaults;
  defaults.base.before_request = std::make_shared<const BeforeRequestHook>(
      [names](std::string_view operation, JsonValue&) -> HookOutcome {
        names->emplace_back(operation);
        co_return std::expected<void, LlmError>();
      });
  auto run_step = [](const AudioMusicProviderDefaults& d,
                     MusicRequest r) -> vornek::runtime::Awaitable<MusicRequest> {
    auto applying = defaults::apply_generate_music_defaults(d, r);
    std::expected<void, LlmError> applied = co_await std::move(applying);
    EXPECT_TRUE(applied.has_value());
    co_return r;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  MusicRequest through_json = value_of(*runtime, run_step(defaults, MusicRequest{"p", nan}));
  EXPECT_EQ(*names, std::vector<std::string>{"generate_music"});
  EXPECT_EQ(through_json.duration_seconds, std::nullopt);

  AudioMusicProviderDefaults typed_only;
  typed_only.before =
      std::make_shared<const BeforeHook<MusicRequest>>([](MusicRequest& r) -> HookOutcome {
        r.model = "chosen";
        co_return std::expected<void, LlmError>();
      });
  MusicRequest typed = value_of(*runtime, run_step(typed_only, MusicRequest{"p", nan}));
  ASSERT_TRUE(typed.duration_seconds.has_value());
  EXPECT_TRUE(std::isnan(*typed.duration_seconds));
  EXPECT_EQ(typed.model, "chosen");
}

}  // namespace

}  // namespace media_defaults_test
