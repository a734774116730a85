#include "node/controlplane/model_client.hpp"

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/try.hpp"
#include "common/uuid.hpp"
#include "controlplane/model_server/model_client.hpp"
#include "controlplane/model_server/records_compact.hpp"
#include "controlplane/model_server/records_json.hpp"
#include "controlplane/model_server/tls_material.hpp"
#include "napi/async_factory.hpp"
#include "napi/async_iterator.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object_factory.hpp"
#include "napi/values/optional.hpp"
#include "node/controlplane/control_plane_error.hpp"
#include "runtime/blocking.hpp"

namespace vornek::node::controlplane {
namespace {
// Blob bytes, handed to JavaScript as a new Buffer.
struct BlobBytes {
  std::vector<std::uint8_t> bytes;
};
// An embedding answer, handed to JavaScript without a JSON value in between: its vectors are
// most of what a model server sends, and made number by number they cost three times what the
// decoding does.
struct EmbedResult {
  vornek::controlplane::model_server::EmbedResponse answer;
};
// A streamed completion's chunk, handed to JavaScript as the object its JSON form would make
// ({"Delta": {...}} or {"Done": {...}}, the keys in order, an absent count or reason as null),
// without the JSON value in between: a stream is thousands of these small objects.
struct ChunkResult {
  vornek::controlplane::model_server::StreamCompleteChunk chunk;
};
}  // namespace
}  // namespace vornek::node::controlplane

namespace vornek::napi {

template <>
struct ToNapiValue<node::controlplane::BlobBytes> {
  static Result<napi_value> to_napi_value(napi_env env, node::controlplane::BlobBytes value) {
    return to_napi(env, Buffer(std::move(value.bytes)));
  }
};

template <>
struct ToNapiValue<node::controlplane::EmbedResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::controlplane::EmbedResult value);
};

template <>
struct ToNapiValue<node::controlplane::ChunkResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::controlplane::ChunkResult value);
};

// A delta's step is made by one call into JavaScript; other steps are made as any other.
template <>
struct ToNapiValue<IteratorStep<node::controlplane::ChunkResult>> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          IteratorStep<node::controlplane::ChunkResult> step);
};

}  // namespace vornek::napi

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::controlplane {

namespace {

namespace ms = vornek::controlplane::model_server;
using napi::Error;
using napi::JsonValue;
using napi::Result;
using runtime::Awaitable;
using Client = std::shared_ptr<ms::ModelClient>;

Error model_error(vornek::controlplane::ControlPlaneError error) {
  return control_plane_error_to_napi(std::move(error));
}

// ---- unary calls -----------------------------------------------------------------------------

// The answer of one unary call, decoded; the request already encoded.
template <class Answer>
Awaitable<Result<Answer>> unary(Client client, ms::UnaryMethod method, ms::Payload request) {
  auto calling = client->call(method, std::move(request));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(model_error(std::move(reply.error())));
  auto answer = ms::decode_reply<Answer>(*reply);
  if (!answer) co_return std::unexpected(model_error(std::move(answer.error())));
  co_return std::move(*answer);
}

// A JSON request read in the body, before the client is asked for: one that does not read
// never waits for the lock and never reaches the server.
template <class Request, class Answer>
Awaitable<Result<JsonValue>> json_body(Client client, ms::UnaryMethod method, JsonValue argument) {
  auto request = ms::decode_request<Request>(std::move(argument));
  if (!request) co_return std::unexpected(Error(napi::Status::GenericFailure, request.error()));
  auto calling = unary<Answer>(std::move(client), method, ms::encode(*request));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ms::answer_json(*answer);
}

template <class Request, class Answer, ms::UnaryMethod Method>
Result<napi_value> js_json_member(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelClient, 1>(env, info)));
  VORNEK_TRY_VALUE(argument, napi::from_napi<JsonValue>(env, member->call.args[0]));
  return napi::execute_future<JsonValue>(
      env, json_body<Request, Answer>(member->self->client, Method, std::move(*argument)),
      std::move(member->keep));
}

Awaitable<Result<bool>> is_loaded_body(Client client, std::string model_id) {
  auto calling = unary<ms::IsLoadedResponse>(
      std::move(client), ms::UnaryMethod::IsLoaded,
      ms::encode(ms::IsLoadedRequest{ms::kEnvelopeVersion, std::move(model_id)}));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->loaded;
}

