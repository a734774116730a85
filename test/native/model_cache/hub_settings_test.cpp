/*
 * Checks how the Hub client's settings are worked out from environment values and explicit
 * overrides, and what the client makes of them. The first test flattens each result into one line
 * and compares it with a table. The others build settings, move them into a `HubClient` and look
 * at its debug text and request URLs. The environment is passed in as plain values, so the tests
 * neither read nor change the process's own variables.
 */
#include "model_cache/hub_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "model_cache/hub_client.hpp"

namespace hub_settings_test {

namespace {

using vornek::model_cache::HubEnvironment;
using vornek::model_cache::HubOverrides;

// A row's outcome: "{endpoint} {token or -} {staging}" or "!" and the refusal.
std::string settings_outcome(const HubEnvironment& environment, const HubOverrides& overrides) {
  auto settings = vornek::model_cache::hub_settings(environment, overrides);
  if (!settings) return "!" + settings.error();
  // Brackets around the token tell an empty one, "[]", from none at all, "-".
  return settings->endpoint + " " +
         (settings->token ? "[" + settings->token->expose() + "]" : "-") + " " +
         settings->staging_dir;
}

// The rows fix the order of token sources: the override, then HF_TOKEN, then the token file. With
// "mine", "env" and "file" all given, the outcome holds [mine]. An empty HF_TOKEN still counts as
// set and hides the file, while a blank file counts as no token.
TEST(HubSettings, FromTheEnvironment) {
  struct Case {
    const char* label;
    // Filled by position: HF_ENDPOINT, HF_TOKEN, the home directory, then the token file's text.
    // Reordering the members of HubEnvironment would shift the values in these rows.
    HubEnvironment environment;
    // By position too: the token, then the staging directory, which makes a home directory
    // unnecessary.
    HubOverrides overrides;
    const char* outcome;
  };
  const Case cases[] = {
      {"defaults", {{}, {}, "/h", {}}, {}, "https://huggingface.co - /h/.cache/huggingface/hub"},
      {"HF_ENDPOINT, trailing slashes dropped",
       {"http://127.0.0.1:9/mirror//", {}, "/h", {}},
       {},
       "http://127.0.0.1:9/mirror - /h/.cache/huggingface/hub"},
      {"HF_ENDPOINT with user information",
       {"https://user:pw@hub.example", {}, "/h", {}},
       {},
       "!HF_ENDPOINT is not an http or https URL without user information"},
      {"HF_ENDPOINT not a web URL",
       {"file:///etc", {}, "/h", {}},
       {},
       "!HF_ENDPOINT is not an http or https URL without user information"},
      {"HF_ENDPOINT with a query",
       {"https://hub.example?x=1", {}, "/h", {}},
       {},
       "!HF_ENDPOINT is not an http or https URL without user information"},
      {"HF_ENDPOINT without a host",
       {"https://", {}, "/h", {}},
       {},
       "!HF_ENDPOINT is not an http or https URL without user information"},
      {"HF_TOKEN",
       {{}, "t1", "/h", " file "},
       {},
       "https://huggingface.co [t1] /h/.cache/huggingface/hub"},
      {"HF_TOKEN empty is a token",
       {{}, "", "/h", "file"},
       {},
       "https://huggingface.co [] /h/.cache/huggingface/hub"},
      {"HF_TOKEN not UTF-8 is ignored",
       {{}, "\xff", "/h", "file"},
       {},
       "https://huggingface.co [file] /h/.cache/huggingface/hub"},
      {"token file trimmed",
       {{}, {}, "/h", "\n  abc \t\n"},
       {},
       "https://huggingface.co [abc] /h/.cache/huggingface/hub"},
      {"token file blank",
       {{}, {}, "/h", " \n"},
       {},
       "https://huggingface.co - /h/.cache/huggingface/hub"},
      {"explicit token first",
       {{}, "env", "/h", "file"},
       {"mine", {}},
       "https://huggingface.co [mine] /h/.cache/huggingface/hub"},
      {"explicit staging directory",
       {{}, {}, {}, {}},
       {{}, "/stage"},
       "https://huggingface.co - /stage"},
      {"no home", {{}, {}, {}, {}}, {}, "!could not determine home directory for the Hub cache"},
      {"token with CR LF",
       {{}, "a\r\nX-Evil: 1", "/h", {}},
       {},
       "!the Hub token is not a valid header value"},
      {"token with DEL", {{}, "a\x7f", "/h", {}}, {}, "!the Hub token is not a valid header value"},
      {"token with a tab",
       {{}, "a\tb", "/h", {}},
       {},
       "https://huggingface.co [a\tb] /h/.cache/huggingface/hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(settings_outcome(c.environment, c.overrides), c.outcome);
  }
}

// The token never shows in a debug text, of the settings or the client.
TEST(HubSettings, DebugTextsRedactTheToken) {
  auto settings = vornek::model_cache::hub_settings({{}, "hf_secret_value", "/h", {}});
  ASSERT_TRUE(settings);
  // Taken before the settings are moved into the client below; they must not be read after that.
  const std::string debug = settings->debug_string();
  EXPECT_EQ(debug,
            "HubSettings { endpoint: \"https://huggingface.co\", token: Some(<redacted>), "
            "staging_dir: \"/h/.cache/huggingface/hub\" }");
  const auto client = vornek::model_cache::HubClient::create(std::move(*settings));
  EXPECT_EQ(client.debug_string().find("hf_secret_value"), std::string::npos);
  // Without this check the one above would also pass on a debug text that left the token out or
  // was empty.
  EXPECT_NE(client.debug_string().find("<redacted>"), std::string::npos);
}

// Names go into URLs percent-encoded, so none can add a query or climb out of the path.
TEST(HubSettings, RequestUrls) {
  // The endpoint's trailing slash is dropped, so the URLs below have a single slash after the
  // port.
  auto settings = vornek::model_cache::hub_settings({"http://127.0.0.1:9/", {}, "/h", {}});
  ASSERT_TRUE(settings);
  const auto client = vornek::model_cache::HubClient::create(std::move(*settings));
  EXPECT_EQ(client.file_url("org/m", "main", "onnx/model.onnx"),
            "http://127.0.0.1:9/org/m/resolve/main/onnx/model.onnx");
  // The slashes of a revision are encoded as %2F, which keeps it one path segment, while those of
  // a file name stay as separators. In the file name the space becomes %20, "?" %3F, "#" %23 and
  // "%" %25.
  EXPECT_EQ(client.file_url("org/m", "refs/pr/1", "a b?#%.txt"),
            "http://127.0.0.1:9/org/m/resolve/refs%2Fpr%2F1/a%20b%3F%23%25.txt");
  EXPECT_EQ(client.model_info_url("org/m", "refs/pr/1"),
            "http://127.0.0.1:9/api/models/org/m/revision/refs%2Fpr%2F1");
  // The repository's own slash stays, but "?x=1" turns into "%3Fx%3D1" and so remains part of the
  // path.
  EXPECT_EQ(client.model_info_url("org/m?x=1", "main"),
            "http://127.0.0.1:9/api/models/org/m%3Fx%3D1/revision/main");
}

}  // namespace

}  // namespace hub_settings_test
