#pragma once
// Bytes and samples between JavaScript and native code.
//
// A Buffer or typed array taken from JavaScript is a view of JavaScript's own memory, kept alive
// by a persistent reference (released on its environment's JavaScript thread, see JsRef). One
// made natively owns its bytes and hands them to JavaScript without a copy (external memory)
// when it is larger than 4 KiB, copying where Node refuses external memory; a smaller one is
// copied, which costs less than the external buffer's finalizer.
//
// A view taken from JavaScript is JavaScript's own memory: it stays valid while its environment
// lives and JavaScript does not detach it (transferring its ArrayBuffer). Code that keeps bytes
// beyond the call that received them, where a worker may end meanwhile, copies them first.
// Handed to another environment, a view becomes a copy there.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "napi/values/primitives.hpp"

namespace vornek::napi {

class Buffer {
 public:
  Buffer() = default;
  //! A native Buffer owning `bytes`.
  explicit Buffer(std::vector<std::uint8_t> bytes);
  Buffer(Buffer&& other) noexcept { *this = std::move(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      ref_ = std::move(other.ref_);
      owned_ = std::move(other.owned_);
      data_ = std::exchange(other.data_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }

  std::span<const std::uint8_t> bytes() const { return {data_, length_}; }
  std::span<std::uint8_t> mutable_bytes() { return {data_, length_}; }
  std::size_t size() const { return length_; }
  bool from_js() const { return static_cast<bool>(ref_); }

 private:
  friend struct FromNapiValue<Buffer>;
  friend struct ToNapiValue<Buffer>;

  JsRef ref_;                        //!< set for a Buffer taken from JavaScript
  std::vector<std::uint8_t> owned_;  //!< the bytes of a native Buffer
  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
};

template <>
struct FromNapiValue<Buffer> {
  static Result<Buffer> from_napi_value(napi_env env, napi_value value);
};
template <>
struct ToNapiValue<Buffer> {
  static Result<napi_value> to_napi_value(napi_env env, Buffer buffer);
};

//! A new plain array holding each of `bytes` as a number (JavaScript thread): the JSON form of
//! bytes, made without a JSON tree and without a Node-API call per element.
Result<napi_value> byte_number_array(napi_env env, std::span<const std::uint8_t> bytes);

//! A typed array of one element kind (Uint8Array, Float32Array).
template <class Elem, napi_typedarray_type Kind>
class TypedArray {
 public:
  using ReleaseAction = std::move_only_function<void(Elem* data, std::size_t length)>;

  TypedArray() = default;
  //! A native array owning `elements`.
  explicit TypedArray(std::vector<Elem> elements)
      : owned_(std::move(elements)), data_(owned_.data()), length_(owned_.size()) {}
  //! A native array over memory owned elsewhere; `release` runs once when it is dropped.
  TypedArray(Elem* data, std::size_t length, ReleaseAction release)
      : release_(std::move(release)), data_(data), length_(length) {}
  TypedArray(TypedArray&& other) noexcept { *this = std::move(other); }
  TypedArray& operator=(TypedArray&& other) noexcept {
    if (this != &other) {
      run_release();
      ref_ = std::move(other.ref_);
      release_ = std::move(other.release_);
      owned_ = std::move(other.owned_);
      data_ = std::exchange(other.data_, nullptr);
      length_ = std::exchange(other.length_, 0);
      byte_offset_ = std::exchange(other.byte_offset_, 0);
      other.release_ = nullptr;
    }
    return *this;
  }
  ~TypedArray() { run_release(); }

  std::span<const Elem> elements() const { return {data_, length_}; }
  std::size_t size() const { return length_; }
  std::size_t byte_offset() const { return byte_offset_; }
  bool from_js() const { return static_cast<bool>(ref_); }

  static Result<TypedArray> from_napi_value(napi_env env, napi_value value);
  static Result<napi_value> to_napi_value(napi_env env, TypedArray array);

 private:
  void run_release() {
    if (release_) {
      auto action = std::move(release_);
      release_ = nullptr;
      action(data_, length_);
    }
  }

  JsRef ref_;
  ReleaseAction release_;
  std::vector<Elem> owned_;
  Elem* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t byte_offset_ = 0;
};

using Uint8Array = TypedArray<std::uint8_t, napi_uint8_array>;
using Float32Array = TypedArray<float, napi_float32_array>;

template <class Elem, napi_typedarray_type Kind>
struct FromNapiValue<TypedArray<Elem, Kind>> {
  static Result<TypedArray<Elem, Kind>> from_napi_value(napi_env env, napi_value value) {
    return TypedArray<Elem, Kind>::from_napi_value(env, value);
  }
};
template <class Elem, napi_typedarray_type Kind>
struct ToNapiValue<TypedArray<Elem, Kind>> {
  static Result<napi_value> to_napi_value(napi_env env, TypedArray<Elem, Kind> array) {
    return TypedArray<Elem, Kind>::to_napi_value(env, std::move(array));
  }
};

//! "Int8", "Uint8", …, "BigUint64", or "Unknown": the kind's name as errors show it.
std::string_view typed_array_kind_name(int kind);

extern template class TypedArray<std::uint8_t, napi_uint8_array>;
extern template class TypedArray<float, napi_float32_array>;

}  // namespace vornek::napi
