#pragma once
// Native async iterators: streamed results that JavaScript reads with for-await.
//
// The iterator is a plain object with `next` and a [Symbol.asyncIterator] method returning the
// object itself. Every next() runs one step of the shared source through the async bridge;
// steps of one source run one at a time, in the order of the next() calls (each waits for the
// step before it), so each item goes to exactly one next(), and overlapping calls get the items
// in call order. The promise settles with {value, done}: the converted item and false, or
// undefined and true at the end (and at every later call).
//
// A source implements advance(): the next item, nullopt at the end, or an error.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/values/object.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::napi {

template <class Item>
class AsyncIteratorSource {
 public:
  virtual ~AsyncIteratorSource() = default;
  //! One step; never runs concurrently with another step of this source.
  virtual runtime::Awaitable<Result<std::optional<Item>>> advance() = 0;

  //! Takes the next turn (JavaScript thread): the end of the previous step to wait for, if any,
  //! and the sender that marks the end of this one (by being sent or dropped).
  std::pair<std::optional<runtime::OneshotReceiver<bool>>, runtime::OneshotSender<bool>>
  take_turn() {
    auto [done, done_signal] = runtime::oneshot<bool>();
    std::optional<runtime::OneshotReceiver<bool>> previous = std::move(last_turn_);
    last_turn_ = std::move(done_signal);
    return {std::move(previous), std::move(done)};
  }

 private:
  std::optional<runtime::OneshotReceiver<bool>> last_turn_;
};

//! The settled value of one next(): an item, or the end.
template <class Item>
struct IteratorStep {
  std::optional<Item> item;
};

template <class Item>
struct ToNapiValue<IteratorStep<Item>> {
  static Result<napi_value> to_napi_value(napi_env env, IteratorStep<Item> step) {
    auto result = Object::create(env);
    if (!result) return std::unexpected(std::move(result.error()));
    napi_value value;
    if (step.item) {
      auto converted = to_napi(env, std::move(*step.item));
      if (!converted) return std::unexpected(std::move(converted.error()));
      value = *converted;
    } else {
      auto undefined = get_undefined(env);
      if (!undefined) return std::unexpected(std::move(undefined.error()));
      value = *undefined;
    }
    if (auto set = result->set_field("value", value); !set)
      return std::unexpected(std::move(set.error()));
    if (auto set = result->set("done", !step.item.has_value()); !set)
      return std::unexpected(std::move(set.error()));
    return result->value();
  }
};

namespace detail {

template <class Item>
asio::awaitable<Result<IteratorStep<Item>>> iterator_step(
    std::shared_ptr<AsyncIteratorSource<Item>> source,
    std::optional<runtime::OneshotReceiver<bool>> previous, runtime::OneshotSender<bool> done) {
  if (previous) co_await previous->recv();
  Result<std::optional<Item>> outcome = co_await source->advance();
  done.send(true);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return IteratorStep<Item>{std::move(*outcome)};
}

template <class Item>
Result<napi_value> iterator_next(napi_env env, napi_callback_info info) {
  auto data = function_data(env, info);
  if (!data) return std::unexpected(std::move(data.error()));
  auto source = *static_cast<std::shared_ptr<AsyncIteratorSource<Item>>*>(*data);
  auto [previous, done] = source->take_turn();
  return execute_future<IteratorStep<Item>>(
      env, iterator_step<Item>(std::move(source), std::move(previous), std::move(done)));
}

template <class Item>
void finalize_next(napi_env, void* data, void*) {
  delete static_cast<std::shared_ptr<AsyncIteratorSource<Item>>*>(data);
}

//! Builds the iterator object around `next` (whose data the caller has prepared).
Result<napi_value> make_iterator_object(napi_env env, napi_value next);

}  // namespace detail

//! A new iterator over `source` (JavaScript thread).
template <class Item>
Result<napi_value> create_js_async_iterator(napi_env env,
                                            std::shared_ptr<AsyncIteratorSource<Item>> source) {
  auto* box = new std::shared_ptr<AsyncIteratorSource<Item>>(std::move(source));
  napi_value next;
  napi_status status = sys::napi_create_function(
      env, "next", 4, js_callback<detail::iterator_next<Item>>, box, &next);
  if (status != napi_ok) {
    delete box;
    return std::unexpected(Error(map_status(status)));
  }
  status = sys::napi_add_finalizer(env, next, box, detail::finalize_next<Item>, nullptr, nullptr);
  if (status != napi_ok) {
    delete box;
    return std::unexpected(Error(map_status(status)));
  }
  return detail::make_iterator_object(env, next);
}

}  // namespace vornek::napi
