#pragma once
// The boundary where libtorch's exceptions become values: the training library's functions
// answer errors, while torch throws them.

#include <ATen/ATen.h>

#include <exception>
#include <expected>
#include <type_traits>

#include "tensor/error.hpp"

namespace vornek::train {

//! What `body` answers, with an exception that torch throws on the way turned into the library
//! error of its text.
template <class T, class Body>
std::expected<T, tensor::TensorError> guarded(Body&& body) {
  try {
    if constexpr (std::is_void_v<T>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const c10::Error& e) {
    return std::unexpected(tensor::TensorError::library(e.what_without_backtrace()));
  } catch (const std::exception& e) {
    return std::unexpected(tensor::TensorError::library(e.what()));
  }
}

}  // namespace vornek::train
