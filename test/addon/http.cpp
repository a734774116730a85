// Exports that drive the built-in HTTP transport from JavaScript tests: a request described as a
// plain object goes through DefaultHttpClient, and what comes back is reported as plain values.
//
//   httpSend(request, config?)   -> {status, headers, body: Buffer} or {error: {kind, message}}
//   httpStream(request, config?) -> {status, headers, body: async iterator} or {error}; the
//                                   iterator yields {data: Buffer} or {error: text}, then ends
//   httpClientSend(client, request, options?) -> as httpSend, through the callback transport of
//                                   an `HttpClient` made by fromCallback (what a provider would
//                                   send through), or {cancelled: true} when the caller gave up
//   httpClientStream(client, request, options?) -> as httpStream, through that transport
//   httpClientTransportInfo(client) -> null for an instance without transport, else
//                                   {debug: its debug text, requestTimeoutMs}
//
// request: {method?: "GET", url, headers?: [[name, value]], query?: [[key, value]], body?: text,
//           followRedirects?: true}
// config:  {requestTimeoutMs?, connectTimeoutMs?, userAgent?}; absent: no limits, no agent.
// options: {timeoutMs?: the transport's request time-out (default: its own), cancelAfterMs?: the
//          caller cancels its wait after this long}
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <variant>

#include "llm/http/default_http_client.hpp"
#include "llm/llm_error.hpp"
#include "napi/async_iterator.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/json.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/callback_transport.hpp"
#include "node/types/http_client.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using llm::LlmError;
using napi::Error;
using napi::JsonValue;

// A type of its own, so that a failed request is one more outcome in the reports below. The
// promise then resolves with {error} instead of rejecting, and a rejection is left for faults
// outside the transport.
struct TransportFailure {
  LlmError error;
};

//! The caller stopped waiting before the transport answered.
struct CallerCancelled {};

// What a buffered send came to. It is wrapped in a struct of this namespace so that ToNapiValue
// can be specialised for it and execute_future can resolve with it directly.
struct SendReport {
  std::variant<llm::HttpResponse, TransportFailure, CallerCancelled> outcome;
};

// The streaming counterpart. It has no cancelled outcome, because no streaming path here takes a
// cancel limit.
struct StreamReport {
  std::variant<llm::HttpStreamingResponse, TransportFailure> outcome;
};

// One step of a streamed body: a chunk of bytes or the error that the stream reported. The wrapper
// gives it a JavaScript conversion of its own.
struct StreamPiece {
  llm::ByteStreamItem item;
};

// Names the kinds the tests tell apart; every other kind is reported as "Other", so a new
// enumerator compiles here without a name of its own.
const char* llm_kind_name(LlmError::Kind kind) {
  switch (kind) {
    case LlmError::Kind::Request:
      return "Request";
    case LlmError::Kind::Serialization:
      return "Serialization";
    default:
      return "Other";
  }
}

// Pairs in an array and not an object, so order and repeated names survive: two set-cookie headers
// come out as two entries, where object keys would keep only one.
JsonValue headers_json(const llm::HttpHeaders& headers) {
  JsonValue out = JsonValue::array();
  for (const auto& [name, value] : headers) out.push_back(JsonValue::array({name, value}));
  return out;
}

// Shared by both reports, so a failure looks the same for a buffered and a streamed request:
// {error: {kind, message}}.
Result<napi_value> failure_object(napi_env env, const TransportFailure& failure) {
  JsonValue error = {{"kind", llm_kind_name(failure.error.kind())},
                     {"message", failure.error.message()}};
  return napi::to_napi(env, JsonValue{{"error", std::move(error)}});
}

}  // namespace
}  // namespace vornek::test

