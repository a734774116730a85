#include "audio/vc/hub_fetch.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "model_cache/download_progress.hpp"
#include "model_cache/hub_client.hpp"

namespace vornek::audio::vc {

namespace {

constexpr std::string_view kDefaultRevision = "main";

// A failure of the blocking pool's task is told apart from the settings' own refusal.
runtime::Awaitable<std::expected<model_cache::HubClient, VcError>> open_hub_client() {
  auto opening = model_cache::HubClient::open();
  std::expected<model_cache::HubClient, model_cache::HubOpenError> client =
      co_await std::move(opening);
  if (client) co_return std::move(*client);
  const char* step =
      client.error().pool_failed ? "rvc hf-hub spawn_blocking: " : "rvc hf-hub api: ";
  co_return std::unexpected(VcError::model_load(step + std::move(client.error().text)));
}

}  // namespace

// The client downloads asynchronously: the task awaits it rather than blocking a pool thread on
// it, as the other back-ends fetch their files.
runtime::Awaitable<std::expected<std::filesystem::path, VcError>> fetch_hub_file(
    std::string repo, std::string file, std::optional<std::string> revision) {
  auto opening = open_hub_client();
  std::expected<model_cache::HubClient, VcError> client = co_await std::move(opening);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto downloading = client->download(repo, revision.value_or(std::string(kDefaultRevision)), file,
                                      std::make_shared<model_cache::NoProgress>());
  std::expected<std::string, std::string> fetched = co_await std::move(downloading);
  if (!fetched) {
    co_return std::unexpected(
        VcError::model_load("rvc hf-hub fetch " + repo + "/" + file + ": " + fetched.error()));
  }
  co_return std::filesystem::path(std::move(*fetched));
}

}  // namespace vornek::audio::vc
