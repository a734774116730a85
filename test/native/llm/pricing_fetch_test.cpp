// The pricing fetch against a price service on 127.0.0.1 (the fake vendor server): what is
// registered, what is answered and which errors come back, for whole price lists and for one
// model. Each test fills a registry of its own.

#include "llm/pricing_fetch.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../fake_vendor/fake_vendor.hpp"
#include "../runtime/async_support.hpp"
#include "llm/pricing_registry.hpp"

namespace pricing_fetch_test {

namespace {

using namespace vornek::llm;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::FakeVendor;

// The URL is taken by value so that the coroutine owns it while suspended. The registry is a plain
// pointer, so the caller must keep it alive until the fetch has finished.
Awaitable<std::expected<std::size_t, LlmError>> fetch_file(std::string url,
                                                           PricingRegistry* registry) {
  auto fetching = fetch_pricing_file(std::move(url), *registry);
  auto outcome = co_await std::move(fetching);
  co_return outcome;
}

// Has three results: an error, an empty optional when the service does not know the model, or the
// entry. Both strings are owned by the coroutine, as in fetch_file.
Awaitable<std::expected<std::optional<PricingEntry>, LlmError>> fetch_one(
    std::string base, std::string id, PricingRegistry* registry) {
  auto fetching = fetch_model_pricing(std::move(base), std::move(id), *registry);
  auto outcome = co_await std::move(fetching);
  co_return outcome;
}

}  // namespace

// One server and one runtime serve all rows, but each row gets a fresh registry, so a price
// registered by one row cannot satisfy the lookups of the next.
TEST(FakeVendorPricing, PriceListTable) {
  FakeVendor vendor;
  auto rt = make_runtime();
  const std::string url = vendor.base_url() + "/api/pricing.json";
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string outcome;  // the count, or the error's message ("{url}" stands for the URL)
    // An empty optional here demands that the lookup finds nothing. That is how the failing rows
    // show that a list is taken whole or not at all: a valid "acme-1" ahead of a broken entry must
    // not remain. An empty map checks no lookups.
    std::map<std::string, std::optional<PricingEntry>> registered;  // looked up afterwards
  };
  const PricingEntry acme{1.5, 2.0};
  const Row rows[] = {
      {"no models", 200, R"({"models":{}})", "0", {{"acme-1", std::nullopt}}},
      {"extra keys are ignored",
       200,
       R"({"version":3,"models":{"acme-1":{"input_per_million":1.5,"output_per_million":2,"tier":"x"}},"note":{"deep":[1,[2]]}})",
       "1",
       {{"acme-1", acme}}},
      {"optional prices",
       200,
       R"({"models":{"img-1":{"input_per_million":0,"output_per_million":0,"per_image":0.04,"per_second":null},)"
       R"("vid-1":{"input_per_million":1,"output_per_million":1,"per_second":0.5}}})",
       "2",
       {{"img-1", PricingEntry{0, 0, 0.04, std::nullopt}},
        {"vid-1", PricingEntry{1, 1, std::nullopt, 0.5}}}},
      {"a repeated id keeps the later entry",
       200,
       R"({"models":{"acme-1":{"input_per_million":9,"output_per_million":9},"acme-1":{"input_per_million":1.5,"output_per_million":2}}})",
       "1",
       {{"acme-1", acme}}},
      {"the array form",
       200,
       " [ {\"acme-1\":{\"input_per_million\":1.5,\"output_per_million\":2}} ]\r\n\t",
       "1",
       {{"acme-1", acme}}},
      {"no models key",
       200,
       R"({"other":{"acme-1":{"input_per_million":1.5,"output_per_million":2}}})",
       "serialization error: missing field `models` at line 1 column 69",
       {{"acme-1", std::nullopt}}},
      {"models twice",
       200,
       R"({"models":{"acme-1":{"input_per_million":1.5,"output_per_million":2}},"models":{}})",
       "serialization error: duplicate field `models` at line 1 column 78",
       {{"acme-1", std::nullopt}}},
      {"text after the document",
       200,
       "{\"models\":{\"acme-1\":{\"input_per_million\":1.5,\"output_per_million\":2}}}\n x",
       "serialization error: trailing characters at line 2 column 2",
       {{"acme-1", std::nullopt}}},
      {"an entry without output price fails the whole list",
       200,
       R"({"models":{"acme-1":{"input_per_million":1.5,"output_per_million":2},"b":{"input_per_million":1}}})",
       "serialization error: missing field `output_per_million` at line 1 column 96",
       {{"acme-1", std::nullopt}}},
      {"404",
       404,
       "not here",
       "completion error: invalid response: pricing fetch from {url} returned HTTP 404",
       {}},
      {"403",
       403,
       "{}",
       "completion error: invalid response: pricing fetch from {url} returned HTTP 403",
       {}},
      {"500",
       500,
       R"({"models":{}})",
       "completion error: invalid response: pricing fetch from {url} returned HTTP 500",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PricingRegistry registry;
    // The reply has to be in place before the fetch below asks for it.
    vendor.reply("GET", "/api/pricing.json", row.status, row.body,
                 {{"Content-Type", "application/json"}});
    const auto outcome = value_of(*rt, fetch_file(url, &registry));
    std::string expected = row.outcome;
    // The server's address is known only at run time, so the rows carry a placeholder, whose
    // length is the 5 passed to replace. Outcomes without it stay as they are.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(outcome ? std::to_string(*outcome) : outcome.error().message(), expected);
    for (const auto& [id, entry] : row.registered) EXPECT_EQ(registry.lookup(id), entry) << id;
  }
  // One plain GET per fetch, to the URL as given, without a body.
  const auto requests = vendor.requests();
  // Twelve rows must give twelve requests, so the 403, 404 and 500 answers are not retried.
  ASSERT_EQ(requests.size(), std::size(rows));
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/pricing.json");
    EXPECT_EQ(request.body, "");
  }
  // Ends the runtime while the locals declared after it still exist; left to scope exit, they
  // would be destroyed before it.
  rt.reset();
}

