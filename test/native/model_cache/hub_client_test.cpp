// Where the Hub client's metadata request goes when the Hub answers with a redirect, and what it
// carries there: the token to the Hub's own origin only, never over plain HTTP once on HTTPS.
// The answers are scripted, so that origins and schemes no test server can take part.

#include "model_cache/hub_client.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../llm/stores/scripted_http_client.hpp"
#include "../runtime/async_support.hpp"

namespace hub_client_test {

namespace {

using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::ScriptedHttpClient;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kFileUrl = "https://hub.example/org/m/resolve/main/f.bin";
constexpr const char* kNotFound =
    "request error: HTTP status 404 Not Found for url "
    "(https://hub.example/org/m/resolve/main/f.bin)";

std::shared_ptr<ScriptedHttpClient> scripted_hub() {
  return std::make_shared<ScriptedHttpClient>();
}

vornek::model_cache::HubClient hub_client(std::shared_ptr<ScriptedHttpClient> http,
                                          std::string endpoint = "https://hub.example") {
  auto settings =
      vornek::model_cache::hub_settings({endpoint, "hf_secret", "/nonexistent-home", {}});
  EXPECT_TRUE(settings);
  return vornek::model_cache::HubClient::create(std::move(*settings), std::move(http));
}

void push_redirect(ScriptedHttpClient& http, const std::string& location) {
  http.push(302, "moved",
            {{"location", location}, {"x-repo-commit", kCommit}, {"x-linked-etag", "\"e1\""}});
}

std::string download_outcome(const vornek::model_cache::HubClient& client) {
  auto runtime = make_runtime();
  auto outcome =
      value_of(*runtime, client.download("org/m", "main", "f.bin",
                                         std::make_shared<vornek::model_cache::NoProgress>()));
  return outcome ? "path " + *outcome : outcome.error();
}

bool carries_token(const vornek::llm::HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "Authorization") return value == "Bearer hf_secret";
  }
  return false;
}

// A row: the Location of the Hub's first answer, where the next request goes (none when the
// redirect is refused) and whether the token goes with it. The next answer is a 404.
struct RedirectCase {
  const char* location;
  const char* next_url;
  bool token;
};

TEST(HubClientRedirects, TheTokenStaysWithTheHubsOrigin) {
  const RedirectCase cases[] = {
      {"/org/m/resolve/main/g.bin", "https://hub.example/org/m/resolve/main/g.bin", true},
      {"HTTPS://HUB.EXAMPLE:443/x", "https://HUB.EXAMPLE:443/x", true},
      {"https://cdn.example/blob?sig=1", "https://cdn.example/blob?sig=1", false},
      {"//cdn.example/blob", "https://cdn.example/blob", false},
      {"https://hub.example:8443/x", "https://hub.example:8443/x", false},
      {"https://user:pw@hub.example/x", "https://user:pw@hub.example/x", false},
      {"https://hub.example@cdn.example/x", "https://hub.example@cdn.example/x", false},
      {"http://hub.example/x", nullptr, false},
      {"http://cdn.example/x", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto http = scripted_hub();
    push_redirect(*http, c.location);
    http->push(404, "Entry not found");
    const std::string outcome = download_outcome(hub_client(http));
    const std::vector<vornek::llm::HttpRequest> requests = http->requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, kFileUrl);
    EXPECT_TRUE(carries_token(requests[0]));
    if (!c.next_url) {
      EXPECT_EQ(outcome, "request error: redirect from https to http refused");
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_EQ(outcome, kNotFound);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].url, c.next_url);
    EXPECT_EQ(carries_token(requests[1]), c.token);
    // The transport must not follow on its own the hop that the Hub client judges.
    EXPECT_FALSE(requests[0].follow_redirects);
  }
}

// The endpoint's scheme is read as HTTP reads it, whatever its case.
TEST(HubClientRedirects, NoDowngradeFromAnEndpointInCapitals) {
  auto http = scripted_hub();
  push_redirect(*http, "http://hub.example/x");
  EXPECT_EQ(download_outcome(hub_client(http, "HTTPS://hub.example")),
            "request error: redirect from https to http refused");
  EXPECT_EQ(http->requests().size(), 1u);
}

TEST(HubClientRedirects, TenWithinTheHubAreFollowedAndNoMore) {
  auto http = scripted_hub();
  for (int i = 0; i < 11; ++i) push_redirect(*http, "/org/m/resolve/main/f.bin");
  http->push(404, "Entry not found");
  EXPECT_EQ(download_outcome(hub_client(http)), "request error: too many redirects");
  EXPECT_EQ(http->requests().size(), 11u);
}

}  // namespace

}  // namespace hub_client_test