Result<napi_value> js_is_loaded(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelClient, 1>(env, info)));
  VORNEK_TRY_VALUE(model_id, napi::from_napi<std::string>(env, member->call.args[0]));
  return napi::execute_future<bool>(env, is_loaded_body(member->self->client, std::move(*model_id)),
                                    std::move(member->keep));
}

Awaitable<Result<JsonValue>> status_body(Client client) {
  auto calling = unary<ms::StatusResponse>(std::move(client), ms::UnaryMethod::Status,
                                           ms::encode(ms::StatusRequest{}));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ms::answer_json(*answer);
}

// The model identifier is read (a non-string other than undefined and null throws) and not
// sent: the server answers for every model it holds.
Result<napi_value> js_status(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelClient, 1>(env, info)));
  VORNEK_TRY_VALUE(model_id,
                   napi::from_napi<std::optional<std::string>>(env, member->call.args[0]));
  return napi::execute_future<JsonValue>(env, status_body(member->self->client),
                                         std::move(member->keep));
}

Awaitable<Result<EmbedResult>> embed_body(Client client, JsonValue argument) {
  auto request = ms::decode_request<ms::EmbedRequest>(std::move(argument));
  if (!request) co_return std::unexpected(Error(napi::Status::GenericFailure, request.error()));
  auto calling =
      unary<ms::EmbedResponse>(std::move(client), ms::UnaryMethod::Embed, ms::encode(*request));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return EmbedResult{std::move(*answer)};
}

Result<napi_value> js_embed(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelClient, 1>(env, info)));
  VORNEK_TRY_VALUE(argument, napi::from_napi<JsonValue>(env, member->call.args[0]));
  return napi::execute_future<EmbedResult>(
      env, embed_body(member->self->client, std::move(*argument)), std::move(member->keep));
}

// ---- streams ---------------------------------------------------------------------------------

// One server stream behind an iterator: opened by the first step (so that nothing is sent
// before the first next()), read one message per step, and cancelled when the iterator is left
// early (return()), ends or fails, so that the server stops sending to nobody.
template <class Item>
class ModelStream : public napi::AsyncIteratorSource<Item> {
 public:
  ModelStream(Client client, ms::StreamMethod method, ms::Payload request)
      : client_(std::move(client)), method_(method), request_(std::move(request)) {}

  Awaitable<Result<std::optional<Item>>> advance() override {
    if (ended_) co_return finish();
    if (!stream_) {
      auto opening = client_->open(method_, std::move(request_));
      auto opened = co_await std::move(opening);
      client_.reset();
      if (!opened) co_return fail(model_error(std::move(opened.error())));
      stream_ = std::move(*opened);
    }
    for (;;) {
      auto reading = stream_->next();
      auto payload = co_await std::move(reading);
      if (!payload) co_return fail(model_error(std::move(payload.error())));
      if (!*payload) co_return finish();
      auto item = take(**payload);
      if (!item) co_return fail(std::move(item.error()));
      if (*item) co_return std::move(**item);
      if (ended_) co_return finish();
    }
  }

  // Messages already at hand are taken in the same step: a stream of small chunks then crosses
  // to JavaScript in runs instead of one trip per chunk.
  std::optional<Result<Item>> advance_if_ready() override {
    while (stream_ && !ended_) {
      std::optional<ms::Payload> payload = stream_->next_if_ready();
      if (!payload) return std::nullopt;
      auto item = take(*payload);
      if (!item) {
        Error error = std::move(item.error());
        finish();
        return Result<Item>(std::unexpected(std::move(error)));
      }
      if (*item && **item) return Result<Item>(std::move(***item));
    }
    return std::nullopt;
  }

  void close() override { finish(); }

 private:
  // A message: its item, none to read on (a blob's header), or the end (sets ended_).
  Result<std::optional<std::optional<Item>>> take(const ms::Payload& payload);

  std::optional<Item> finish() {
    ended_ = true;
    stream_.reset();
    client_.reset();
    return std::nullopt;
  }
  Result<std::optional<Item>> fail(Error error) {
    finish();
    return std::unexpected(std::move(error));
  }

