#include "llm/stores/fal_storage_store.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include "../../fake_vendor/fake_vendor.hpp"
#include "../../runtime/async_support.hpp"
#include "llm/http/default_http_client.hpp"
#include "llm/llm_error.hpp"
#include "scripted_http_client.hpp"

namespace fal_storage_test {

using namespace std::chrono_literals;
using vornek::common::SecretString;
using vornek::llm::DefaultHttpClient;
using vornek::llm::FalStorageStore;
using vornek::llm::HttpClient;
using vornek::llm::HttpClientConfig;
using vornek::llm::LlmError;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::FakeVendor;
using vornek::testing::ScriptedHttpClient;

constexpr const char* kKey = "sk-SECRET-123";

std::shared_ptr<HttpClient> real_client() {
  HttpClientConfig config;
  config.request_timeout = 10s;
  return DefaultHttpClient::from_config(config);
}

Awaitable<std::expected<std::string, LlmError>> upload(const FalStorageStore& store,
                                                       std::string bytes, std::string name,
                                                       std::string type) {
  auto result =
      co_await store.upload_bytes({bytes.begin(), bytes.end()}, std::move(name), std::move(type));
  co_return result;
}

//! The header names of `request` that the store chose, in order: what curl adds itself is left
//! out.
std::vector<std::string> chosen_header_names(const vornek::testing::FakeRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    if (name == "Host" || name == "Accept" || name == "Content-Length" || name == "Expect" ||
        name == "User-Agent" || name == "Accept-Encoding")
      continue;
    names.push_back(name);
  }
  return names;
}

TEST(FakeVendorFalStorage, InitiatesThenPutsWithoutTheKey) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  const std::string upload_target = "/upload/slot?token=a%20b&x=1";
  vendor.reply("POST", "/storage/upload/initiate", 200,
               R"({"upload_url":")" + vendor.base_url() + upload_target +
                   R"(","file_url":"https://cdn.example/f.png","extra":{"n":[1]}})");
  vendor.reply("PUT", upload_target, 200, "ignored reply");
  FalStorageStore store(real_client(), SecretString(kKey), vendor.base_url());
  auto url = value_of(*runtime,
                      upload(store, std::string("\x89PNG\0\x01", 6), "a \"b\".png", "image/png"));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://cdn.example/f.png");

  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/storage/upload/initiate");
  EXPECT_EQ(chosen_header_names(requests[0]),
            (std::vector<std::string>{"Authorization", "Content-Type"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Key sk-SECRET-123");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"file_name":"a \"b\".png","content_type":"image/png"})");

  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, upload_target);
  EXPECT_EQ(chosen_header_names(requests[1]), (std::vector<std::string>{"Content-Type"}));
  EXPECT_EQ(requests[1].header("Content-Type"), "image/png");
  EXPECT_EQ(requests[1].body, std::string("\x89PNG\0\x01", 6));
}

TEST(FakeVendorFalStorage, FailedRepliesAndWhatWasSent) {
  struct Case {
    const char* name;
    int initiate_status;
    std::string initiate_body;
    std::optional<int> put_status;  //!< none: no PUT is expected
    LlmError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"initiate 500", 500, "oops", std::nullopt, LlmError::Kind::Provider,
       "fal error: FalStorageStore: initiate upload failed (status 500): oops"},
      {"initiate 401", 401, "bad key", std::nullopt, LlmError::Kind::Provider,
       "fal error: FalStorageStore: initiate upload failed (status 401): bad key"},
      {"no file_url", 200, R"({"upload_url":"u"})", std::nullopt, LlmError::Kind::Serialization,
       "serialization error: missing field `file_url` at line 1 column 18"},
      {"put 403", 200, R"({"upload_url":"UP","file_url":"F"})", 403, LlmError::Kind::Provider,
       "fal error: FalStorageStore: byte upload failed (status 403): denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVendor vendor;
    auto runtime = make_runtime();
    std::string body = c.initiate_body;
    const std::string up = vendor.base_url() + "/up";
    for (auto at = body.find("UP"); at != std::string::npos; at = body.find("UP"))
      body.replace(at, 2, up);
    vendor.reply("POST", "/storage/upload/initiate", c.initiate_status, body);
    if (c.put_status) vendor.reply("PUT", "/up", *c.put_status, "denied");
    FalStorageStore store(real_client(), SecretString(kKey), vendor.base_url());
    auto url = value_of(*runtime, upload(store, "x", "f.bin", "application/octet-stream"));
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), c.kind);
    EXPECT_EQ(url.error().message(), c.message);
    EXPECT_EQ(url.error().message().find(kKey), std::string::npos);
    if (const auto* provider = url.error().get<LlmError::Provider>()) {
      EXPECT_EQ(provider->provider, "fal");
      EXPECT_FALSE(provider->status);
    }
    EXPECT_EQ(vendor.requests().size(), c.put_status ? 2u : 1u);
  }
}

TEST(FakeVendorFalStorage, BaseUrlIsUsedAsGiven) {
  FakeVendor vendor;
  auto runtime = make_runtime();
  vendor.reply("POST", "//storage/upload/initiate", 500, "");
  FalStorageStore store(real_client(), SecretString(kKey), vendor.base_url() + "/");
  auto url = value_of(*runtime, upload(store, "x", "f", "t/t"));
  ASSERT_FALSE(url);
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "//storage/upload/initiate");
}

TEST(FalStorageExchange, InvalidUtf8InAFailedReplyIsReplaced) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  client->push(502, "bad \xFF gateway");
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  auto url = value_of(*runtime, upload(store, "x", "f", "t/t"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "fal error: FalStorageStore: initiate upload failed (status 502): bad \xEF\xBF\xBD "
            "gateway");
}

TEST(FalStorageExchange, TransportFailureIsReturnedUnchanged) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  client->push(std::unexpected(LlmError::request("connection refused")));
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  auto url = value_of(*runtime, upload(store, "x", "f", "t/t"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "request failed: connection refused");
}

TEST(FalStorageExchange, ControlCharacterInTheContentTypeSendsNothing) {
  auto runtime = make_runtime();
  auto client = std::make_shared<ScriptedHttpClient>();
  FalStorageStore store(client, SecretString(kKey), "https://fal.test");
  auto url = value_of(*runtime, upload(store, "x", "f", "image/png\r\nX-Evil: 1"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(),
            "invalid input: FalStorageStore: control character in file name or media type");
  EXPECT_TRUE(client->requests().empty());
}

}  // namespace fal_storage_test
