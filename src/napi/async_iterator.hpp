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
// A source implements advance(): the next item, nullopt at the end, or an error. An iterator
// made with IteratorReturn::Closes also has `return()`, for sources that hold something worth
// letting go early (a file, a transfer): a for-await loop left by `break` calls it. It takes its
// turn after the next() calls before it, closes the source and settles as the end; the source
// answers the end from then on.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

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
  //! Lets go of what the source holds, in its own turn; later steps answer the end. Only an
  //! iterator that closes calls it.
  virtual void close() {}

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
asio::awaitable<Result<IteratorStep<Item>>> closing_step(
    std::shared_ptr<AsyncIteratorSource<Item>> source,
    std::optional<runtime::OneshotReceiver<bool>> previous, runtime::OneshotSender<bool> done) {
  if (previous) co_await previous->recv();
  source->close();
  done.send(true);
  co_return IteratorStep<Item>{};
}

template <class Item>
using SourceBox = std::shared_ptr<AsyncIteratorSource<Item>>;

template <class Item>
Result<SourceBox<Item>> source_of_call(napi_env env, napi_callback_info info) {
  auto data = function_data(env, info);
  if (!data) return std::unexpected(std::move(data.error()));
  return *static_cast<SourceBox<Item>*>(*data);
}

template <class Item>
Result<napi_value> iterator_next(napi_env env, napi_callback_info info) {
  auto source = source_of_call<Item>(env, info);
  if (!source) return std::unexpected(std::move(source.error()));
  auto [previous, done] = (*source)->take_turn();
  return execute_future<IteratorStep<Item>>(
      env, iterator_step<Item>(std::move(*source), std::move(previous), std::move(done)));
}

template <class Item>
Result<napi_value> iterator_return(napi_env env, napi_callback_info info) {
  auto source = source_of_call<Item>(env, info);
  if (!source) return std::unexpected(std::move(source.error()));
  auto [previous, done] = (*source)->take_turn();
  return execute_future<IteratorStep<Item>>(
      env, closing_step<Item>(std::move(*source), std::move(previous), std::move(done)));
}

template <class Item>
void finalize_source_box(napi_env, void* data, void*) {
  delete static_cast<SourceBox<Item>*>(data);
}

//! A function `name` whose data is one share of `source`, released when it is collected.
template <class Item>
Result<napi_value> source_function(napi_env env, std::string_view name, napi_callback callback,
                                   const SourceBox<Item>& source) {
  auto* box = new SourceBox<Item>(source);
  napi_value function;
  napi_status status =
      sys::napi_create_function(env, name.data(), name.size(), callback, box, &function);
  if (status == napi_ok) {
    status = sys::napi_add_finalizer(env, function, box, finalize_source_box<Item>, nullptr,
                                     nullptr);
  }
  if (status != napi_ok) {
    delete box;
    return std::unexpected(Error(map_status(status)));
  }
  return function;
}

//! Builds the iterator object around `next` and, when given, `return` (whose data the caller
//! has prepared).
Result<napi_value> make_iterator_object(napi_env env, napi_value next, napi_value return_function);

}  // namespace detail

//! Whether an iterator has `return()` (see above).
enum class IteratorReturn : bool { None, Closes };

//! A new iterator over `source` (JavaScript thread).
template <class Item>
Result<napi_value> create_js_async_iterator(napi_env env,
                                            std::shared_ptr<AsyncIteratorSource<Item>> source,
                                            IteratorReturn with_return = IteratorReturn::None) {
  auto next = detail::source_function<Item>(env, "next", js_callback<detail::iterator_next<Item>>,
                                            source);
  if (!next) return std::unexpected(std::move(next.error()));
  napi_value return_function = nullptr;
  if (with_return == IteratorReturn::Closes) {
    auto made = detail::source_function<Item>(
        env, "return", js_callback<detail::iterator_return<Item>>, source);
    if (!made) return std::unexpected(std::move(made.error()));
    return_function = *made;
  }
  return detail::make_iterator_object(env, *next, return_function);
}

}  // namespace vornek::napi