TEST(FakeVendorPricing, OneModelTable) {
  FakeVendor vendor;
  auto rt = make_runtime();
  // The trailing slash matters, because the id is joined on directly with no separator added.
  const std::string base = vendor.base_url() + "/api/pricing/model/";
  struct Row {
    const char* name;
    std::string id;
    int status;
    std::string body;
    std::string outcome;  // "none", the entry's prices, or the error's message
    bool registered;
  };
  // Here a 404 means "none" and is no error, unlike in the list fetch, while 403 and 500 stay
  // errors. Member order in the body is free, as the second row shows. Column 48 is the opening
  // brace of the second object, after 46 characters of entry and one space.
  const Row rows[] = {
      {"a known model", "gpt-4o", 200,
       R"({"input_per_million":3,"output_per_million":4,"per_second":0.1,"extra":true})",
       "3 4 - 0.1", true},
      {"the id is appended verbatim", "Org/Model-1.5", 200,
       "  {\"output_per_million\":4,\"input_per_million\":3}\n", "3 4 - -", true},
      {"an unknown model", "nobody", 404, "{}", "none", false},
      {"403", "acme-pro", 403, "{}",
       "completion error: invalid response: pricing fetch from {base}acme-pro returned HTTP 403",
       false},
      {"500", "acme-pro", 500, "{}",
       "completion error: invalid response: pricing fetch from {base}acme-pro returned HTTP 500",
       false},
      {"text after the entry", "acme-pro", 200,
       R"({"input_per_million":3,"output_per_million":4} {})",
       "serialization error: trailing characters at line 1 column 48", false},
      {"missing output price", "acme-pro", 200, R"({"input_per_million":3})",
       "serialization error: missing field `output_per_million` at line 1 column 23", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PricingRegistry registry;
    vendor.reply("GET", "/api/pricing/model/" + row.id, row.status, row.body);
    const auto outcome = value_of(*rt, fetch_one(base, row.id, &registry));
    // Reduces the three possible results to one string, so that a single comparison covers them.
    // The prices come in the order input, output, per image, per second, with "-" for an absent
    // one: "3 4 - 0.1" has no image price.
    std::string shown;
    if (!outcome) {
      shown = outcome.error().message();
    } else if (!*outcome) {
      shown = "none";
    } else {
      const PricingEntry& e = **outcome;
      auto opt = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; };
      shown = fmt::format("{} {} {} {}", e.input_per_million, e.output_per_million,
                          opt(e.per_image), opt(e.per_second));
    }
    std::string expected = row.outcome;
    if (auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, base);
    EXPECT_EQ(shown, expected);
    const auto found = registry.lookup(row.id);
    EXPECT_EQ(found.has_value(), row.registered);
    // Presence alone proves little for "gpt-4o", which a new registry already holds at 2.5 and 10.
    // Comparing with the fetched entry shows that 3 and 4 replaced the built-in prices.
    if (outcome && *outcome) {
      EXPECT_EQ(found, **outcome);
    }
  }
  std::vector<std::string> targets;
  for (const auto& request : vendor.requests()) targets.push_back(request.target);
  // The slash in "Org/Model-1.5" reaches the server unescaped, and the four "acme-pro" rows cause
  // one request each.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/api/pricing/model/gpt-4o", "/api/pricing/model/Org/Model-1.5",
                         "/api/pricing/model/nobody", "/api/pricing/model/acme-pro",
                         "/api/pricing/model/acme-pro", "/api/pricing/model/acme-pro",
                         "/api/pricing/model/acme-pro"}));
  rt.reset();
}

// Without a registry named, the fetch fills the process-wide one.
TEST(FakeVendorPricing, FillsTheProcessRegistryByDefault) {
  FakeVendor vendor;
  auto rt = make_runtime();
  vendor.reply(
      "GET", "/list", 200,
      R"({"models":{"pricing-fetch-test-model":{"input_per_million":7,"output_per_million":8}}})");
  // A lambda without captures: its URL parameter is copied into the coroutine, so nothing refers
  // back to the lambda object after the call.
  auto list = [](std::string url) -> Awaitable<std::expected<std::size_t, LlmError>> {
    auto fetching = fetch_pricing_file(std::move(url));
    auto outcome = co_await std::move(fetching);
    co_return outcome;
  };
  const auto outcome = value_of(*rt, list(vendor.base_url() + "/list"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 1u);
  // The process-wide registry outlives this test, so the model id has to be one that other tests
  // do not rely on being absent.
  EXPECT_EQ(lookup_pricing("pricing-fetch-test-model"), (PricingEntry{7, 8}));
  rt.reset();
}

// A transport failure (nobody listens) is the client's own error.
TEST(FakeVendorPricing, TransportFailureIsPassedOn) {
  // Uses no server at all: the connection to port 1 is expected to fail before any HTTP status
  // exists.
  auto rt = make_runtime();
  PricingRegistry registry;
  const auto outcome = value_of(*rt, fetch_file("http://127.0.0.1:1/x", &registry));
  ASSERT_FALSE(outcome);
  // Compares the kind alone and prints the message on a mismatch, so the wording of the transport
  // error is not fixed by this test.
  EXPECT_EQ(outcome.error().kind(), LlmError::Kind::Request) << outcome.error().message();
  // The registry was declared after the runtime and would be destroyed first at scope exit, so the
  // runtime is released here while the registry is still alive.
  rt.reset();
}

}  // namespace pricing_fetch_test
