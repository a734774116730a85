#pragma once
// Native async iterators: streamed results that JavaScript reads with for-await.
//
// The iterator is a plain object with `next` and a [Symbol.asyncIterator] method returning the
// object itself. The calls of next() are answered in call order, each with one item of the
// source; the promise settles with {value, done}: the converted item and false, or undefined and
// true at the end (and at every later call).
//
// A source implements advance(): the next item, nullopt at the end, or an error. Steps of one
// source run one at a time on the task runtime, while calls wait. What a source has at hand
// besides (advance_if_ready()) is taken in the same step, and the items cross to the JavaScript
// thread together: the calls after it are answered there at once, without a trip through the
// runtime, until they are used up. The iterator's own next() is JavaScript: it takes such a run
// in one native call, which converts its items there and then, and answers the calls after it
// from there, without a native call each. An error is the last item of such a run.
//
// An iterator made with IteratorReturn::Closes also has `return()`, for sources that hold
// something worth letting go early (a file, a transfer): a for-await loop left by `break` calls
// it. It takes its turn after the next() calls before it, drops the items taken and not yet
// handed out, closes the source and settles as the end; the source answers the end from then on.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/deferred.hpp"
#include "napi/values/object.hpp"

namespace vornek::napi {

template <class Item>
class AsyncIteratorSource {
 public:
  virtual ~AsyncIteratorSource() = default;
  //! One step; never runs concurrently with another step of this source.
  virtual runtime::Awaitable<Result<std::optional<Item>>> advance() = 0;
  //! The next step when its outcome is at hand without waiting: an item, or a failure (which
  //! ends the run); nothing when a step would wait. Never the end: advance() answers that. Asked
  //! right after advance() succeeded, in the same step, until it answers nothing.
  virtual std::optional<Result<Item>> advance_if_ready() { return std::nullopt; }
  //! Lets go of what the source holds, in its own turn; later steps answer the end. Only an
  //! iterator that closes calls it.
  virtual void close() {}
};

//! The settled value of one next(): an item, or the end.
template <class Item>
struct IteratorStep {
  std::optional<Item> item;
};

//! {value, done}, as a JavaScript iterator's result has them: own data properties in that order,
//! made by the key list's object factory (one call per step, where setting the two keys one by
//! one moves every step's object through two new shapes). `value` is the converted item, or
//! undefined at the end.
Result<napi_value> iterator_result(napi_env env, napi_value value, bool done);
//! The last step's result: {value: undefined, done: true}.
Result<napi_value> iterator_end(napi_env env);

template <class Item>
struct ToNapiValue<IteratorStep<Item>> {
  static Result<napi_value> to_napi_value(napi_env env, IteratorStep<Item> step) {
    if (!step.item) return iterator_end(env);
    auto converted = to_napi(env, std::move(*step.item));
    if (!converted) return std::unexpected(std::move(converted.error()));
    return iterator_result(env, *converted, false);
  }
};

namespace detail {

// The most items one step takes from a source: what crosses to the JavaScript thread together.
inline constexpr std::size_t kItemsPerStep = 64;

template <class Item>
using StepOutcome = Result<std::optional<Item>>;

template <class Item>
Result<IteratorStep<Item>> step_of(StepOutcome<Item> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return IteratorStep<Item>{std::move(*outcome)};
}

// What one iterator's functions and its running step share.
template <class Item>
struct IteratorState {
  // A call of next() or return() waiting for its turn.
  struct Call {
    JsDeferred<IteratorStep<Item>> deferred;
    bool closes = false;  // return()
  };
  // A call whose turn has come, with its answer.
  struct Answer {
    Call call;
    StepOutcome<Item> outcome;
  };

  explicit IteratorState(std::shared_ptr<AsyncIteratorSource<Item>> from)
      : source(std::move(from)) {}

