#include "llm/providers/embeddings.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>

#include "codec/text_reader.hpp"
#include "codec/text_writer.hpp"
#include "common/debug_quote.hpp"
#include "common/secret_string.hpp"
#include "llm/api_keys.hpp"
#include "llm/http/header_rules.hpp"
#include "llm/http/http_client.hpp"
#include "llm/http/json_reply.hpp"
#include "llm/providers/provider_transport.hpp"
#include "llm/providers/status_rule.hpp"
#include "llm/providers/vendor_endpoints.hpp"
#include "llm/wire/openai.hpp"
#include "llm/wire/wire_read.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vornek::llm {

namespace {

constexpr std::string_view kEmbeddingAuthText = "authentication failed";
constexpr std::string_view kCompatEmbeddingName = "OpenAiCompatEmbeddingModel";

// The body, {"input":[...],"model":...}, written straight into its text: the bytes of the JSON
// object of the two (whose keys go out sorted), without first building a tree of every text and
// walking it, which took half a millisecond for a thousand texts on the thread that made the
// call.
HttpRequest with_embeddings_body(HttpRequest request, const std::string& model,
                                 const std::vector<std::string>& texts) {
  std::size_t size = model.size() + 24;
  for (const std::string& text : texts) size += text.size() + 3;
  std::string body;
  body.reserve(size);
  body += "{\"input\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) body += ',';
    codec::append_quoted(body, texts[i]);
  }
  body += "],\"model\":";
  codec::append_quoted(body, model);
  body += '}';
  return std::move(request).with_json_text(std::move(body));
}

