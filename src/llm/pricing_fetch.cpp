/*
 * Downloads model prices over HTTP and puts them into a PricingRegistry. The public functions only
 * pick the registry, the process-wide one or the caller's, and pass the work to fetch_file_into or
 * fetch_one_into. Both take the same path: send a GET, check the status, parse the whole body and
 * register last, so that a bad reply changes no price.
 */
#include "llm/pricing_fetch.hpp"

#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string_view>

#include "llm/http/default_http_client.hpp"
#include "llm/model_info_codec.hpp"
#include "llm/pricing_registry.hpp"

namespace vornek::llm {

namespace {

// The remote price list. The record codec gives the rules of the list: unknown keys skipped,
// "models" required and only once, the array form, a repeated id keeping the later entry.
struct PricingFile {
  // Keyed by the ids as the list spells them, before the registry normalises them.
  std::map<std::string, PricingEntry> models;
};

constexpr auto codec_record(std::type_identity<PricingFile>) {
  using namespace codec::fields;
  return record("PricingFile", field("models", &PricingFile::models));
}

std::shared_ptr<HttpClient> pricing_client() {
  using namespace std::chrono_literals;
  HttpClientConfig config;
  config.request_timeout = 60s;
  config.connect_timeout = 10s;
  return DefaultHttpClient::from_config(std::move(config));
}

HttpRequest pricing_get(std::string url) {
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = std::move(url);
  return request;
}

LlmError pricing_status_error(std::string_view url, std::uint16_t status) {
  return LlmError::completion(CompletionError::invalid_response(
      fmt::format("pricing fetch from {} returned HTTP {}", url, status)));
}

// A view into the response's own bytes, without a copy: it must not be used after the response is
// gone.
std::string_view body_text(const HttpResponse& response) {
  return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

// The url is taken by value so that it lives in the coroutine's frame; the public wrappers are
// plain functions whose own parameters are gone by the time the download runs.
runtime::Awaitable<std::expected<std::size_t, LlmError>> fetch_file_into(
    std::string url, PricingRegistry* registry) {
  std::shared_ptr<HttpClient> client = pricing_client();
  // The request gets a copy of url, because the status error below still needs it.
  auto sending = client->send(pricing_get(url));
  std::expected<HttpResponse, LlmError> response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!is_success_status(response->status)) {
    co_return std::unexpected(pricing_status_error(url, response->status));
  }
  auto file = codec::from_text<PricingFile>(body_text(*response));
  if (!file) co_return std::unexpected(LlmError::serialization(file.error().message()));
  // Entries go in by ascending id, and ids that normalise to one key overwrite each other:
  // "gpt-4o" and then "gpt-4o-20240806" leave the second price under "gpt-4o". The returned size
  // still counts both.
  for (const auto& [model_id, entry] : file->models) registry->register_pricing(model_id, entry);
  co_return file->models.size();
}

runtime::Awaitable<std::expected<std::optional<PricingEntry>, LlmError>> fetch_one_into(
    std::string base_url, std::string model_id, PricingRegistry* registry) {
  std::shared_ptr<HttpClient> client = pricing_client();
  const std::string url = base_url + model_id;
  auto sending = client->send(pricing_get(url));
  std::expected<HttpResponse, LlmError> response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Must come before the general status check, which would turn a 404 into an error. A price
  // registered earlier for this model stays in place.
  if (response->status == 404) co_return std::optional<PricingEntry>();
  if (!is_success_status(response->status)) {
    co_return std::unexpected(pricing_status_error(url, response->status));
  }
  auto entry = codec::from_text<PricingEntry>(body_text(*response));
  if (!entry) co_return std::unexpected(LlmError::serialization(entry.error().message()));
  // Registering reads the entry, so it has to happen before the return moves it out.
  registry->register_pricing(model_id, *entry);
  co_return std::optional<PricingEntry>(std::move(*entry));
}

}  // namespace

runtime::Awaitable<std::expected<std::size_t, LlmError>> fetch_pricing_file(std::string url) {
  return fetch_file_into(std::move(url), &pricing_registry());
}

runtime::Awaitable<std::expected<std::size_t, LlmError>> fetch_pricing_file(
    std::string url, PricingRegistry& registry) {
  return fetch_file_into(std::move(url), &registry);
}

runtime::Awaitable<std::expected<std::optional<PricingEntry>, LlmError>> fetch_model_pricing(
    std::string base_url, std::string model_id) {
  return fetch_one_into(std::move(base_url), std::move(model_id), &pricing_registry());
}

runtime::Awaitable<std::expected<std::optional<PricingEntry>, LlmError>> fetch_model_pricing(
    std::string base_url, std::string model_id, PricingRegistry& registry) {
  return fetch_one_into(std::move(base_url), std::move(model_id), &registry);
}

}  // namespace vornek::llm