  Client client_;
  ms::StreamMethod method_;
  ms::Payload request_;
  std::unique_ptr<ms::PayloadStream> stream_;
  bool ended_ = false;
};

template <>
Result<std::optional<std::optional<ChunkResult>>> ModelStream<ChunkResult>::take(
    const ms::Payload& payload) {
  auto chunk = ms::decode_reply<ms::StreamCompleteChunk>(payload);
  if (!chunk) return std::unexpected(model_error(std::move(chunk.error())));
  return std::optional<std::optional<ChunkResult>>(ChunkResult{std::move(*chunk)});
}

template <>
Result<std::optional<std::optional<BlobBytes>>> ModelStream<BlobBytes>::take(
    const ms::Payload& payload) {
  auto frame = ms::decode_reply<ms::BlobChunk>(payload);
  if (!frame) return std::unexpected(model_error(std::move(frame.error())));
  if (auto* data = std::get_if<ms::BlobData>(&*frame))
    return std::optional<std::optional<BlobBytes>>(BlobBytes{std::move(data->bytes)});
  if (std::holds_alternative<ms::BlobEnd>(*frame)) ended_ = true;
  return std::optional<std::optional<BlobBytes>>();
}

// The two members are synchronous: the request is read and checked now (a bad one throws), the
// iterator returned at once.
template <class Request, class Item, ms::StreamMethod Method>
Result<napi_value> js_stream_member(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModelClient>(env, call->this_value));
  VORNEK_TRY_VALUE(argument, napi::from_napi<JsonValue>(env, call->args[0]));
  auto request = ms::decode_request<Request>(std::move(*argument));
  if (!request) return std::unexpected(Error(napi::Status::GenericFailure, request.error()));
  auto source = std::make_shared<ModelStream<Item>>((*self)->client, Method, ms::encode(*request));
  return napi::create_js_async_iterator<Item>(env, std::move(source), napi::IteratorReturn::Closes);
}

// ---- uploads ---------------------------------------------------------------------------------

// A string option of the upload, when the options are an object holding one under `key`.
std::optional<std::string> string_option(const std::optional<JsonValue>& options, const char* key) {
  if (!options || !options->is_object()) return std::nullopt;
  auto found = options->find(key);
  if (found == options->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Awaitable<Result<JsonValue>> upload_body(Client client,
                                         std::vector<std::vector<std::uint8_t>> chunks,
                                         std::optional<JsonValue> options) {
  std::string blob_id =
      string_option(options, "blobId").value_or("blob-" + common::Uuid::new_v4().to_string());
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  // Header, one frame per chunk in order, End: each encoded only when the previous one is out.
  std::size_t next = 0;
  auto frames = [&, header = std::optional<ms::BlobHeader>(ms::BlobHeader{
                        ms::kEnvelopeVersion, blob_id, total,
                        string_option(options, "mime")})]() mutable -> std::optional<ms::Payload> {
    if (header) {
      ms::BlobChunk frame(std::move(*header));
      header.reset();
      return ms::encode(frame);
    }
    if (next < chunks.size()) {
      ms::BlobChunk frame(ms::BlobData{ms::kEnvelopeVersion, std::move(chunks[next++])});
      return ms::encode(frame);
    }
    if (next == chunks.size()) {
      ++next;
      return ms::encode(ms::BlobChunk(ms::BlobEnd{ms::kEnvelopeVersion}));
    }
    return std::nullopt;
  };
  auto uploading = client->upload(std::move(frames));
  auto reply = co_await std::move(uploading);
  if (!reply) co_return std::unexpected(model_error(std::move(reply.error())));
  auto answer = ms::decode_reply<ms::UploadBlobResponse>(*reply);
  if (!answer) co_return std::unexpected(model_error(std::move(answer.error())));
  co_return ms::answer_json(*answer);
}

// The chunks are copied out of their Buffers here, so that no JavaScript value is held while
// the upload runs.
Result<napi_value> js_upload_blob(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsModelClient, 2>(env, info)));
  VORNEK_TRY_VALUE(buffers, napi::from_napi<std::vector<napi::Buffer>>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(options, napi::from_napi<std::optional<JsonValue>>(env, member->call.args[1]));
  std::vector<std::vector<std::uint8_t>> chunks;
  chunks.reserve(buffers->size());
  for (const napi::Buffer& buffer : *buffers)
    chunks.emplace_back(buffer.bytes().begin(), buffer.bytes().end());
  buffers->clear();
  return napi::execute_future<JsonValue>(
      env, upload_body(member->self->client, std::move(chunks), std::move(*options)),
      std::move(member->keep));
}

// ---- factories -------------------------------------------------------------------------------

using NewModelClient = napi::FactoryProduct<JsModelClient>;

Awaitable<Result<NewModelClient>> connect_body(std::string endpoint,
                                               std::optional<ms::TlsMaterial> tls,
                                               napi::JsRef receiver, std::string_view factory) {
  auto connecting = ms::ModelClient::connect(std::move(endpoint), std::move(tls));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(model_error(std::move(connected.error())));
  co_return NewModelClient{JsModelClient{std::move(*connected)}, std::move(receiver), factory};
}

Result<napi_value> js_connect(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<1>(env, info));
  VORNEK_TRY_VALUE(endpoint, napi::from_napi<std::string>(env, call->args[0]));
  return napi::execute_future<NewModelClient>(
      env, connect_body(std::move(*endpoint), std::nullopt, std::move(call->kept_this), "connect"));
}