// The reply of a successful call as the EmbeddingResponse: vectors in "index" order (a stable
// sort, so equal indexes keep the reply's order; gaps and duplicates are the server's business).
template <class Names>
std::expected<EmbeddingResponse, LlmError> embedding_reply_of(
    wire::WireRead<wire::EmbeddingResponse<Names>> reply) {
  if (!reply)
    return std::unexpected(LlmError::completion(
        CompletionError::invalid_response(serialization_error(reply.error()).message())));
  std::stable_sort(reply->data.begin(), reply->data.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  EmbeddingResponse out;
  out.embeddings.reserve(reply->data.size());
  for (auto& entry : reply->data) out.embeddings.push_back(std::move(entry.embedding));
  out.model = std::move(reply->model);
  if (reply->usage) out.usage = reply->usage->token_usage();
  return out;
}

// The reply of a successful call as the EmbeddingResponse: vectors in "index" order (a stable
// sort, so equal indexes keep the reply's order; gaps and duplicates are the server's business).
template <class Names>
std::expected<EmbeddingResponse, LlmError> read_embedding_reply(
    std::span<const std::uint8_t> body) {
  return embedding_reply_of<Names>(wire::EmbeddingResponse<Names>::from_slice(body));
}

// A reply this large takes a millisecond or more to read (a thousand vectors of a hundred
// numbers take ~10 ms, nearly all of it converting the numbers): read away from the thread
// that made the call, which for JavaScript's calls is JavaScript's own, with its float lists
// converted on several workers at once. A small one is read where it arrived, in less time
// than the hand-overs would take.
constexpr std::size_t kParseAwayFrom = 64 * 1024;
// The least share of the body one worker converts.
constexpr std::size_t kPreReadShare = 64 * 1024;

using Body = std::shared_ptr<const std::vector<std::uint8_t>>;

std::vector<codec::PreReadFloats::List> pre_read_floats(const Body& body, std::size_t from,
                                                        std::size_t to) {
  return codec::TextReader::pre_read_floats(wire::body_text(*body), from, to);
}

// Each share's task holds the body, so a read dropped part-way leaves its tasks their text.
runtime::Awaitable<std::vector<codec::PreReadFloats::List>> pre_read_task(Body body,
                                                                          std::size_t from,
                                                                          std::size_t to) {
  co_return pre_read_floats(body, from, to);
}

[[noreturn]] void rethrow_task(const runtime::Error& error) {
  if (error.exception()) std::rethrow_exception(error.exception());
  throw std::runtime_error(error.message());
}

using PreReading = runtime::JoinHandle<std::vector<codec::PreReadFloats::List>>;

// On a worker: the float lists of the shares, in order, then the reading itself, which takes
// the lists' values where they open.
template <class Names>
runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> read_reply_task(
    Body body, std::vector<PreReading> shares) {
  codec::PreReadFloats pre_read{.text = wire::body_text(*body), .lists = {}};
  for (PreReading& share : shares) {
    runtime::JoinResult<std::vector<codec::PreReadFloats::List>> lists = co_await share.join();
    if (!lists) rethrow_task(lists.error());
    if (pre_read.lists.empty())
      pre_read.lists = std::move(*lists);
    else
      std::move(lists->begin(), lists->end(), std::back_inserter(pre_read.lists));
  }
  co_return embedding_reply_of<Names>(wire::EmbeddingResponse<Names>::from_slice(*body, pre_read));
}

// Every task is spawned here, from the thread that made the call: a worker's own spawns wait
// in its queue until it is free, where they would run one after the other. Each task holds the
// body, so a call dropped while they run leaves them their text. An exception that escaped the
// read goes on from here as it would have from the call.
template <class Names>
runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> read_away(
    std::vector<std::uint8_t> bytes) {
  std::shared_ptr<runtime::Runtime> rt = runtime::Runtime::current();
  if (!rt) co_return read_embedding_reply<Names>(bytes);
  const Body body = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  runtime::JoinHandle<std::expected<EmbeddingResponse, LlmError>> reading = [&] {
    const std::size_t size = body->size();
    const std::size_t workers = std::max<std::size_t>(1, rt->worker_count());
    const std::size_t count = std::clamp<std::size_t>(size / kPreReadShare, 1, workers);
    const std::size_t share = (size + count - 1) / count;
    runtime::HostLoop::Away on_workers;
    std::vector<PreReading> shares;
    shares.reserve(count);
    for (std::size_t from = 0; from < size; from += share)
      shares.push_back(runtime::spawn(*rt, pre_read_task(body, from, std::min(size, from + share))));
    return runtime::spawn(*rt, read_reply_task<Names>(body, std::move(shares)));
  }();
  runtime::JoinResult<std::expected<EmbeddingResponse, LlmError>> read =
      co_await reading.join();
  if (!read) rethrow_task(read.error());
  co_return std::move(*read);
}

// One call: send, map a failing status (errors named `provider`, the URL as endpoint), read.
template <class Names>
runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> run_embedding_call(
    std::shared_ptr<HttpClient> transport, HttpRequest request, std::string provider) {
  std::string endpoint = request.url;
  std::expected<HttpResponse, LlmError> response = co_await transport->send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!is_success_status(response->status))
    co_return std::unexpected(reply_status_error(std::move(provider), std::move(endpoint),
                                                 *response,
                                                 StatusRule{.auth_text = kEmbeddingAuthText}));
  if (response->body.size() < kParseAwayFrom) co_return read_embedding_reply<Names>(response->body);
  co_return co_await read_away<Names>(std::move(response->body));
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> openai_embedding_call(
    std::shared_ptr<const OpenAiEmbeddingModel> self, std::vector<std::string> texts) {
  auto request = self->embeddings_request(texts);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::expected<EmbeddingResponse, LlmError> response =
      co_await run_embedding_call<wire::OaiEmbeddingNames>(
          self->http_client(), std::move(*request),
          std::string(OpenAiEmbeddingModel::kProviderName));
  co_return response;
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> compat_embedding_call(
    std::shared_ptr<const OpenAiCompatEmbeddingModel> self, std::vector<std::string> texts) {
  auto request = self->embeddings_request(texts);
  if (!request) co_return std::unexpected(std::move(request.error()));
  std::expected<EmbeddingResponse, LlmError> response =
      co_await run_embedding_call<wire::OaiCompatEmbeddingNames>(
          self->http_client(), std::move(*request), self->config().provider_name);
  co_return response;
}

struct EmbeddingVendor {
  std::string_view name;
  std::string_view base_url;
  std::string_view model;
  std::size_t dimensions;
};

constexpr std::array<EmbeddingVendor, 3> kEmbeddingVendors{{
    {"together", vendor_endpoints::kTogether, "togethercomputer/m2-bert-80M-8k-retrieval", 768},
    {"cohere", vendor_endpoints::kCohere, "embed-v4.0", 1024},
    {"fireworks", vendor_endpoints::kFireworks, "nomic-ai/nomic-embed-text-v1.5", 768},
}};

}  // namespace

OpenAiEmbeddingModel::OpenAiEmbeddingModel(std::string api_key, std::string base_url,
                                           std::string model, std::size_t dimensions,
                                           std::shared_ptr<HttpClient> transport)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      dimensions_(dimensions),
      transport_(provider_transport(std::move(transport))) {}

std::expected<HttpRequest, LlmError> OpenAiEmbeddingModel::embeddings_request(
    const std::vector<std::string>& texts) const {
  HttpRequest request{.method = HttpMethod::Post, .url = base_url_ + "/embeddings"};
  request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  return with_embeddings_body(std::move(request), model_, texts);
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> OpenAiEmbeddingModel::embed(
    std::vector<std::string> texts) {
  return openai_embedding_call(shared_from_this(), std::move(texts));
}

std::expected<std::shared_ptr<OpenAiCompatEmbeddingModel>, LlmError>
OpenAiCompatEmbeddingModel::for_provider(std::string_view name, ProviderOptions options,
                                         std::shared_ptr<HttpClient> transport) {
  const auto vendor = std::find_if(kEmbeddingVendors.begin(), kEmbeddingVendors.end(),
                                   [&](const EmbeddingVendor& v) { return v.name == name; });
  if (vendor == kEmbeddingVendors.end())
    return std::unexpected(
        LlmError::unsupported("unknown embedding provider: " + std::string(name)));
  auto key = resolve_api_key(vendor->name, std::move(options.api_key));
  if (!key) return std::unexpected(std::move(key.error()));
  std::string model = options.model.value_or(std::string(vendor->model));
  OpenAiCompatConfig config{
      .provider_name = std::string(vendor->name),
      .base_url = options.base_url.value_or(vendor_endpoints::base_url_of(vendor->name, vendor->base_url)),
      .api_key = std::move(*key),
      .default_model = model,
      .extra_headers = {},
      .query_params = {},
      .auth_method = {},
  };
  return std::make_shared<OpenAiCompatEmbeddingModel>(std::move(config), std::move(model),
                                                      vendor->dimensions, std::move(transport));
}

OpenAiCompatEmbeddingModel::OpenAiCompatEmbeddingModel(OpenAiCompatConfig config, std::string model,
                                                       std::size_t dimensions,
                                                       std::shared_ptr<HttpClient> transport)
    : config_(std::move(config)),
      model_(std::move(model)),
      dimensions_(dimensions),
      transport_(provider_transport(std::move(transport))) {}

std::expected<HttpRequest, LlmError> OpenAiCompatEmbeddingModel::embeddings_request(
    const std::vector<std::string>& texts) const {
  HttpRequest request = with_embeddings_body(
      HttpRequest{.method = HttpMethod::Post, .url = config_.base_url + "/embeddings"}, model_,
      texts);
  HttpRequest with_key = OpenAiCompatProvider::auth_headers(std::move(request), config_);
  // The key, a custom header name and the extras come from configuration: a line break in one
  // would smuggle a header line in, or a transport would refuse it quoting what it saw.
  if (auto refused = header_injection_text(with_key.headers, kCompatEmbeddingName))
    return std::unexpected(LlmError::request(std::move(*refused)));
  return with_key;
}

std::string OpenAiCompatEmbeddingModel::debug_string(common::DebugLayout layout) const {
  return common::DebugStruct(kCompatEmbeddingName)
      .field("provider_name", common::debug_quote(config_.provider_name))
      .field("base_url", common::debug_quote(config_.base_url))
      .field("api_key", common::debug_quote(common::SecretString::redacted()))
      .field("model", common::debug_quote(model_))
      .field("dimensions", std::to_string(dimensions_))
      .finish_non_exhaustive(layout);
}

runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> OpenAiCompatEmbeddingModel::embed(
    std::vector<std::string> texts) {
  return compat_embedding_call(shared_from_this(), std::move(texts));
}

}  // namespace vornek::llm
