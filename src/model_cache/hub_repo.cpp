// Repositories through the Hub client: the listing from the model-information request, the
// files through the client's download.

#include "model_cache/hub_repo.hpp"

#include <asio/awaitable.hpp>

#include "llm/http/http_response.hpp"
#include "llm/llm_error.hpp"
#include "model_cache/blocking_step.hpp"
#include "model_cache/hub_client.hpp"
#include "model_cache/hub_model_info.hpp"

namespace vornek::model_cache {

namespace {

// Binds one client to one repository and revision, so that the listing and the files come from the
// same place. The coroutines reach the members through `this`, so the object must outlive each
// awaitable it hands out.
class ClientRepo final : public HubRepo {
 public:
  ClientRepo(HubClient client, std::string repo_id, std::string revision)
      : client_(std::move(client)), repo_id_(std::move(repo_id)), revision_(std::move(revision)) {}

  runtime::Awaitable<std::expected<std::vector<std::string>, std::string>> file_names() override {
    auto asking = client_.model_info(repo_id_, revision_);
    auto response = co_await std::move(asking);
    if (!response) co_return std::unexpected(response.error().message());
    // An answer can arrive intact and still be a refusal, whose body is no listing; it is reported
    // by its status before any parsing.
    if (!llm::is_success_status(response->status)) {
      co_return std::unexpected("the Hub answered status " + std::to_string(response->status) +
                                " for " + repo_id_);
    }
    // Only a view of the response's bytes: `response` stays in the coroutine frame while the body
    // is parsed.
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                                response->body.size());
    auto info = HubModelInfo::from_slice(body);
    if (!info) co_return std::unexpected(info.error().message());
    std::vector<std::string> names;
    names.reserve(info->siblings.size());
    // `info` is local, so its paths can be moved out. Order is kept; sizes and commit are dropped.
    for (HubSibling& sibling : info->siblings) {
      names.push_back(std::move(sibling.rfilename));
    }
    co_return names;
  }

  runtime::Awaitable<std::expected<std::string, std::string>> fetch(
      std::string file_name) override {
    auto downloading =
        client_.download(repo_id_, revision_, std::move(file_name), std::make_shared<NoProgress>());
    co_return co_await std::move(downloading);
  }

 private:
  HubClient client_;
  std::string repo_id_;
  std::string revision_;
};

runtime::Awaitable<std::expected<std::shared_ptr<HubRepo>, std::string>> open_client_repo(
    std::string repo_id, std::string revision, bool) {
  auto opening = HubClient::open();
  std::expected<HubClient, HubOpenError> client = co_await std::move(opening);
  if (!client) {
    // A failed pool is reported with a fixed text, other failures with the client's own.
    co_return std::unexpected(client.error().pool_failed
                                  ? std::string(detail::kBackgroundTaskFailed)
                                  : std::move(client.error().text));
  }
  co_return std::shared_ptr<HubRepo>(
      std::make_shared<ClientRepo>(std::move(*client), std::move(repo_id), std::move(revision)));
}

}  // namespace

// Opens nothing yet: each call of the returned opener, once awaited, opens a client of its own for
// that repository.
HubRepoOpener hub_client_repos() {
  return &open_client_repo;
}

}  // namespace vornek::model_cache