struct TlsPaths {
  std::string ca_cert;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
};

Awaitable<Result<NewModelClient>> connect_with_tls_body(std::string endpoint, TlsPaths paths,
                                                        napi::JsRef receiver) {
  auto reading = runtime::run_blocking([paths = std::move(paths)] {
    return ms::read_tls_material(paths.ca_cert, paths.client_cert, paths.client_key);
  });
  auto material = co_await std::move(reading);
  if (!material) {
    co_return std::unexpected(Error(napi::Status::GenericFailure, std::move(material.error())));
  }
  auto connecting = connect_body(std::move(endpoint), std::move(*material), std::move(receiver),
                                 "connectWithTls");
  co_return co_await std::move(connecting);
}

Result<napi_value> js_connect_with_tls(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<2>(env, info));
  VORNEK_TRY_VALUE(endpoint, napi::from_napi<std::string>(env, call->args[0]));
  // Without an options object the first read fails as the host's property read does.
  VORNEK_TRY_VALUE(missing, napi::is_nullish(env, call->args[1]));
  if (*missing) {
    return std::unexpected(
        Error(napi::Status::ObjectExpected, "Failed to get property with field `caCert`"));
  }
  napi::FieldReader options(env, call->args[1], "JsModelClientTlsOptions");
  VORNEK_TRY_VALUE(ca_cert, options.required<std::string>("caCert"));
  VORNEK_TRY_VALUE(client_cert, options.optional<std::string>("clientCert"));
  VORNEK_TRY_VALUE(client_key, options.optional<std::string>("clientKey"));
  return napi::execute_future<NewModelClient>(
      env, connect_with_tls_body(
               std::move(*endpoint),
               TlsPaths{std::move(*ca_cert), std::move(*client_cert), std::move(*client_key)},
               std::move(call->kept_this)));
}

}  // namespace

}  // namespace vornek::node::controlplane

namespace vornek::napi {

namespace {

// The value a call made (by reference: it is read after the call has run), or its failure.
Result<napi_value> checked(napi_status status, const napi_value& value) {
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  return value;
}

// Makes the arrays of all vectors in one call from their values laid end to end, NaN and the
// infinities as null (as JSON has them; `x - x` is 0 for a finite x only). The engine compiles
// it to a plain loop: a Node-API call per element, or Array.from over a typed array (an
// iterator step per element), costs ten times as much.
constexpr std::string_view kVectorsBuilder = R"((function (values, lengths) {
  const vectors = new Array(lengths.length);
  for (let v = 0, at = 0; v < lengths.length; v++) {
    const n = lengths[v];
    const vector = new Array(n);
    for (let i = 0; i < n; i++, at++) {
      const x = values[at];
      vector[i] = x - x === 0 ? x : null;
    }
    vectors[v] = vector;
  }
  return vectors;
}))";

