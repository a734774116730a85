/*
 * Runs a llama.cpp engine behind a slot that loads it on first use and can be emptied and filled
 * again. Each generation gets the engine from the slot, copies the mounted adapters out of the
 * registry, and works on a blocking thread with its own references to both. The streamed form is a
 * spawned task feeding a channel, and its reader reports each item taken to make room for the
 * next. The state is shared, so a stream may outlive its provider. Where slot and registry are
 * locked together, the slot comes first.
 */
#include "llm/llamacpp/llamacpp_provider.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <unordered_map>

#include "llm/llamacpp/llamacpp_messages.hpp"
#include "llm/llamacpp/model_resolution.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/engine_slot.hpp"
#include "runtime/error.hpp"
#include "runtime/producer_bound.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/task.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::llamacpp {

namespace detail {

// The mounted adapters by name; `entries` is read and written under `lock` only.
struct AdapterRegistry {
  runtime::RwLock lock;
  // An initial adapter is entered under its path, which serves as its name.
  std::unordered_map<std::string, LlamaCppAdapter> entries;
};

// The options and the opener are set before the provider is built and not assigned again, so they
// have no lock; the engine and the adapters are reached through the slot's and the registry's own.
struct ProviderState {
  LlamaCppOptions options;
  ModelFilesOpener open_files;
  runtime::EngineSlot<const LlamaCppEngine, LlamaCppError> slot;
  AdapterRegistry registry;
};

// The bound of a stream: the generation's thread waits while 32 items are unread, and stops once
// the reader is gone.
struct StreamState : runtime::ProducerBound {
  explicit StreamState(runtime::UnboundedReceiver<LlamaCppStreamItem> receiver)
      : ProducerBound(32), receiver(std::move(receiver)) {}

  runtime::UnboundedReceiver<LlamaCppStreamItem> receiver;
};

}  // namespace detail

namespace {

using detail::ProviderState;
using EngineRef = std::shared_ptr<const LlamaCppEngine>;

std::string panicked(std::exception_ptr failure) {
  return "blocking task panicked: " + runtime::describe_exception(failure);
}

// Lets go of a blocking job's engine (and adapters) when the job ends, not when its closure is
// destroyed, which may be after the awaiting task has seen the result: a caller that then unloads
// and loads again must find the backend free.
class Releasing {
 public:
  // Refers to the closure's captures instead of taking them over, so the closure must be mutable,
  // and its captured pointer is null once this object is gone.
  explicit Releasing(EngineRef& engine) : engine_(engine) {}
  Releasing(EngineRef& engine, std::vector<LlamaCppAdapter>& adapters)
      : engine_(engine), adapters_(&adapters) {}
  ~Releasing() {
    // Each adapter carries an engine reference too, so resetting the engine pointer alone would
    // keep the model held. Clearing first also drops the adapter handles while the engine is still
    // alive.
    if (adapters_ != nullptr) adapters_->clear();
    engine_.reset();
  }
  // A copy's destructor would let go of the engine while the original's scope is still using it.
  Releasing(const Releasing&) = delete;
  Releasing& operator=(const Releasing&) = delete;

