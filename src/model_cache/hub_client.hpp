#pragma once
// The Hub client: the one way the program talks to the Hub. Downloads one file of a repository
// at a revision into the staging cache (hub_staging.hpp) and sends the model-information
// request. The model cache, the local back-ends, training and the model manager's loader all go
// through it, so the endpoint, the token and the staging layout have one set of rules
// (hub_settings.hpp).
//
// Where the token goes: to the endpoint's own origin only. The Hub answers a file of large
// storage with a redirect to its content servers; that redirect is read here, not followed by
// the transport, and the content is then fetched from the other origin without the token. As
// the transport does, it refuses one from https to http.
//
// A download, in order: the metadata request (a GET of the file's URL for its first byte, which
// gives the commit, the entity tag and the size), an in-process lock and then a file lock on the
// blob, the content fetched into the partial file in ranges of 10,000,000 bytes, one at a time
// (a partial file left by an earlier transfer is resumed from its length), its size and, for a
// SHA-256 tag, its digest checked, the rename to the blob, the snapshot link and the ref. A
// complete blob already there is not fetched again. Failures are texts, never holding the token.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "llm/http/http_response.hpp"
#include "model_cache/download_progress.hpp"
#include "model_cache/hub_settings.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {
class HttpClient;
class LlmError;
}  // namespace vornek::llm

namespace vornek::model_cache {

//! Bytes asked for by one content request.
inline constexpr std::uint64_t kHubRangeBytes = 10'000'000;

//! The longest model-information body read: the listing of a repository of many thousand files
//! takes a few MiB.
inline constexpr std::size_t kMaxHubInfoBytes = 32 * 1024 * 1024;

//! A model-information answer whose body was read apart from its head: a caller can then tell a
//! refused request from an answer cut short.
struct HubInfoAnswer {
  std::uint16_t status = 0;
  //! The whole body, or why it could not be read: the transport's text, or "the response body
  //! is longer than {kMaxHubInfoBytes} bytes".
  std::expected<std::vector<std::uint8_t>, std::string> body;
};

//! Why HubClient::open made no client: the blocking pool's task failed (`pool_failed`, `text`
//! what it threw), or the settings were refused (`text` the reason hub_settings gives).
struct HubOpenError {
  bool pool_failed = false;
  std::string text;
};

class HubClient {
 public:
  //! The client every caller that reaches the Hub opens: the environment's settings with the
  //! caller's overrides (hub_settings_from_environment, read on the blocking pool because it
  //! reads the token file), sent through the built-in transport.
  static runtime::Awaitable<std::expected<HubClient, HubOpenError>> open(
      HubOverrides overrides = {});

  //! A client with these settings, sending through `http` (the built-in transport, with 10 s to
  //! connect and 60 s per wait, when null).
  static HubClient create(HubSettings settings, std::shared_ptr<llm::HttpClient> http = nullptr);

  const HubSettings& settings() const noexcept { return settings_; }
  //! "HubClient { settings: HubSettings { .. } }", the token redacted.
  std::string debug_string() const;

  //! "{endpoint}/{repo}/resolve/{revision}/{file}", each part percent-encoded ("/" stays a
  //! separator in the repo id and the file name; in the revision it is written "%2F").
  std::string file_url(std::string_view repo_id, std::string_view revision,
                       std::string_view file_name) const;
  //! "{endpoint}/api/models/{repo}/revision/{revision}", percent-encoded as file_url is (the
  //! revision's "/" written "%2F"), so that no name adds a query; none is sent.
  std::string model_info_url(std::string_view repo_id, std::string_view revision) const;

  //! Sends the model-information request (with the token) and answers the response whatever
  //! its status, for the caller to judge; a failure only when no response came.
  runtime::Awaitable<std::expected<llm::HttpResponse, llm::LlmError>> model_info(
      std::string repo_id, std::string revision) const;

  //! The same request, its body read afterwards, at most kMaxHubInfoBytes of it; a failure only
  //! when no response head came.
  runtime::Awaitable<std::expected<HubInfoAnswer, llm::LlmError>> model_info_answer(
      std::string repo_id, std::string revision) const;

  //! Downloads `file_name` of `repo_id` at `revision` into the staging cache, reporting to
  //! `progress`, and answers the snapshot path (a link to the blob). The repo id, file name and
  //! revision are checked first (check_repo_id, check_repo_file_name, check_revision).
  runtime::Awaitable<std::expected<std::string, std::string>> download(
      std::string repo_id, std::string revision, std::string file_name,
      std::shared_ptr<HubProgress> progress) const;

 private:
  HubClient(HubSettings settings, std::shared_ptr<llm::HttpClient> http, std::string origin)
      : settings_(std::move(settings)), http_(std::move(http)), origin_(std::move(origin)) {}

  friend struct HubCalls;
  HubSettings settings_;
  std::shared_ptr<llm::HttpClient> http_;
  std::string origin_;  //!< the endpoint's scheme and authority: where the token may go
};

}  // namespace vornek::model_cache