// A typed array of `count` elements of `type`, its memory in `data`.
Result<napi_value> new_typed_array(napi_env env, napi_typedarray_type type, std::size_t count,
                                   std::size_t element_size, void** data) {
  napi_value buffer = nullptr;
  VORNEK_TRY_VALUE(
      made,
      checked(sys::napi_create_arraybuffer(env, count * element_size, data, &buffer), buffer));
  napi_value typed = nullptr;
  return checked(sys::napi_create_typedarray(env, type, count, *made, 0, &typed), typed);
}

Result<napi_value> vectors_to_js(napi_env env, const std::vector<std::vector<float>>& vectors) {
  napi_value builder = function_made_once(env, &kVectorsBuilder, [](napi_env env, const void*) {
    return run_source_or_null(env, kVectorsBuilder);
  });
  if (builder == nullptr)
    return std::unexpected(Error(Status::GenericFailure, "cannot make the vectors' builder"));
  std::size_t total = 0;
  for (const auto& vector : vectors) total += vector.size();
  // The values go as they came, in single precision: reading them widens them as JSON would.
  void* values_data = nullptr;
  void* lengths_data = nullptr;
  VORNEK_TRY_VALUE(values,
                   new_typed_array(env, napi_float32_array, total, sizeof(float), &values_data));
  VORNEK_TRY_VALUE(lengths, new_typed_array(env, napi_float64_array, vectors.size(), sizeof(double),
                                            &lengths_data));
  auto* value_at = static_cast<float*>(values_data);
  auto* length_at = static_cast<double*>(lengths_data);
  for (const auto& vector : vectors) {
    *length_at++ = static_cast<double>(vector.size());
    value_at = std::copy(vector.begin(), vector.end(), value_at);
  }
  const napi_value args[2] = {*values, *lengths};
  return Function(env, builder).call(args);
}

}  // namespace

Result<napi_value> ToNapiValue<node::controlplane::EmbedResult>::to_napi_value(
    napi_env env, node::controlplane::EmbedResult value) {
  VORNEK_TRY_VALUE(made, vectors_to_js(env, value.answer.vectors));
  // The keys in ascending order, as every answer has them.
  VORNEK_TRY_VALUE(object, Object::create(env));
  if (auto set = object->set("envelope_version", value.answer.envelope_version); !set)
    return std::unexpected(std::move(set.error()));
  if (auto set = object->set("prompt_tokens", value.answer.prompt_tokens); !set)
    return std::unexpected(std::move(set.error()));
  if (auto set = object->set_field("vectors", *made); !set)
    return std::unexpected(std::move(set.error()));
  return object->value();
}

// The same object as ToNapiValue<JsonValue> makes of answer_json(chunk): its keys are those of
// the JSON object, in its (sorted) order.
Result<napi_value> ToNapiValue<node::controlplane::ChunkResult>::to_napi_value(
    napi_env env, node::controlplane::ChunkResult value) {
  namespace ms = vornek::controlplane::model_server;
  const char* tag = nullptr;
  Result<napi_value> inner = std::unexpected(Error(Status::GenericFailure));
  if (auto* delta = std::get_if<ms::StreamDelta>(&value.chunk)) {
    tag = "Delta";
    VORNEK_TRY_VALUE(version, to_napi(env, delta->envelope_version));
    VORNEK_TRY_VALUE(text, to_napi(env, delta->text));
    const napi_property_descriptor properties[] = {data_property("envelope_version", *version),
                                                   data_property("text", *text)};
    inner = plain_object(env, properties);
  } else {
    auto& done = std::get<ms::StreamDone>(value.chunk);
    tag = "Done";
    VORNEK_TRY_VALUE(completion_tokens, to_napi(env, done.completion_tokens));
    VORNEK_TRY_VALUE(version, to_napi(env, done.envelope_version));
    VORNEK_TRY_VALUE(finish_reason, to_napi(env, std::move(done.finish_reason)));
    VORNEK_TRY_VALUE(prompt_tokens, to_napi(env, done.prompt_tokens));
    const napi_property_descriptor properties[] = {
        data_property("completion_tokens", *completion_tokens),
        data_property("envelope_version", *version), data_property("finish_reason", *finish_reason),
        data_property("prompt_tokens", *prompt_tokens)};
    inner = plain_object(env, properties);
  }
  if (!inner) return inner;
  const napi_property_descriptor outer[] = {data_property(tag, *inner)};
  return plain_object(env, outer);
}