namespace vornek::napi {

// Specialisations must stand in the namespace of their template, which is why the test namespace
// is closed and reopened around them. They must also come before the first execute_future that
// uses the type, or the compiler would already have settled on the general template.
template <>
struct ToNapiValue<test::SendReport> {
  // Takes the report by value so that the body can be moved into the Buffer instead of copied.
  static Result<napi_value> to_napi_value(napi_env env, test::SendReport report) {
    if (std::holds_alternative<test::CallerCancelled>(report.outcome)) {
      return to_napi(env, JsonValue{{"cancelled", true}});
    }
    if (auto* failure = std::get_if<test::TransportFailure>(&report.outcome)) {
      return test::failure_object(env, *failure);
    }
    // The two other outcomes have returned by now, so this get cannot throw.
    auto& response = std::get<llm::HttpResponse>(report.outcome);
    ResultObject out(env);
    out.required("status", static_cast<std::uint32_t>(response.status))
        .required("headers", test::headers_json(response.headers))
        .required("body", Buffer(std::move(response.body)));
    return out.finish();
  }
};

// Yielded values are told apart by their key, {data} or {error}. An error in mid-stream is thus an
// ordinary item to the JavaScript loop, which can still check the chunks it got before.
template <>
struct ToNapiValue<test::StreamPiece> {
  static Result<napi_value> to_napi_value(napi_env env, test::StreamPiece piece) {
    if (!piece.item) return to_napi(env, JsonValue{{"error", piece.item.error().message}});
    ResultObject out(env);
    // The first star opens the item, the second reaches the bytes it refers to. They go into a
    // vector made here, which the Buffer takes over, so it does not depend on the stream's own
    // chunk staying alive.
    out.required("data", Buffer(std::vector<std::uint8_t>(**piece.item)));
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::test {
namespace {

// Feeds a native byte stream to a JavaScript async iterator, one advance per item. It owns the
// stream, and the iterator shares ownership of the reader, so the body can be read long after the
// coroutine that sent the request has finished.
class BodyReader : public napi::AsyncIteratorSource<StreamPiece> {
 public:
  explicit BodyReader(llm::ByteStream body) : body_(std::move(body)) {}

  runtime::Awaitable<Result<std::optional<StreamPiece>>> advance() override {
    // There are two layers to tell apart: an empty optional is the end of the body, while a
    // present item may hold bytes or an error. Only the first ends the iteration here; an error is
    // passed on as a piece, and this function never uses the failing side of its own Result.
    std::optional<llm::ByteStreamItem> item = co_await body_.next();
    if (!item) co_return std::optional<StreamPiece>();
    co_return std::optional<StreamPiece>(StreamPiece{std::move(*item)});
  }

 private:
  llm::ByteStream body_;
};

}  // namespace
}  // namespace vornek::test

namespace vornek::napi {

// Stands after BodyReader because it creates one. The promise resolves with this object as soon as
// the response has arrived, with the body still to be pulled through the iterator.
template <>
struct ToNapiValue<test::StreamReport> {
  static Result<napi_value> to_napi_value(napi_env env, test::StreamReport report) {
    if (auto* failure = std::get_if<test::TransportFailure>(&report.outcome)) {
      return test::failure_object(env, *failure);
    }
    auto& response = std::get<llm::HttpStreamingResponse>(report.outcome);
    // Moves the body out of the response; status and headers are separate members and are still
    // read below.
    auto body = create_js_async_iterator<test::StreamPiece>(
        env, std::make_shared<test::BodyReader>(std::move(response.body)));
    if (!body) return std::unexpected(std::move(body.error()));
    auto out = Object::create(env);
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto set = out->set("status", static_cast<std::uint32_t>(response.status)); !set)
      return std::unexpected(std::move(set.error()));
    if (auto set = out->set("headers", test::headers_json(response.headers)); !set)
      return std::unexpected(std::move(set.error()));
    // The iterator is a finished JavaScript value, so it is attached with set_field, whereas
    // status and headers go through set, which converts them.
    if (auto set = out->set_field("body", *body); !set)
      return std::unexpected(std::move(set.error()));
    return out->value();
  }
};

}  // namespace vornek::napi

namespace vornek::test {
namespace {

// Reads an optional list of [text, text] pairs for headers and query alike. A missing key gives an
// empty list. [["a", "1"], ["a", "2"]] keeps both entries in order, while ["a", 1] fails the call,
// because numbers are not turned into text.
Result<llm::HttpHeaders> read_pairs(const JsonValue& request, const char* key) {
  llm::HttpHeaders pairs;
  auto found = request.find(key);
  if (found == request.end()) return pairs;
  for (const JsonValue& pair : *found) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(Error(napi::Status::InvalidArg, "pairs are [text, text]"));
    }
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return pairs;
}

// Turns the JavaScript description into a native request. Everything is copied out of the value
// here, so the coroutine that sends it later needs no access to JavaScript.
Result<llm::HttpRequest> read_request(napi_env env, napi_value value) {
  auto json = napi::from_napi<JsonValue>(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  llm::HttpRequest request;
  const std::string method = json->value("method", "GET");
  // Compared exactly, so "get" in lower case is an unknown method. A missing method was already
  // replaced by "GET" above.
  static constexpr std::pair<const char*, llm::HttpMethod> kMethods[] = {
      {"GET", llm::HttpMethod::Get},
      {"POST", llm::HttpMethod::Post},
      {"PUT", llm::HttpMethod::Put},
      {"DELETE", llm::HttpMethod::Delete},
      {"PATCH", llm::HttpMethod::Patch}};
  bool known = false;
  for (const auto& [name, kind] : kMethods) {
    if (method == name) {
      request.method = kind;
      known = true;
    }
  }
  // Refused here, before a promise exists, so a misspelt method cannot pass for a transport
  // failure.
  if (!known) return std::unexpected(Error(napi::Status::InvalidArg, "unknown method"));
  // A missing url becomes empty text and is not rejected here; the client that gets the request
  // has to deal with it.
  request.url = json->value("url", "");
  auto headers = read_pairs(*json, "headers");
  if (!headers) return std::unexpected(std::move(headers.error()));
  request.headers = std::move(*headers);
  auto query = read_pairs(*json, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  request.query_params = std::move(*query);
  // Only text is taken as a body. A number, an object or null is passed over without an error and
  // the request keeps its default body.
  if (auto body = json->find("body"); body != json->end() && body->is_string()) {
    request.body = body->get<std::string>();
  }
  request.follow_redirects = json->value("followRedirects", true);
  return request;
}

// Reads the optional client settings. An undefined argument returns the config as constructed, and
// so does a failed type query.
Result<llm::HttpClientConfig> read_config(napi_env env, napi_value value) {
  llm::HttpClientConfig config;
  napi_valuetype type;
  if (napi::sys::napi_typeof(env, value, &type) != napi_ok || type == napi_undefined) return config;
  auto json = napi::from_napi<JsonValue>(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  // Gives no value for a key that is missing or not a number, so "100" as text sets no limit.
  // Fractions are cut off: 250 gives 250 ms, 2.9 gives 2 ms. Zero is a number and so gives a limit
  // of zero, which differs from leaving the key out.
  auto millis = [&](const char* key) -> std::optional<common::Duration> {
    auto found = json->find(key);
    if (found == json->end() || !found->is_number()) return std::nullopt;
    return std::chrono::milliseconds(found->get<std::int64_t>());
  };
  config.request_timeout = millis("requestTimeoutMs");
  config.connect_timeout = millis("connectTimeoutMs");
  if (auto agent = json->find("userAgent"); agent != json->end() && agent->is_string()) {
    config.user_agent = agent->get<std::string>();
  }
  return config;
}

// The parameters are taken by value because the coroutine goes on after the JavaScript call that
// started it has returned; references into that call would dangle.
asio::awaitable<Result<SendReport>> send_request(llm::HttpClientConfig config,
                                                 llm::HttpRequest request) {
  // Each request gets a client of its own, so the settings of one test call cannot affect the
  // next.
  auto client = llm::DefaultHttpClient::from_config(std::move(config));
  std::expected<llm::HttpResponse, LlmError> response = co_await client->send(std::move(request));
  // co_return with a report, not with unexpected: a transport failure is a successful result of
  // this coroutine.
  if (!response) co_return SendReport{TransportFailure{std::move(response.error())}};
  co_return SendReport{std::move(*response)};
}

// As send_request, but it completes with the response while the body is still a stream, which the
// StreamReport conversion then hands to a BodyReader.
asio::awaitable<Result<StreamReport>> stream_request(llm::HttpClientConfig config,
                                                     llm::HttpRequest request) {
  auto client = llm::DefaultHttpClient::from_config(std::move(config));
  std::expected<llm::HttpStreamingResponse, LlmError> response =
      co_await client->send_streaming(std::move(request));
  if (!response) co_return StreamReport{TransportFailure{std::move(response.error())}};
  co_return StreamReport{std::move(*response)};
}

// Common part of httpSend and httpStream. Report has to be named by the caller because it selects
// the conversion for the promise, while Run is deduced from the coroutine function passed in. Both
// arguments are read before anything is started, so a malformed description fails the call itself
// and no request goes out.
template <class Report, class Run>
Result<napi_value> js_http_call(napi_env env, napi_callback_info info, Run run) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto request = read_request(env, call->args[0]);
  if (!request) return std::unexpected(std::move(request.error()));
  auto config = read_config(env, call->args[1]);
  if (!config) return std::unexpected(std::move(config.error()));
  return napi::execute_future<Report>(env, run(std::move(*config), std::move(*request)));
}

Result<napi_value> js_http_send(napi_env env, napi_callback_info info) {
  return js_http_call<SendReport>(env, info, send_request);
}

Result<napi_value> js_http_stream(napi_env env, napi_callback_info info) {
  return js_http_call<StreamReport>(env, info, stream_request);
}

// Two limits with different owners. timeout belongs to the transport, and running into it is the
// transport's own outcome to report; cancel_after belongs to the caller, and passing it gives
// {cancelled: true}.
struct ClientSendOptions {
  std::optional<common::Duration> timeout;
  std::optional<common::Duration> cancel_after;
};

// Follows the rules of read_config: undefined means no options, and keys that are missing or not
// numbers stay empty.
Result<ClientSendOptions> read_client_send_options(napi_env env, napi_value value) {
  ClientSendOptions options;
  napi_valuetype type;
  if (napi::sys::napi_typeof(env, value, &type) != napi_ok || type == napi_undefined)
    return options;
  auto json = napi::from_napi<JsonValue>(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  auto millis = [&](const char* key) -> std::optional<common::Duration> {
    auto found = json->find(key);
    if (found == json->end() || !found->is_number()) return std::nullopt;
    return std::chrono::milliseconds(found->get<std::int64_t>());
  };
  options.timeout = millis("timeoutMs");
  options.cancel_after = millis("cancelAfterMs");
  return options;
}

// The transport of `client`, with the time-out asked for.
Result<std::shared_ptr<node::types::CallbackHttpTransport>> client_transport(
    napi_env env, napi_value client, const ClientSendOptions& options) {
  auto transport = node::types::http_client_transport(env, client);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // Two checks, as there are two cases: the lookup above may fail, or it may succeed with a null
  // pointer for a client without a transport. Here the second is an error as well, because there
  // is nothing to send through.
  if (!*transport) {
    return std::unexpected(Error(napi::Status::InvalidArg, "the HttpClient has no transport"));
  }
  // The returned transport is used for this call; without the option, the client's own transport
  // is passed on as it is.
  if (options.timeout) return (*transport)->with_request_timeout(*options.timeout);
  return std::move(*transport);
}

// Returns a bare SendReport and not a Result, so that in client_send the error side of
// runtime::timeout stands for the race alone. The shared pointer in the coroutine frame keeps the
// client alive until the send has completed.
asio::awaitable<SendReport> client_send_report(std::shared_ptr<llm::HttpClient> client,
                                               llm::HttpRequest request) {
  std::expected<llm::HttpResponse, LlmError> response = co_await client->send(std::move(request));
  if (!response) co_return SendReport{TransportFailure{std::move(response.error())}};
  co_return SendReport{std::move(*response)};
}

asio::awaitable<Result<SendReport>> client_send(std::shared_ptr<llm::HttpClient> client,
                                                llm::HttpRequest request,
                                                std::optional<common::Duration> cancel_after) {
  // Without a cancel limit the send is awaited directly, and only the transport decides when it
  // ends.
  if (!cancel_after) {
    SendReport report = co_await client_send_report(std::move(client), std::move(request));
    co_return report;
  }
  // runtime::timeout waits for the cancelled send to unwind: a send that kept waiting would keep
  // this answer back too.
  auto racing =
      runtime::timeout(*cancel_after, client_send_report(std::move(client), std::move(request)));
  std::expected<SendReport, runtime::Error> raced = co_await std::move(racing);
  // A transport failure arrives inside the report, so an error here comes from the race. With
  // cancelAfterMs 20, a transport that fails after 10 ms gives {error}, while one that would
  // answer after 100 ms gives {cancelled: true}.
  if (!raced) co_return SendReport{CallerCancelled{}};
  co_return std::move(*raced);
}

// Same shape as stream_request, but through a client that is passed in and not made from a config.
asio::awaitable<Result<StreamReport>> client_stream(std::shared_ptr<llm::HttpClient> client,
                                                    llm::HttpRequest request) {
  std::expected<llm::HttpStreamingResponse, LlmError> response =
      co_await client->send_streaming(std::move(request));
  if (!response) co_return StreamReport{TransportFailure{std::move(response.error())}};
  co_return StreamReport{std::move(*response)};
}

Result<napi_value> js_http_client_send(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The options are the last argument but are read first, because client_transport needs the
  // time-out to choose the transport.
  auto options = read_client_send_options(env, call->args[2]);
  if (!options) return std::unexpected(std::move(options.error()));
  auto transport = client_transport(env, call->args[0], *options);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto request = read_request(env, call->args[1]);
  if (!request) return std::unexpected(std::move(request.error()));
  // Only native values go into the coroutine: the napi_value handles in call are valid just for
  // the duration of this callback.
  return napi::execute_future<SendReport>(
      env, client_send(std::move(*transport), std::move(*request), options->cancel_after));
}

Result<napi_value> js_http_client_stream(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto options = read_client_send_options(env, call->args[2]);
  if (!options) return std::unexpected(std::move(options.error()));
  // The time-out is the only option that matters from here on; client_stream takes no cancel
  // limit, so cancelAfterMs does not change a streamed request.
  auto transport = client_transport(env, call->args[0], *options);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto request = read_request(env, call->args[1]);
  if (!request) return std::unexpected(std::move(request.error()));
  return napi::execute_future<StreamReport>(
      env, client_stream(std::move(*transport), std::move(*request)));
}

Result<napi_value> js_http_client_transport_info(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto transport = node::types::http_client_transport(env, call->args[0]);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // Unlike client_transport, a client without a transport is a normal answer here, given as null,
  // so tests can ask about it without catching an error.
  if (!*transport) return napi::to_napi(env, JsonValue(nullptr));
  // The cast rounds towards zero, so a limit of 1500 microseconds would be reported as 1 ms.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>((*transport)->request_timeout());
  return napi::to_napi(
      env, JsonValue{{"debug", (*transport)->debug_string()}, {"requestTimeoutMs", limit.count()}});
}

}  // namespace

// Makes the five functions visible under the names described at the top of the file. The reports
// need no registration, as their conversions are found through their types.
void register_http_exports() {
  napi::register_function_export("httpSend", napi::js_callback<js_http_send>);
  napi::register_function_export("httpStream", napi::js_callback<js_http_stream>);
  napi::register_function_export("httpClientSend", napi::js_callback<js_http_client_send>);
  napi::register_function_export("httpClientStream", napi::js_callback<js_http_client_stream>);
  napi::register_function_export("httpClientTransportInfo",
                                 napi::js_callback<js_http_client_transport_info>);
}

}  // namespace vornek::test
