// The Hub repositories of the product (its builders are in torch_engines.cpp).

#include "llm/candle/engine_builders.hpp"

#include <asio/awaitable.hpp>

#include <exception>

#include "llm/http/http_response.hpp"
#include "llm/llm_error.hpp"
#include "model_cache/hub_client.hpp"
#include "model_cache/hub_model_info.hpp"
#include "runtime/blocking.hpp"

namespace vornek::llm::candle {

namespace {

// One repository at one fixed revision, read through the Hub client. Each kind of failure is
// reduced to the text the HubRepo interface returns.
class ClientRepo final : public HubRepo {
 public:
  ClientRepo(model_cache::HubClient client, std::string repo_id, std::string revision)
      : client_(std::move(client)), repo_id_(std::move(repo_id)), revision_(std::move(revision)) {}

  runtime::Awaitable<std::expected<std::vector<std::string>, std::string>> file_names() override {
    auto asking = client_.model_info(repo_id_, revision_);
    auto response = co_await std::move(asking);
    if (!response) co_return std::unexpected(response.error().message());
    // An answer that arrived can still carry an error status, which the check above does not see;
    // its body must not be parsed as a file list.
    if (!is_success_status(response->status)) {
      co_return std::unexpected("the Hub answered status " + std::to_string(response->status) +
                                " for " + repo_id_);
    }
    // The view borrows the response's bytes, so `response` has to outlive the parsing.
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                                response->body.size());
    auto info = model_cache::HubModelInfo::from_slice(body);
    if (!info) co_return std::unexpected(info.error().message());
    std::vector<std::string> names;
    names.reserve(info->siblings.size());
    for (model_cache::HubSibling& sibling : info->siblings) {
      // `info` is a local that is not used again, so its names are moved instead of copied.
      names.push_back(std::move(sibling.rfilename));
    }
    co_return names;
  }

  runtime::Awaitable<std::expected<std::string, std::string>> fetch(
      std::string file_name) override {
    auto downloading = client_.download(repo_id_, revision_, std::move(file_name),
                                        std::make_shared<model_cache::NoProgress>());
    co_return co_await std::move(downloading);
  }

 private:
  model_cache::HubClient client_;
  std::string repo_id_;
  std::string revision_;
};

// Reads the settings anew for each repository opened and gives the repository its own client. The
// unnamed flag has no effect here.
runtime::Awaitable<std::expected<std::shared_ptr<HubRepo>, std::string>> open_client_repo(
    std::string repo_id, std::string revision, bool) {
  // The settings read the token file: on the blocking pool.
  std::expected<model_cache::HubSettings, std::string> settings =
      std::unexpected(std::string("background task failed"));
  // If the blocking call throws anything other than std::system_error, `settings` keeps its
  // initial "background task failed" error, which is then returned.
  try {
    auto reading =
        runtime::run_blocking([] { return model_cache::hub_settings_from_environment(); });
    settings = co_await std::move(reading);
  } catch (const std::system_error&) {
    // This handler must stay ahead of the one for std::exception, a base of std::system_error,
    // which would otherwise swallow the cancellation.
    throw;  // the awaiting task was cancelled
  } catch (const std::exception&) {
  }
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return std::shared_ptr<HubRepo>(
      std::make_shared<ClientRepo>(model_cache::HubClient::create(std::move(*settings)),
                                   std::move(repo_id), std::move(revision)));
}

}  // namespace

// Only hands out the function: the environment is not read until the opener is called.
HubRepoOpener hub_client_repos() {
  return &open_client_repo;
}

}  // namespace vornek::llm::candle