// The step of a delta, whole: what iterator_result makes of the object above, in one call
// instead of three (each a look-up of its key list's factory and a call into JavaScript).
constexpr std::string_view kDeltaStepMaker = R"((function (envelope_version, text) {
  return { value: { Delta: { envelope_version, text } }, done: false };
}))";

Result<napi_value> ToNapiValue<IteratorStep<node::controlplane::ChunkResult>>::to_napi_value(
    napi_env env, IteratorStep<node::controlplane::ChunkResult> step) {
  namespace ms = vornek::controlplane::model_server;
  if (!step.item) return iterator_end(env);
  if (auto* delta = std::get_if<ms::StreamDelta>(&step.item->chunk)) {
    napi_value maker = function_made_once(env, &kDeltaStepMaker, [](napi_env env, const void*) {
      return run_source_or_null(env, kDeltaStepMaker);
    });
    if (maker != nullptr) {
      VORNEK_TRY_VALUE(version, to_napi(env, delta->envelope_version));
      VORNEK_TRY_VALUE(text, to_napi(env, delta->text));
      const napi_value args[2] = {*version, *text};
      return Function(env, maker).call(args);
    }
  }
  VORNEK_TRY_VALUE(value, to_napi(env, std::move(*step.item)));
  return iterator_result(env, *value, false);
}

}  // namespace vornek::napi

namespace vornek::node::controlplane {

void register_model_client() {
  using ms::UnaryMethod;
  using napi::js_callback;
  napi::declare_class<JsModelClient>();
  napi::ClassBlock(napi::class_id_of<JsModelClient>(), JsModelClient::kJsName)
      .method("complete",
              js_callback<
                  js_json_member<ms::CompleteRequest, ms::CompleteResponse, UnaryMethod::Complete>>)
      .static_method("connect", js_callback<js_connect>)
      .static_method("connectWithTls", js_callback<js_connect_with_tls>)
      .method("embed", js_callback<js_embed>)
      .method("fetchBlob",
              js_callback<
                  js_stream_member<ms::FetchBlobRequest, BlobBytes, ms::StreamMethod::FetchBlob>>)
      .method("generateImage",
              js_callback<js_json_member<ms::GenerateImageRequest, ms::GenerateImageResponse,
                                         UnaryMethod::GenerateImage>>)
      .method("generateMusic",
              js_callback<js_json_member<ms::GenerateMusicRequest, ms::GenerateMusicResponse,
                                         UnaryMethod::GenerateMusic>>)
      .method("isLoaded", js_callback<js_is_loaded>)
      .method("listAdapters",
              js_callback<js_json_member<ms::ListAdaptersRequest, ms::ListAdaptersResponse,
                                         UnaryMethod::ListAdapters>>)
      .method("load",
              js_callback<js_json_member<ms::LoadRequest, ms::LoadResponse, UnaryMethod::Load>>)
      .method("loadAdapter",
              js_callback<js_json_member<ms::LoadAdapterRequest, ms::LoadAdapterResponse,
                                         UnaryMethod::LoadAdapter>>)
      .method("loadFromHf",
              js_callback<js_json_member<ms::LoadFromHfRequest, ms::LoadFromHfResponse,
                                         UnaryMethod::LoadFromHf>>)
      .method("status", js_callback<js_status>)
      .method(
          "streamComplete",
          js_callback<
              js_stream_member<ms::CompleteRequest, ChunkResult, ms::StreamMethod::StreamComplete>>)
      .method("textToSpeech",
              js_callback<js_json_member<ms::TextToSpeechRequest, ms::TextToSpeechResponse,
                                         UnaryMethod::TextToSpeech>>)
      .method("transcribe",
              js_callback<js_json_member<ms::TranscribeRequest, ms::TranscribeResponse,
                                         UnaryMethod::Transcribe>>)
      .method(
          "unload",
          js_callback<js_json_member<ms::UnloadRequest, ms::UnloadResponse, UnaryMethod::Unload>>)
      .method("unloadAdapter",
              js_callback<js_json_member<ms::UnloadAdapterRequest, ms::UnloadAdapterResponse,
                                         UnaryMethod::UnloadAdapter>>)
      .method("uploadBlob", js_callback<js_upload_blob>)
      .commit();
}

}  // namespace vornek::node::controlplane
