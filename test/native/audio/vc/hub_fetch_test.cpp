// The base-asset download over a fake Hub on 127.0.0.1 (HF_ENDPOINT), the Hub cache below an
// empty HOME: the revision asked for, the cached copy reused, and each failure's text.

#include "audio/vc/hub_fetch.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "../../fake_vendor/fake_vendor.hpp"
#include "../../llm/scoped_env.hpp"
#include "../../runtime/async_support.hpp"
#include "../../temp_dir.hpp"
#include "runtime/task.hpp"

namespace vornek::audio::vc::testing {
namespace hub_fetch_test {
namespace {

constexpr const char* kCommit = "89abcdef0123456789abcdef0123456789abcdef";

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FakeVendorHubFetch : public ::testing::Test {
 protected:
  // The Hub's answer to the client's metadata request: the first byte, with the commit, the
  // entity tag and the size.
  void serve_metadata(const std::string& path, const std::string& bytes) {
    hub_.reply("GET", path, 206, bytes.substr(0, 1),
               {{"x-repo-commit", kCommit},
                {"etag", "\"e1\""},
                {"content-range", "bytes 0-0/" + std::to_string(bytes.size())}});
  }
  void serve_content(const std::string& path, const std::string& bytes) {
    hub_.reply("GET", path, 206, bytes,
               {{"x-repo-commit", kCommit},
                {"etag", "\"e1\""},
                {"content-range", "bytes 0-" + std::to_string(bytes.size() - 1) + "/" +
                                      std::to_string(bytes.size())}});
  }

  std::expected<std::filesystem::path, VcError> fetch(std::string repo, std::string file,
                                                      std::optional<std::string> revision) {
    return runtime::testing::value_of(
        *runtime_, fetch_hub_file(std::move(repo), std::move(file), std::move(revision)));
  }
  std::vector<std::string> request_targets() {
    std::vector<std::string> targets;
    for (const auto& request : hub_.requests()) targets.push_back(request.target);
    return targets;
  }

  vornek::testing::FakeVendor hub_;
  vornek::testing::TempDir home_{"vornek-hub-fetch"};
  vornek::llm::testing::ScopedEnv endpoint_{"HF_ENDPOINT", hub_.base_url()};
  vornek::llm::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  vornek::llm::testing::ScopedEnv token_env_{"HF_TOKEN", nullptr};
  std::shared_ptr<runtime::Runtime> runtime_ = runtime::testing::make_runtime();
};

// Without a revision the file comes from "main"; the second fetch finds the copy in the cache
// and asks the Hub only for the file's metadata, never for its content again (no content reply
// is queued for it: the fake Hub would refuse the request).
TEST_F(FakeVendorHubFetch, DownloadsOnceThenAnswersTheCachedCopy) {
  const std::string bytes = "pitch model bytes";
  const std::string path = "/org/assets/resolve/main/rmvpe.onnx";
  serve_metadata(path, bytes);
  serve_content(path, bytes);
  auto first = fetch("org/assets", "rmvpe.onnx", std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(file_bytes(*first), bytes);
  EXPECT_TRUE(first->string().starts_with(home_.path().string() + "/.cache/huggingface/hub/"))
      << *first;

  serve_metadata(path, bytes);
  auto second = fetch("org/assets", "rmvpe.onnx", std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(file_bytes(*second), bytes);
  EXPECT_EQ(request_targets(), std::vector<std::string>(3, path));
}

TEST_F(FakeVendorHubFetch, FetchesTheRevisionAskedFor) {
  const std::string bytes = "content model bytes";
  const std::string path = "/org/assets/resolve/v2/hubert_base.pt";
  serve_metadata(path, bytes);
  serve_content(path, bytes);
  auto fetched = fetch("org/assets", "hubert_base.pt", "v2");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(file_bytes(*fetched), bytes);
  EXPECT_EQ(request_targets(), std::vector<std::string>(2, path));
}

TEST_F(FakeVendorHubFetch, NamesTheRepositoryAndFileTheHubLacks) {
  const std::string path = "/org/assets/resolve/main/absent.onnx";
  hub_.reply("GET", path, 404, "Entry not found");
  auto fetched = fetch("org/assets", "absent.onnx", std::nullopt);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), VcError::Kind::ModelLoad);
  EXPECT_EQ(fetched.error().message(),
            "model load failed: rvc hf-hub fetch org/assets/absent.onnx: request error: HTTP "
            "status 404 Not Found for url (" +
                hub_.base_url() + path + ")");
}

// Settings that cannot be had fail before any request.
TEST_F(FakeVendorHubFetch, NamesSettingsThatCannotBeRead) {
  vornek::llm::testing::ScopedEnv endpoint{"HF_ENDPOINT", "ftp://127.0.0.1/"};
  auto fetched = fetch("org/assets", "rmvpe.onnx", std::nullopt);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(),
            "model load failed: rvc hf-hub api: HF_ENDPOINT is not an http or https URL without "
            "user information");
  EXPECT_TRUE(hub_.requests().empty());
}

}  // namespace
}  // namespace hub_fetch_test
}  // namespace vornek::audio::vc::testing