 private:
  EngineRef& engine_;
  std::vector<LlamaCppAdapter>* adapters_ = nullptr;
};

// The load, under the slot's write lock.
runtime::Awaitable<std::expected<EngineRef, LlamaCppError>> load_engine_of(
    std::shared_ptr<ProviderState> state) {
  auto resolving = resolve_model_path(state->options, state->open_files);
  auto path = co_await std::move(resolving);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The display name is derived from the resolved path, not from the configured model id.
  EngineSettings settings{*path, model_display_name(*path), state->options.base.context_length,
                          state->options.n_gpu_layers};
  using telemetry::field;
  VORNEK_EVENT(telemetry::Level::Info, kLogTarget, "loading llama.cpp model",
               field("model_path", settings.path));
  auto loading = runtime::run_blocking(
      [settings]() -> std::expected<std::shared_ptr<LlamaCppEngine>, LlamaCppError> {
        // An exception becomes a model-load error here, so the awaiting coroutine handles one kind
        // of failure only.
        try {
          return LlamaCppEngine::load(settings);
        } catch (...) {
          return std::unexpected(LlamaCppError::model_load(panicked(std::current_exception())));
        }
      });
  auto engine = co_await std::move(loading);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return EngineRef(std::move(*engine));
}

// Registers an adapter of `engine` unless the slot holds another engine by now (an unload ran
// meanwhile): a registry entry must not outlive the model it belongs to in the slot.
runtime::Awaitable<void> register_adapter(std::shared_ptr<ProviderState> state,
                                          LlamaCppAdapter adapter) {
  // `slot_held` lives until the entry is written. If it were dropped after the comparison, an
  // unload could clear the registry in between and the entry would be left behind.
  auto slot_held = co_await state->slot.read();
  if (slot_held.engine() != adapter.engine) co_return;
  auto registry_guard = co_await state->registry.lock.write();
  // Copied, not moved, so that both the key and the stored adapter keep the name. An entry already
  // under that name is replaced.
  std::string name = adapter.name;
  state->registry.entries.insert_or_assign(std::move(name), std::move(adapter));
}

runtime::Awaitable<std::expected<void, LlamaCppError>> mount_initial_adapters(
    std::shared_ptr<ProviderState> state, EngineRef engine) {
  for (const std::string& path : state->options.base.initial_adapters) {
    if (!path_entry_exists(path)) {
      co_return std::unexpected(
          LlamaCppError::adapter_failed("initial adapter path does not exist: " + path));
    }
    {
      // The guard's scope must end before the mount below, because register_adapter takes the same
      // lock for writing and would wait for this coroutine's own read lock. A path listed twice is
      // skipped once its first entry is registered.
      auto guard = co_await state->registry.lock.read();
      if (state->registry.entries.contains(path)) continue;
    }
    auto initialising = runtime::run_blocking(
        [engine, path]() mutable -> std::expected<llama_adapter_lora*, std::string> {
          // Lets go of the closure's copy only; the coroutine's own `engine` is still needed for
          // the adapter built below.
          Releasing release(engine);
          try {
            return init_adapter(*engine, path);
          } catch (...) {
            return std::unexpected(panicked(std::current_exception()));
          }
        });
    auto handle = co_await std::move(initialising);
    if (!handle) {
      co_return std::unexpected(LlamaCppError::adapter_failed(
          "lora_adapter_init failed for initial adapter '" + path + "': " + handle.error()));
    }
    // The registry's entry and the snapshots taken of it share this one handle, so clearing the
    // registry does not take the adapter away from a running generation.
    auto shared = std::make_shared<AdapterHandle>();
    shared->adapter = *handle;
    // Built outside the co_await expression: g++ 12 destroys a temporary argument of one twice.
    LlamaCppAdapter adapter{path, path, std::move(shared), 1.0f, engine};
    auto registering = register_adapter(state, std::move(adapter));
    co_await std::move(registering);
  }
  co_return std::expected<void, LlamaCppError>();
}

// Gives the slot's engine, loading it if there is none. Only the call whose own loader ran goes on
// to mount the initial adapters.
runtime::Awaitable<std::expected<EngineRef, LlamaCppError>> ensure_loaded_in(
    std::shared_ptr<ProviderState> state) {
  bool loaded_here = false;
  // The flag is captured by reference, so the loader has to run within this frame's life, which
  // awaiting `loading` here ensures. It is set when the load starts, but a failed load returns
  // before it is read.
  auto loading = state->slot.get_or_load([state, &loaded_here] {
    loaded_here = true;
    return load_engine_of(state);
  });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  EngineRef engine = std::move(*loaded);
  if (!loaded_here) co_return engine;
  // Mounting comes after get_or_load has returned: register_adapter needs the slot's read lock,
  // which it could not get from inside the loader, where the write lock is held.
  auto mounted = co_await mount_initial_adapters(state, engine);
  if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  co_return engine;
}

// The copy lets a generation run without holding the registry's lock, and later mounts or unloads
// do not change its adapters. The order is that of an unordered map, so callers cannot rely on it.
runtime::Awaitable<std::vector<LlamaCppAdapter>> snapshot_of(std::shared_ptr<ProviderState> state) {
  auto guard = co_await state->registry.lock.read();
  std::vector<LlamaCppAdapter> snapshot;
  snapshot.reserve(state->registry.entries.size());
  for (const auto& [name, adapter] : state->registry.entries) snapshot.push_back(adapter);
  co_return snapshot;
}

// The task behind a stream: the load, then the streamed generation on a blocking thread.
runtime::Awaitable<void> produce(std::shared_ptr<ProviderState> state,
                                 std::shared_ptr<detail::StreamState> stream,
                                 runtime::UnboundedSender<LlamaCppStreamItem> sender,
                                 std::vector<LlamaCppChatMessage> messages,
                                 GenerationLimits limits) {
  auto engine = co_await ensure_loaded_in(state);
  if (!engine) {
    // With the reader gone there is no room to wait for, and the error is dropped.
    if (stream->wait_for_room()) (void)sender.send(std::unexpected(std::move(engine.error())));
    co_return;
  }
  auto adapters = co_await snapshot_of(state);
  // From here the generation holds its engine alone: with the provider gone, the slot would
  // otherwise keep the engine until after the reader saw the end.
  state.reset();
  auto producing = runtime::run_blocking(
      [engine = std::move(*engine), adapters = std::move(adapters), messages = std::move(messages),
       limits, stream, sender = std::optional(std::move(sender))]() mutable {
        {
          Releasing release(engine, adapters);
          generate_streamed(*engine, adapters, messages, limits, [&](LlamaCppStreamItem item) {
            // Blocks this thread until there is room: with 32 items unread, the 33rd waits here
            // until next() takes one or the stream is destroyed. False from either the wait or the
            // send ends the generation.
            return stream->wait_for_room() && sender->send(std::move(item)).has_value();
          });
        }
        // The reader sees the end only after the engine was let go.
        sender.reset();
        return true;
      });
  // An exception skips `sender.reset()`; the sender is then destroyed with the closure, which
  // still closes the channel.
  try {
    co_await std::move(producing);
  } catch (...) {
    // The generation ended abnormally: the stream ends without a further item.
  }
}

// A model-layer stream over a llama.cpp stream.
class ModelStream final : public CompletionStream {
 public:
  explicit ModelStream(std::unique_ptr<LlamaCppStream> inner) : inner_(std::move(inner)) {}
  // Unwraps two layers: an empty optional is the end of the stream, an expected without a value is
  // a failed item. A failure is handed on as an item, and the end is reported by a later call.
  runtime::Awaitable<std::optional<CompletionStreamItem>> next() override {
    auto item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return CompletionStreamItem(std::unexpected(to_stream_error(item->error())));
    co_return CompletionStreamItem(to_stream_chunk(std::move(**item)));
  }

