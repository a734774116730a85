// Exports that reach the content streams from both sides: scripted native streams read from
// JavaScript (directly and through a ContentStore's fetchStream), JavaScript iterables read by
// native code, and a native stream body put into any ContentStore.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_struct.hpp"
#include "llm/stores/content_store.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/json.hpp"
#include "node/content/content_store.hpp"
#include "node/content/js_byte_stream.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::Error;
using napi::JsonValue;
using node::content_area::JsContentStore;

// What became of one scripted stream, read by streamProbe(id).
struct StreamProbe {
  std::atomic<std::uint32_t> pulls{0};
  std::atomic<bool> ended{false};    // it answered its end
  std::atomic<bool> dropped{false};  // it was destroyed (at whatever point)
};

std::mutex probes_lock;
std::map<std::uint32_t, std::shared_ptr<StreamProbe>> probes;
std::uint32_t last_probe_id = 0;

std::pair<std::uint32_t, std::shared_ptr<StreamProbe>> new_probe() {
  std::lock_guard lock(probes_lock);
  auto probe = std::make_shared<StreamProbe>();
  probes[++last_probe_id] = probe;
  return {last_probe_id, probe};
}

// A chunk of bytes, or the text of an error item.
using ScriptItem = std::variant<llm::ByteChunk, std::string>;

struct Script {
  std::vector<ScriptItem> items;
  std::uint32_t repeat = 1;            // the items, this many times over
  std::chrono::milliseconds delay{0};  // before each item
  bool ready = false;                  // every item is at hand at once (ready_item)
};

class ScriptedSource final : public llm::ContentStream::Source {
 public:
  ScriptedSource(std::shared_ptr<const Script> script, std::shared_ptr<StreamProbe> probe)
      : script_(std::move(script)), probe_(std::move(probe)) {}
  ~ScriptedSource() override { probe_->dropped = true; }

  runtime::Awaitable<std::optional<llm::ContentStreamItem>> next() override {
    probe_->pulls++;
    if (script_->delay.count() > 0) co_await runtime::sleep(script_->delay);
    if (used_up()) {
      probe_->ended = true;
      co_return std::nullopt;
    }
    co_return take();
  }

  // Counted as a pull when it gives an item.
  std::optional<llm::ContentStreamItem> ready_item() override {
    if (!script_->ready || used_up()) return std::nullopt;
    probe_->pulls++;
    return take();
  }

 private:
  bool used_up() const { return script_->items.empty() || round_ == script_->repeat; }

  llm::ContentStreamItem take() {
    const ScriptItem& item = script_->items[position_];
    if (++position_ == script_->items.size()) {
      position_ = 0;
      ++round_;
    }
    if (const auto* text = std::get_if<std::string>(&item))
      return llm::ContentStreamItem(std::unexpected(llm::LlmError::request(*text)));
    return llm::ContentStreamItem(std::get<llm::ByteChunk>(item));
  }

  std::shared_ptr<const Script> script_;
  std::shared_ptr<StreamProbe> probe_;
  std::size_t position_ = 0;
  std::uint32_t round_ = 0;
};

llm::ContentStream scripted_stream(std::shared_ptr<const Script> script,
                                   std::shared_ptr<StreamProbe> probe) {
  return llm::ContentStream(std::make_unique<ScriptedSource>(std::move(script), std::move(probe)));
}

// A store whose content is the script, streamed; its other operations are not needed here.
class ScriptedStore final : public llm::ContentStore {
 public:
  ScriptedStore(std::shared_ptr<const Script> script, std::shared_ptr<StreamProbe> probe)
      : script_(std::move(script)), probe_(std::move(probe)) {}

  std::string debug_string(common::DebugLayout) const override { return "ScriptedStore"; }
  runtime::Awaitable<std::expected<llm::ContentHandle, llm::LlmError>> put(
      llm::ContentBody, llm::ContentHint) override {
    co_return std::unexpected(unsupported());
  }
  runtime::Awaitable<std::expected<llm::ImageSource, llm::LlmError>> resolve(
      llm::ContentHandle) override {
    co_return std::unexpected(unsupported());
  }
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, llm::LlmError>> fetch_bytes(
      llm::ContentHandle) override {
    co_return std::unexpected(unsupported());
  }
  runtime::Awaitable<std::expected<llm::ContentStream, llm::LlmError>> fetch_stream(
      llm::ContentHandle) override {
    co_return scripted_stream(script_, probe_);
  }
  runtime::Awaitable<std::expected<void, llm::LlmError>> remove(llm::ContentHandle) override {
    co_return std::unexpected(unsupported());
  }

 private:
  static llm::LlmError unsupported() { return llm::LlmError::unsupported("ScriptedStore"); }

  std::shared_ptr<const Script> script_;
  std::shared_ptr<StreamProbe> probe_;
};

