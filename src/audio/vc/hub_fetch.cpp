#include "audio/vc/hub_fetch.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "model_cache/download_progress.hpp"
#include "model_cache/hub_client.hpp"
#include "model_cache/hub_settings.hpp"
#include "runtime/blocking.hpp"

namespace vornek::audio::vc {

namespace {

constexpr std::string_view kDefaultRevision = "main";

// The settings read the token file, so they are read on the blocking pool; a failure of the
// pool's task itself is told apart from the settings' own refusal.
runtime::Awaitable<std::expected<model_cache::HubSettings, VcError>> read_hub_settings() {
  using Settings = std::expected<model_cache::HubSettings, VcError>;
  auto reading = runtime::run_blocking_or(
      []() -> Settings {
        auto settings = model_cache::hub_settings_from_environment();
        if (!settings) {
          return std::unexpected(VcError::model_load("rvc hf-hub api: " + settings.error()));
        }
        return std::move(*settings);
      },
      [](std::string cause) -> Settings {
        return std::unexpected(VcError::model_load("rvc hf-hub spawn_blocking: " + cause));
      });
  Settings settings = co_await std::move(reading);
  co_return settings;
}

}  // namespace

// The client downloads asynchronously: the task awaits it rather than blocking a pool thread on
// it, as the other back-ends fetch their files.
runtime::Awaitable<std::expected<std::filesystem::path, VcError>> fetch_hub_file(
    std::string repo, std::string file, std::optional<std::string> revision) {
  auto reading = read_hub_settings();
  std::expected<model_cache::HubSettings, VcError> settings = co_await std::move(reading);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  const model_cache::HubClient client = model_cache::HubClient::create(std::move(*settings));
  auto downloading = client.download(repo, revision.value_or(std::string(kDefaultRevision)), file,
                                     std::make_shared<model_cache::NoProgress>());
  std::expected<std::string, std::string> fetched = co_await std::move(downloading);
  if (!fetched) {
    co_return std::unexpected(
        VcError::model_load("rvc hf-hub fetch " + repo + "/" + file + ": " + fetched.error()));
  }
  co_return std::filesystem::path(std::move(*fetched));
}

}  // namespace vornek::audio::vc
