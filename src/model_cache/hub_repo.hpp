#pragma once
// A model repository on the Hub at one revision, as the in-process engines and training reach
// it: its file names, and each file fetched into the Hub client's staging cache. The product
// opens repositories through the Hub client; tests hand the loaders fakes.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/asio_fwd.hpp"

namespace vornek::model_cache {

//! One model repository at one revision.
class HubRepo {
 public:
  virtual ~HubRepo() = default;
  //! The repository's file names, in the Hub's order; failure: the client's text.
  virtual runtime::Awaitable<std::expected<std::vector<std::string>, std::string>> file_names() = 0;
  //! The local path of `file_name`, fetched into the client's cache unless it is there.
  virtual runtime::Awaitable<std::expected<std::string, std::string>> fetch(
      std::string file_name) = 0;
};

//! Opens a repository at a revision (with or without download progress); failure: the client's
//! text (no token in it).
using HubRepoOpener =
    std::function<runtime::Awaitable<std::expected<std::shared_ptr<HubRepo>, std::string>>(
        std::string repo_id, std::string revision, bool progress)>;

//! Repositories through the Hub client with the environment's settings, into its own cache.
HubRepoOpener hub_client_repos();

}  // namespace vornek::model_cache