 private:
  std::unique_ptr<LlamaCppStream> inner_;
};

// Only the token cap is carried over from the request.
GenerationLimits limits_of(const ModelRequest& request) {
  return {request.max_tokens};
}

}  // namespace

LlamaCppStream::LlamaCppStream(std::shared_ptr<detail::StreamState> state)
    : state_(std::move(state)) {}

// The producer shares the state and so keeps the receiver alive; destroying this object alone
// would not close the channel. Without leave(), a producer waiting on a full stream would never
// learn that its reader is gone.
LlamaCppStream::~LlamaCppStream() {
  state_->leave();
}

runtime::Awaitable<std::optional<LlamaCppStreamItem>> LlamaCppStream::next() {
  auto item = co_await state_->receiver.recv();
  // Only an item that arrived is counted as taken; the end of the stream frees no room.
  if (item) state_->taken();
  co_return item;
}

LlamaCppProvider::LlamaCppProvider(std::shared_ptr<detail::ProviderState> state)
    : state_(std::move(state)) {}

// Only the options are checked here. The model's path is resolved at the first load, so a missing
// model shows up then and not at construction.
std::expected<std::shared_ptr<LlamaCppProvider>, LlamaCppError> LlamaCppProvider::from_options(
    LlamaCppOptions options, ModelFilesOpener open_files) {
  if (auto valid = options.validate(); !valid) return std::unexpected(valid.error());
  if (options.base.tokenizer_repo) {
    using telemetry::field;
    VORNEK_EVENT(telemetry::Level::Warn, kLogTarget,
                 "LlamaCppOptions.base.tokenizer_repo is ignored — llama.cpp embeds the "
                 "tokenizer in the GGUF file",
                 field("tokenizer_repo", *options.base.tokenizer_repo));
  }
  auto state = std::make_shared<ProviderState>();
  state->options = std::move(options);
  state->open_files = std::move(open_files);
  return std::make_shared<LlamaCppProvider>(std::move(state));
}

const LlamaCppOptions& LlamaCppProvider::options() const noexcept {
  return state_->options;
}

// Without a configured id this is a fixed name, whatever model is loaded.
std::string LlamaCppProvider::model_id() const {
  return state_->options.base.model_id.value_or("llamacpp");
}

