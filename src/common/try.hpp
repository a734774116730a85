#pragma once
// Early return for expected-style results, where a chain of fallible steps would otherwise
// repeat the same two lines after every call.

#include <expected>
#include <utility>

//! Binds `var` to the result of the expression (a std::expected or alike), or returns its error.
//! The expression may hold commas (template arguments).
#define VORNEK_TRY_VALUE(var, ...) \
  auto var = (__VA_ARGS__);        \
  if (!var) return std::unexpected(std::move(var.error()))

//! The same inside a coroutine. The expression must not contain a co_await of a temporary (build
//! the awaitable in a statement of its own first).
#define VORNEK_CO_TRY_VALUE(var, ...) \
  auto var = (__VA_ARGS__);           \
  if (!var) co_return std::unexpected(std::move(var.error()))

//! Assigns the value of the expression (a std::expected or alike) to `target`, or returns its
//! error. The expression may hold commas (template arguments).
#define VORNEK_TRY_ASSIGN(target, ...)                                                      \
  do {                                                                                      \
    auto vornek_try_result_ = (__VA_ARGS__);                                                \
    if (!vornek_try_result_) return std::unexpected(std::move(vornek_try_result_.error())); \
    (target) = std::move(*vornek_try_result_);                                              \
  } while (false)