  std::mutex lock;
  const std::shared_ptr<AsyncIteratorSource<Item>> source;
  std::deque<StepOutcome<Item>> ready;  // taken from the source, not yet handed out
  std::deque<Call> waiting;             // in call order
  bool stepping = false;                // a task answers the waiting calls, while any wait
};

template <class Item>
using StateBox = std::shared_ptr<IteratorState<Item>>;

// The calls whose turn has come: each next() with the first item at hand, each return() in its
// place (which drops the items at hand).
template <class Item>
std::vector<typename IteratorState<Item>::Answer> answers_at_hand(IteratorState<Item>& state) {
  std::vector<typename IteratorState<Item>::Answer> answers;
  while (!state.waiting.empty()) {
    auto& call = state.waiting.front();
    if (call.closes) {
      state.ready.clear();
      answers.push_back({std::move(call), StepOutcome<Item>(std::nullopt)});
    } else if (!state.ready.empty()) {
      answers.push_back({std::move(call), std::move(state.ready.front())});
      state.ready.pop_front();
    } else {
      break;
    }
    state.waiting.pop_front();
  }
  return answers;
}

// One step of the source: its next outcome and, after an item, those at hand behind it.
template <class Item>
asio::awaitable<std::vector<StepOutcome<Item>>> take_step(AsyncIteratorSource<Item>& source) {
  std::vector<StepOutcome<Item>> taken;
  taken.push_back(co_await source.advance());
  if (!taken.back() || !*taken.back()) co_return taken;
  while (taken.size() < kItemsPerStep) {
    std::optional<Result<Item>> more = source.advance_if_ready();
    if (!more) break;
    const bool failed = !*more;
    taken.push_back(failed ? StepOutcome<Item>(std::unexpected(std::move(more->error())))
                           : StepOutcome<Item>(std::move(**more)));
    if (failed) break;
  }
  co_return taken;
}

// Answers the waiting calls in order, stepping the source while a next() finds nothing at hand;
// ends when no call waits. The source is only touched here while `stepping` holds.
template <class Item>
asio::awaitable<void> answer_calls(StateBox<Item> state) {
  for (;;) {
    std::vector<typename IteratorState<Item>::Answer> answers;
    {
      std::lock_guard guard(state->lock);
      answers = answers_at_hand(*state);
      if (answers.empty() && state->waiting.empty()) {
        state->stepping = false;
        co_return;
      }
    }
    if (answers.empty()) {
      std::vector<StepOutcome<Item>> taken = co_await take_step(*state->source);
      std::lock_guard guard(state->lock);
      for (auto& outcome : taken) state->ready.push_back(std::move(outcome));
      continue;
    }
    for (auto& answer : answers) {
      if (answer.call.closes) state->source->close();
      auto step = step_of<Item>(std::move(answer.outcome));
      if (step) {
        std::move(answer.call.deferred).resolve(std::move(*step));
      } else {
        std::move(answer.call.deferred).reject(std::move(step.error()));
      }
    }
  }
}

// A step that ends abnormally fails every call still waiting; the iterator stays usable.
template <class Item>
void start_answering(StateBox<Item> state) {
  std::weak_ptr<IteratorState<Item>> watched = state;
  spawn_with_watcher(answer_calls<Item>(std::move(state)),
                     [watched = std::move(watched)](std::string reason) {
                       auto state = watched.lock();
                       if (!state) return;
                       std::deque<typename IteratorState<Item>::Call> failed;
                       {
                         std::lock_guard guard(state->lock);
                         failed.swap(state->waiting);
                         state->stepping = false;
                       }
                       for (auto& call : failed)
                         std::move(call.deferred).reject(Error(Status::GenericFailure, reason));
                     });
}

template <class Item>
Result<StateBox<Item>> state_of_call(napi_env env, napi_callback_info info) {
  auto data = function_data(env, info);
  if (!data) return std::unexpected(std::move(data.error()));
  return *static_cast<StateBox<Item>*>(*data);
}

// Queues a call behind the others and makes sure a task answers them (JavaScript thread).
template <class Item>
Result<napi_value> wait_for_turn(napi_env env, const StateBox<Item>& state, bool closes) {
  auto made = JsDeferred<IteratorStep<Item>>::create(env);
  if (!made) return std::unexpected(std::move(made.error()));
  auto [deferred, promise] = std::move(*made);
  bool start = false;
  {
    std::lock_guard guard(state->lock);
    state->waiting.push_back({std::move(deferred), closes});
    start = !std::exchange(state->stepping, true);
  }
  if (start) start_answering<Item>(state);
  return promise;
}

template <class Item>
Result<napi_value> iterator_next(napi_env env, napi_callback_info info) {
  auto state = state_of_call<Item>(env, info);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<StepOutcome<Item>> at_hand;
  {
    std::lock_guard guard((*state)->lock);
    if (!(*state)->stepping && !(*state)->ready.empty()) {
      at_hand.emplace(std::move((*state)->ready.front()));
      (*state)->ready.pop_front();
    }
  }
  if (at_hand) return settled_promise<IteratorStep<Item>>(env, step_of<Item>(std::move(*at_hand)));
  return wait_for_turn<Item>(env, *state, /*closes=*/false);
}

// The next() of the iterator's JavaScript side (JavaScript thread): the steps at hand, which
// that side hands out to the next() calls after it without coming back here, or else the
// promise of this call's step, as iterator_next() answers it. Steps are taken only while no task
// steps the source: they are then the oldest steps not handed out, and no call waits. They come
// as an array of the steps' results; a step that fails (in the source or in its conversion)
// leaves a hole there and its rejection reason at the same index of the array's `failures`.
template <class Item>
Result<napi_value> iterator_take(napi_env env, napi_callback_info info) {
  auto state = state_of_call<Item>(env, info);
  if (!state) return std::unexpected(std::move(state.error()));
  std::deque<StepOutcome<Item>> taken;
  {
    std::lock_guard guard((*state)->lock);
    if (!(*state)->stepping) taken.swap((*state)->ready);
  }
  if (taken.empty()) return wait_for_turn<Item>(env, *state, /*closes=*/false);
  auto steps = Array::create(env, static_cast<std::uint32_t>(taken.size()));
  if (!steps) return std::unexpected(std::move(steps.error()));
  // A failure's reason is taken at once: a conversion may have left an exception pending, which
  // is that step's reason and would fail every later call here.
  std::vector<std::pair<std::uint32_t, napi_value>> failures;
  for (std::uint32_t i = 0; i < taken.size(); ++i) {
    auto step = step_of<Item>(std::move(taken[i]));
    Result<napi_value> value = step ? converted_outcome(env, std::move(*step))
                                    : Result<napi_value>(std::unexpected(std::move(step.error())));
    Result<void> placed = value ? steps->set_element(i, *value)
                                : Result<void>(std::unexpected(std::move(value.error())));
    if (!placed) failures.emplace_back(i, rejection_reason(env, std::move(placed.error())));
  }
  if (!failures.empty()) {
    auto reasons = Array::create(env, 0);
    if (!reasons) return std::unexpected(std::move(reasons.error()));
    for (const auto& [index, reason] : failures) {
      if (auto set = reasons->set_element(index, reason); !set)
        return std::unexpected(std::move(set.error()));
    }
    napi_status status =
        sys::napi_set_named_property(env, steps->value(), "failures", reasons->value());
    if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  }
  return steps->value();
}

template <class Item>
Result<napi_value> iterator_return(napi_env env, napi_callback_info info) {
  auto found = state_of_call<Item>(env, info);
  if (!found) return std::unexpected(std::move(found.error()));
  StateBox<Item> state = std::move(*found);
  std::deque<StepOutcome<Item>> dropped;
  bool close_now = false;
  {
    std::lock_guard guard(state->lock);
    // No call waits: the source is closed here and now, and no step starts meanwhile.
    close_now = !std::exchange(state->stepping, true);
    if (close_now) dropped.swap(state->ready);
  }
  if (!close_now) return wait_for_turn<Item>(env, state, /*closes=*/true);
  state->source->close();
  bool calls_came = false;
  {
    std::lock_guard guard(state->lock);
    calls_came = !state->waiting.empty();  // made by what close() ran, if anything
    if (!calls_came) state->stepping = false;
  }
  if (calls_came) start_answering<Item>(state);
  return settled_promise<IteratorStep<Item>>(env, IteratorStep<Item>{});
}

template <class Item>
void finalize_state_box(napi_env, void* data, void*) {
  delete static_cast<StateBox<Item>*>(data);
}

//! A function `name` whose data is one share of `state`, released when it is collected.
template <class Item>
Result<napi_value> state_function(napi_env env, std::string_view name, napi_callback callback,
                                  const StateBox<Item>& state) {
  auto* box = new StateBox<Item>(state);
  napi_value function;
  napi_status status =
      sys::napi_create_function(env, name.data(), name.size(), callback, box, &function);
  if (status == napi_ok) {
    status =
        sys::napi_add_finalizer(env, function, box, finalize_state_box<Item>, nullptr, nullptr);
  }
  if (status != napi_ok) {
    delete box;
    return std::unexpected(Error(map_status(status)));
  }
  return function;
}

//! The iterator's JavaScript side, made once per environment; null where it could not be made.
napi_value iterator_maker(napi_env env);
//! The iterator object of the JavaScript side, around `take` (iterator_take) and, when given,
//! `return` (whose data the caller has prepared).
Result<napi_value> js_iterator_object(napi_env env, napi_value maker, napi_value take,
                                      napi_value return_function);
//! The iterator object made in native code alone, where the JavaScript side could not be made:
//! every next() is a native call.
Result<napi_value> native_iterator_object(napi_env env, napi_value next,
                                          napi_value return_function);

}  // namespace detail

//! Whether an iterator has `return()` (see above).
enum class IteratorReturn : bool { None, Closes };

//! A new iterator over `source` (JavaScript thread).
template <class Item>
Result<napi_value> create_js_async_iterator(napi_env env,
                                            std::shared_ptr<AsyncIteratorSource<Item>> source,
                                            IteratorReturn with_return = IteratorReturn::None) {
  auto state = std::make_shared<detail::IteratorState<Item>>(std::move(source));
  napi_value return_function = nullptr;
  if (with_return == IteratorReturn::Closes) {
    auto made = detail::state_function<Item>(env, "return",
                                             js_callback<detail::iterator_return<Item>>, state);
    if (!made) return std::unexpected(std::move(made.error()));
    return_function = *made;
  }
  if (napi_value maker = detail::iterator_maker(env); maker != nullptr) {
    auto take =
        detail::state_function<Item>(env, "take", js_callback<detail::iterator_take<Item>>, state);
    if (!take) return std::unexpected(std::move(take.error()));
    return detail::js_iterator_object(env, maker, *take, return_function);
  }
  auto next =
      detail::state_function<Item>(env, "next", js_callback<detail::iterator_next<Item>>, state);
  if (!next) return std::unexpected(std::move(next.error()));
  return detail::native_iterator_object(env, *next, return_function);
}

}  // namespace vornek::napi