runtime::Awaitable<std::expected<std::shared_ptr<const LlamaCppEngine>, LlamaCppError>>
LlamaCppProvider::ensure_loaded() {
  return ensure_loaded_in(state_);
}

runtime::Awaitable<std::expected<void, LlamaCppError>> LlamaCppProvider::load_engine() {
  auto engine = co_await ensure_loaded_in(state_);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return std::expected<void, LlamaCppError>();
}

runtime::Awaitable<std::vector<LlamaCppAdapter>> LlamaCppProvider::adapter_snapshot() {
  return snapshot_of(state_);
}

runtime::Awaitable<std::expected<LlamaCppInferenceResult, LlamaCppError>>
LlamaCppProvider::generate(std::vector<LlamaCppChatMessage> messages, GenerationLimits limits) {
  // Holds the state across the suspensions below, since the provider may be destroyed meanwhile;
  // `state_` is not read after this line.
  auto state = state_;
  auto engine = co_await ensure_loaded_in(state);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto adapters = co_await snapshot_of(state);
  auto generating = runtime::run_blocking(
      [engine = std::move(*engine), adapters = std::move(adapters), messages = std::move(messages),
       limits]() mutable -> std::expected<LlamaCppInferenceResult, LlamaCppError> {
        Releasing release(engine, adapters);
        try {
          // Qualified because the plain name would find this member function first.
          return llamacpp::generate(*engine, adapters, messages, limits);
        } catch (...) {
          return std::unexpected(LlamaCppError::inference(panicked(std::current_exception())));
        }
      });
  co_return co_await std::move(generating);
}

// Returns without waiting for the load, whose failure arrives as the stream's first item. Without
// a current runtime on the calling thread the stream holds one error and then ends, as the sender
// is destroyed on return.
std::unique_ptr<LlamaCppStream> LlamaCppProvider::generate_stream(
    std::vector<LlamaCppChatMessage> messages, GenerationLimits limits) {
  // The channel itself has no limit; the count in StreamState holds the producer back, which is
  // why `produce` asks for room before each send.
  auto [sender, receiver] = runtime::unbounded_channel<LlamaCppStreamItem>();
  auto stream = std::make_shared<detail::StreamState>(std::move(receiver));
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
  if (!runtime) {
    (void)sender.send(std::unexpected(LlamaCppError::inference("no task runtime on this thread")));
  } else {
    runtime::spawn(*runtime,
                   produce(state_, stream, std::move(sender), std::move(messages), limits));
  }
  return std::make_unique<LlamaCppStream>(std::move(stream));
}

runtime::Awaitable<std::expected<void, LlmError>> LlamaCppProvider::load() {
  auto loaded = co_await load_engine();
  if (!loaded) co_return std::unexpected(to_provider_error(loaded.error()));
  co_return std::expected<void, LlmError>();
}

runtime::Awaitable<std::expected<void, LlmError>> LlamaCppProvider::unload() {
  // A running generation has its own engine and adapter references, so emptying the slot does not
  // take the model from under it.
  auto state = state_;
  // The registry is cleared before anyone can load again.
  auto slot_guard = co_await state->slot.unload();
  {
    // Taken with the slot still held, in the same order as in register_adapter; the reverse order
    // could deadlock the two. The entries hold engine references, so the model stays in memory
    // until they are cleared.
    auto registry_guard = co_await state->registry.lock.write();
    state->registry.entries.clear();
  }
  co_return std::expected<void, LlmError>();
}

runtime::Awaitable<bool> LlamaCppProvider::is_loaded() {
  auto state = state_;
  co_return co_await state->slot.is_loaded();
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> LlamaCppProvider::complete(
    ModelRequest request) {
  // Keeps the provider alive for the member coroutine awaited below, which reads `state_` once it
  // starts. The provider must therefore be owned by a shared_ptr, as from_options makes it.
  auto self = shared_from_this();
  const GenerationLimits limits = limits_of(request);
  auto result = co_await self->generate(to_llamacpp_messages(request.messages), limits);
  if (!result) co_return std::unexpected(to_provider_error(result.error()));
  co_return to_model_response(std::move(*result));
}

// The outer result always holds a stream; load and generation failures come as its items.
runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
LlamaCppProvider::stream(ModelRequest request) {
  auto self = shared_from_this();
  auto inner = self->generate_stream(to_llamacpp_messages(request.messages), limits_of(request));
  co_return std::unique_ptr<CompletionStream>(std::make_unique<ModelStream>(std::move(inner)));
}

}  // namespace vornek::llm::llamacpp