// items: an array of Buffers (chunks) and strings (error items); options {repeat, delayMs,
// ready}.
Result<std::shared_ptr<const Script>> script_from(napi_env env, napi_value items,
                                                  napi_value options) {
  auto script = std::make_shared<Script>();
  std::uint32_t length = 0;
  napi_status status = napi::sys::napi_get_array_length(env, items, &length);
  if (status != napi_ok) return std::unexpected(Error(napi::map_status(status), "items expected"));
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element;
    napi::sys::napi_get_element(env, items, i, &element);
    if (auto text = napi::from_napi<std::string>(env, element)) {
      script->items.emplace_back(std::move(*text));
      continue;
    }
    auto buffer = napi::from_napi<napi::Buffer>(env, element);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    auto bytes = buffer->bytes();
    script->items.emplace_back(
        std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
  }
  napi_valuetype type;
  napi::sys::napi_typeof(env, options, &type);
  if (type == napi_object) {
    auto read = napi::from_napi<JsonValue>(env, options);
    if (!read) return std::unexpected(std::move(read.error()));
    script->repeat = read->value("repeat", 1u);
    script->delay = std::chrono::milliseconds(read->value("delayMs", 0u));
    script->ready = read->value("ready", false);
  }
  return std::shared_ptr<const Script>(std::move(script));
}

Result<napi_value> with_probe_id(napi_env env, const char* key, napi_value value,
                                 std::uint32_t id) {
  auto object = napi::Object::create(env);
  if (!object) return std::unexpected(std::move(object.error()));
  if (auto set = object->set("id", id); !set) return std::unexpected(std::move(set.error()));
  if (auto set = object->set_field(key, value); !set)
    return std::unexpected(std::move(set.error()));
  return object->value();
}

// scriptedStream(items, options): {id, iterator} over a new scripted stream.
Result<napi_value> js_scripted_stream(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto script = script_from(env, call->args[0], call->args[1]);
  if (!script) return std::unexpected(std::move(script.error()));
  auto [id, probe] = new_probe();
  auto iterator = node::content_area::create_js_async_iterator(
      env, scripted_stream(std::move(*script), std::move(probe)));
  if (!iterator) return std::unexpected(std::move(iterator.error()));
  return with_probe_id(env, "iterator", *iterator, id);
}

// scriptedContentStore(items, options): {id, store}: a ContentStore whose fetchStream gives the
// script (every stream reporting to the one probe).
Result<napi_value> js_scripted_content_store(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto script = script_from(env, call->args[0], call->args[1]);
  if (!script) return std::unexpected(std::move(script.error()));
  auto [id, probe] = new_probe();
  auto store = node::content_area::wrap_content_store(
      env, std::make_shared<ScriptedStore>(std::move(*script), std::move(probe)));
  if (!store) return std::unexpected(std::move(store.error()));
  return with_probe_id(env, "store", *store, id);
}

// streamProbe(id): {pulls, ended, dropped}.
Result<napi_value> js_stream_probe(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto id = napi::from_napi<std::uint32_t>(env, call->args[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  std::shared_ptr<StreamProbe> probe;
  {
    std::lock_guard lock(probes_lock);
    auto found = probes.find(*id);
    if (found == probes.end()) return std::unexpected(Error(napi::Status::InvalidArg, "no probe"));
    probe = found->second;
  }
  return napi::to_napi(env, JsonValue{{"pulls", probe->pulls.load()},
                                      {"ended", probe->ended.load()},
                                      {"dropped", probe->dropped.load()}});
}

// What native code read from a JavaScript iterable, in order: chunks and error texts.
struct ReadReport {
  std::vector<std::variant<llm::ByteChunk, std::string>> items;
  bool ended = false;
};

}  // namespace
}  // namespace vornek::test

namespace vornek::napi {

// {items: [Buffer | {error: text}], ended}
template <>
struct ToNapiValue<test::ReadReport> {
  static Result<napi_value> to_napi_value(napi_env env, test::ReadReport report) {
    napi_value items;
    napi_status status = sys::napi_create_array_with_length(env, report.items.size(), &items);
    if (status != napi_ok) return std::unexpected(Error(map_status(status)));
    for (std::size_t i = 0; i < report.items.size(); ++i) {
      Result<napi_value> item = std::unexpected(Error(Status::GenericFailure));
      if (auto* chunk = std::get_if<llm::ByteChunk>(&report.items[i])) {
        item = to_napi(env, Buffer(std::vector<std::uint8_t>(**chunk)));
      } else {
        item = to_napi(env, JsonValue{{"error", std::get<std::string>(report.items[i])}});
      }
      if (!item) return std::unexpected(std::move(item.error()));
      sys::napi_set_element(env, items, static_cast<std::uint32_t>(i), *item);
    }
    auto object = Object::create(env);
    if (!object) return std::unexpected(std::move(object.error()));
    if (auto set = object->set_field("items", items); !set)
      return std::unexpected(std::move(set.error()));
    if (auto set = object->set("ended", report.ended); !set)
      return std::unexpected(std::move(set.error()));
    return object->value();
  }
};

}  // namespace vornek::napi

