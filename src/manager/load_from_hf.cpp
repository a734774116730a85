#include "manager/load_from_hf.hpp"

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <string_view>
#include <utility>

#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "llm/http/http_response.hpp"
#include "llm/http/status_reason.hpp"
#include "manager/byte_count.hpp"
#include "manager/repo_files.hpp"
#include "model_cache/hub_client.hpp"
#include "model_cache/hub_model_info.hpp"
#include "model_cache/hub_names.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::manager {

namespace {

using llm::LlmError;
template <class T>
using HfResult = std::expected<T, LlmError>;

// The loader's own failures that the caller cannot fix by other input are of the request kind,
// marked as internal ones.
LlmError hf_internal_error(std::string text) {
  return LlmError::request("internal: " + std::move(text));
}

// The failure's own text: a request error without the kind's prefix, which the caller's display
// adds once around the whole message.
std::string hf_transport_text(const LlmError& error) {
  if (const auto* request = error.get<LlmError::Request>()) return request->message;
  return error.message();
}

// The repository id is checked, not trimmed: a name with blanks around it is sent and shown as
// given. The component check keeps a name from stepping out of /api/models/ ("a/../../api/x")
// even before the path is percent-encoded.
HfResult<void> hf_check_repo(std::string_view repo) {
  if (common::trim_unicode_white_space(repo).empty()) {
    return std::unexpected(LlmError::invalid_input("repo id must not be empty"));
  }
  if (auto checked = model_cache::check_repo_id(repo); !checked) {
    return std::unexpected(LlmError::invalid_input(std::move(checked.error())));
  }
  return {};
}

// The caller's token goes first; the token file is still read, and only dropped.
runtime::Awaitable<HfResult<model_cache::HubClient>> hf_open_client(
    model_cache::HubOverrides overrides) {
  auto opening = model_cache::HubClient::open(std::move(overrides));
  std::expected<model_cache::HubClient, model_cache::HubOpenError> client =
      co_await std::move(opening);
  if (client) co_return std::move(*client);
  if (client.error().pool_failed) {
    co_return std::unexpected(hf_internal_error("hf-hub build: background task failed"));
  }
  co_return std::unexpected(hf_internal_error("hf-hub build: " + std::move(client.error().text)));
}

// The body as text for the messages and the JSON reader: UTF-8, a byte-order mark dropped, and
// bytes that are no UTF-8 shown as U+FFFD (messages are JavaScript strings).
std::string hf_body_text(const std::vector<std::uint8_t>& body) {
  std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return common::utf8_lossy(bytes);
}

HfResult<void> hf_check_status(std::uint16_t status, std::string_view repo, std::string_view body) {
  if (llm::is_success_status(status)) return {};
  std::string text =
      fmt::format("hf-hub returned {} for repo '{}': {}", llm::status_text(status), repo, body);
  if (status >= 400 && status <= 499) {
    return std::unexpected(LlmError::invalid_input(std::move(text)));
  }
  return std::unexpected(hf_internal_error(std::move(text)));
}

// The first rule that applies: the hint, a named GGUF file, safetensors weights, GGUF weights.
HfResult<BackendKind> hf_choose_backend(const HfLoadOptions& options, const RepoFiles& files) {
  if (options.backend_hint) return *options.backend_hint;
  if (options.gguf_file) return BackendKind::Llamacpp;
  if (!files.safetensors_files.empty()) return BackendKind::Mistralrs;
  if (!files.gguf_files.empty()) return BackendKind::Llamacpp;
  if (files.has_adapter_config_json) {
    return std::unexpected(LlmError::invalid_input(
        "repo contains only PEFT adapter files (adapter_config.json) and no base weights; mount "
        "it on a registered base model via ModelManager::load_adapter instead of load_from_hf"));
  }
  return std::unexpected(LlmError::invalid_input(fmt::format(
      "repo contains no recognisable model weights (no *.gguf, no *.safetensors); config.json "
      "present: {}, adapter_config.json present: {}",
      files.has_config_json, files.has_adapter_config_json)));
}

// The caller's estimate, else the listed sizes of the files `kind` would load, else those of all
// weight files; every listed size is rounded up to whole MiB.
HfResult<std::uint64_t> hf_memory_estimate(const HfLoadOptions& options, BackendKind kind,
                                           const RepoFiles& files, std::string_view repo) {
  if (options.memory_estimate_bytes) return *options.memory_estimate_bytes;
  if (auto listed = sum_listed_file_sizes(kind, files, options.gguf_file)) return *listed;
  if (files.sizes_known) return round_up_to_mib(files.total_weight_bytes);
  return std::unexpected(LlmError::invalid_input(
      fmt::format("could not determine memory footprint for repo '{}'; pass "
                  "HfLoadOptions::memory_estimate_bytes explicitly",
                  repo)));
}

// No back-end is part of the manager: the choice is reported, and refused.
LlmError hf_backend_missing(BackendKind kind) {
  const std::string_view name = backend_kind_name(kind);
  return LlmError::unsupported(fmt::format(
      "load_from_hf chose the {} backend but the `{}-provider` feature is not enabled on "
      "vornek-manager",
      name, name));
}

}  // namespace

runtime::Awaitable<std::expected<HfInspection, llm::LlmError>> inspect_hf_repo(
    std::string repo, HfLoadOptions options) {
  if (auto checked = hf_check_repo(repo); !checked) co_return std::unexpected(checked.error());
  const std::string revision = options.revision.value_or("main");

  auto opening = hf_open_client({options.hf_token, options.cache_dir});
  HfResult<model_cache::HubClient> client = co_await std::move(opening);
  if (!client) co_return std::unexpected(std::move(client.error()));

  // The body is read whole before the status is looked at: a refusal's text is part of its
  // message.
  auto asking = client->model_info_answer(repo, revision);
  std::expected<model_cache::HubInfoAnswer, LlmError> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::unexpected(hf_internal_error(
        fmt::format("hf-hub request for '{}': {}", repo, hf_transport_text(answer.error()))));
  }
  if (!answer->body) {
    co_return std::unexpected(hf_internal_error(
        fmt::format("hf-hub read body for '{}': {}", repo, answer->body.error())));
  }
  const std::string body = hf_body_text(*answer->body);
  if (auto status = hf_check_status(answer->status, repo, body); !status) {
    co_return std::unexpected(std::move(status.error()));
  }

  auto info = model_cache::HubModelInfo::from_slice(body);
  if (!info) {
    co_return std::unexpected(hf_internal_error(fmt::format(
        "failed to parse hf-hub /api/models response for '{}': {}", repo, info.error().message())));
  }
  const RepoFiles files = classify_repo_files(info->siblings);
  HfResult<BackendKind> kind = hf_choose_backend(options, files);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  HfResult<std::uint64_t> estimate = hf_memory_estimate(options, *kind, files, repo);
  if (!estimate) co_return std::unexpected(std::move(estimate.error()));
  co_return HfInspection{*kind, *estimate};
}

runtime::Awaitable<std::expected<BackendKind, llm::LlmError>> load_from_hf(std::string repo,
                                                                           HfLoadOptions options) {
  auto inspecting = inspect_hf_repo(std::move(repo), std::move(options));
  std::expected<HfInspection, LlmError> inspection = co_await std::move(inspecting);
  if (!inspection) co_return std::unexpected(std::move(inspection.error()));
  co_return std::unexpected(hf_backend_missing(inspection->kind));
}

}  // namespace vornek::manager