namespace vornek::test {
namespace {

asio::awaitable<Result<ReadReport>> read_stream(llm::ContentStream stream, std::uint32_t limit) {
  ReadReport report;
  while (report.items.size() < limit) {
    std::optional<llm::ContentStreamItem> item = co_await stream.next();
    if (!item) {
      report.ended = true;
      break;
    }
    if (*item) {
      report.items.emplace_back(std::move(**item));
    } else {
      report.items.emplace_back(item->error().message());
    }
  }
  co_return report;  // the stream is dropped here, read to its end or not
}

// readIterable(iterable, limit): reads up to `limit` items (all when left out) through a native
// stream, then drops it; resolves with the report.
Result<napi_value> js_read_iterable(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  std::uint32_t limit = UINT32_MAX;
  if (auto given = napi::from_napi<std::uint32_t>(env, call->args[1])) limit = *given;
  auto stream = node::content_area::content_stream_from_js_async_iterable(env, call->args[0]);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return napi::execute_future<ReadReport>(env, read_stream(std::move(*stream), limit));
}

// countIterable(iterable): reads it all natively; resolves with the number of bytes.
asio::awaitable<Result<double>> count_stream(llm::ContentStream stream) {
  double total = 0;
  while (std::optional<llm::ContentStreamItem> item = co_await stream.next()) {
    if (!*item)
      co_return std::unexpected(Error(napi::Status::GenericFailure, item->error().message()));
    total += static_cast<double>((**item)->size());
  }
  co_return total;
}

Result<napi_value> js_count_iterable(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto stream = node::content_area::content_stream_from_js_async_iterable(env, call->args[0]);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return napi::execute_future<double>(env, count_stream(std::move(*stream)));
}

// relayIterable(iterable): the iterable read as a native stream, handed back as an iterator over
// that stream: the way a custom store's fetchStream result reaches a script.
Result<napi_value> js_relay_iterable(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto stream = node::content_area::content_stream_from_js_async_iterable(env, call->args[0]);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return node::content_area::create_js_async_iterator(env, std::move(*stream));
}

asio::awaitable<Result<JsonValue>> put_stream_body(std::shared_ptr<llm::ContentStore> store,
                                                   llm::ContentStream stream,
                                                   std::optional<std::uint64_t> size,
                                                   std::shared_ptr<StreamProbe> probe) {
  // Body and call made before the wait: g++ 12 destroys temporaries of an awaited expression twice.
  llm::ContentBody body(llm::StreamBody{std::move(stream), size});
  auto putting = store->put(std::move(body), llm::ContentHint{});
  std::expected<llm::ContentHandle, llm::LlmError> put = co_await std::move(putting);
  JsonValue report{{"droppedEarly", probe->dropped.load() && !probe->ended.load()},
                   {"pulls", probe->pulls.load()}};
  if (put) {
    report["handle"] = put->to_json_value();
  } else {
    report["error"] = put.error().message();
  }
  co_return report;
}

// putStreamBody(store, items, options): a native stream body put into `store` (any ContentStore
// with a native store); resolves with {handle} or {error}, the stream's pulls and whether it was
// dropped before its end. options {size, repeat, delayMs}.
Result<napi_value> js_put_stream_body(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto wrapped = napi::unwrap<JsContentStore>(env, call->args[0]);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  if (!(*wrapped)->store)
    return std::unexpected(Error(napi::Status::InvalidArg, "the ContentStore has no native store"));
  auto script = script_from(env, call->args[1], call->args[2]);
  if (!script) return std::unexpected(std::move(script.error()));
  std::optional<std::uint64_t> size;
  if (auto options = napi::from_napi<JsonValue>(env, call->args[2]);
      options && options->is_object() && options->contains("size")) {
    size = (*options)["size"].get<std::uint64_t>();
  }
  auto [id, probe] = new_probe();
  (void)id;
  return napi::execute_future<JsonValue>(
      env,
      put_stream_body((*wrapped)->store, scripted_stream(std::move(*script), probe), size, probe));
}

}  // namespace

void register_content_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("scriptedStream", js_callback<js_scripted_stream>);
  register_function_export("scriptedContentStore", js_callback<js_scripted_content_store>);
  register_function_export("streamProbe", js_callback<js_stream_probe>);
  register_function_export("readIterable", js_callback<js_read_iterable>);
  register_function_export("countIterable", js_callback<js_count_iterable>);
  register_function_export("relayIterable", js_callback<js_relay_iterable>);
  register_function_export("putStreamBody", js_callback<js_put_stream_body>);
}

}  // namespace vornek::test
