/*
 * Carries bytes and typed arrays between JavaScript and native code. Reading pins the JavaScript
 * object with a JsRef and records its pointer and length. Writing takes one of three paths: a
 * reference from the same environment yields the original object, one from elsewhere is copied
 * into native storage and converted again, and native storage becomes new JavaScript memory. Plain
 * number arrays are built by a small script function cached per environment.
 */
#include "napi/values/buffer.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "common/try.hpp"
#include "napi/env_state.hpp"
#include "napi/values/function.hpp"

namespace vornek::napi {

std::string_view typed_array_kind_name(int kind) {
  // Indexed by the numeric napi_typedarray_type, so the order must match that enum: 7 gives
  // "Float32", and 11 is past the end and gives "Unknown".
  static constexpr std::array<std::string_view, 11> kNames = {
      "Int8",   "Uint8",   "Uint8Clamped", "Int16",    "Uint16",   "Int32",
      "Uint32", "Float32", "Float64",      "BigInt64", "BigUint64"};
  return kind >= 0 && kind < static_cast<int>(kNames.size()) ? kNames[kind] : "Unknown";
}

// data_ reads owned_, which works because owned_ is declared first and so initialised first.
// Moving the vector later keeps its heap block, so data_ stays valid when the Buffer moves.
Buffer::Buffer(std::vector<std::uint8_t> bytes)
    : owned_(std::move(bytes)), data_(owned_.data()), length_(owned_.size()) {}

namespace {

// A loop over a preallocated array: V8 runs it many times faster than Array.from, which goes
// through the iterator protocol, and it keeps the array's elements unboxed.
constexpr std::string_view kByteArrayMakerSource = R"((function (bytes) {
  const numbers = new Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) numbers[i] = bytes[i];
  return numbers;
}))";

Result<napi_value> byte_array_maker(napi_env env) {
  std::shared_ptr<EnvState> state = env_state(env);
  napi_value maker = nullptr;
  napi_status status = napi_ok;
  // The script runs on the first request in an environment; later ones fetch the function through
  // the strong reference. If the script fails, the slot stays null and the next request tries
  // again.
  if (state->byte_array_maker == nullptr) {
    status = run_source(env, kByteArrayMakerSource, &maker);
    if (status == napi_ok)
      status = sys::napi_create_reference(env, maker, 1, &state->byte_array_maker);
  } else {
    status = sys::napi_get_reference_value(env, state->byte_array_maker, &maker);
  }
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Create the byte array maker failed"));
  return maker;
}

}  // namespace

Result<napi_value> byte_number_array(napi_env env, std::span<const std::uint8_t> bytes) {
  VORNEK_TRY_VALUE(maker, byte_array_maker(env));
  napi_value copy = nullptr;
  napi_value undefined = nullptr;
  napi_value numbers = nullptr;
  // The span is only borrowed, so JavaScript gets a temporary copy instead of a pointer into it.
  // Each later step runs only if the one before succeeded, so the first failure is the one
  // reported.
  napi_status status =
      sys::napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &copy);
  if (status == napi_ok) status = sys::napi_get_undefined(env, &undefined);
  if (status == napi_ok)
    status = sys::napi_call_function(env, undefined, *maker, 1, &copy, &numbers);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Create an array of bytes failed"));
  return numbers;
}

Result<Buffer> FromNapiValue<Buffer>::from_napi_value(napi_env env, napi_value value) {
  napi_status status;
  JsRef ref = JsRef::create(env, value, RefKind::Buffer, &status);
  if (!ref) return std::unexpected(napi_failure(status, "Failed to create reference from Buffer"));
  void* data = nullptr;
  std::size_t length = 0;
  status = sys::napi_get_buffer_info(env, value, &data, &length);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to get Buffer pointer and length"));
  Buffer buffer;
  buffer.ref_ = std::move(ref);
  // An empty Buffer keeps a null pointer and zero length whatever address Node gave. ref_ is still
  // set, so handing it back returns the same object.
  if (data != nullptr && length != 0) {
    buffer.data_ = static_cast<std::uint8_t*>(data);
    buffer.length_ = length;
  }
  return buffer;
}

namespace {

// Up to this size a native Buffer reaches JavaScript as a copy of its bytes: the copy costs less
// than an external buffer's finalizer, which each one otherwise runs when collected (a tenth of
// the JavaScript thread's time where a small Buffer crosses per message). Larger ones are handed
// over without a copy.
constexpr std::size_t kCopiedBufferLimit = 4096;

// A new JavaScript Buffer holding a copy of `length` bytes at `data` (none for an empty one).
Result<napi_value> copied_buffer(napi_env env, const std::uint8_t* data, std::size_t length) {
  napi_value out;
  void* ignored;
  // An empty Buffer may have a null data pointer, so that case never passes the pointer to Node.
  napi_status status = length == 0
                           ? sys::napi_create_buffer(env, 0, &ignored, &out)
                           : sys::napi_create_buffer_copy(env, length, data, &ignored, &out);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to create napi buffer"));
  return out;
}

}  // namespace

Result<napi_value> ToNapiValue<Buffer>::to_napi_value(napi_env env, Buffer buffer) {
  napi_value out;
  if (buffer.ref_ && !(buffer.ref_.usable_here() && buffer.ref_.env() == env)) {
    // Another environment's Buffer cannot cross into this one: this one gets a copy of its
    // bytes, and the original reference goes back to its own thread.
    if (buffer.ref_.owner()->closing()) {
      // The bytes belong to the owner's environment and may go away with it, so they are not read
      // once it is closing.
      return std::unexpected(
          Error(Status::GenericFailure, "Failed to get Buffer value from reference"));
    }
    // The copy has no ref_, so this second pass goes straight to the native path and cannot
    // recurse again.
    return to_napi(env,
                   Buffer(std::vector<std::uint8_t>(buffer.data_, buffer.data_ + buffer.length_)));
  }
  if (buffer.ref_) {
    // Handing a JavaScript Buffer back gives the very same object.
    napi_ref raw = buffer.ref_.get();
    napi_status status = sys::napi_get_reference_value(env, raw, &out);
    if (status != napi_ok)
      return std::unexpected(napi_failure(status, "Failed to get Buffer value from reference"));
    status = sys::napi_delete_reference(env, raw);
    if (status != napi_ok) {
      return std::unexpected(
          napi_failure(status, "Failed to delete Buffer reference in Buffer::to_napi_value"));
    }
    // The reference was deleted just above, so ref_ has to give it up or it would be released
    // twice. `out` is a handle of its own and stays usable.
    buffer.ref_.take();
    return out;
  }
  // The limit is inclusive: 4096 bytes are copied, 4097 go out as external memory.
  if (buffer.length_ <= kCopiedBufferLimit) return copied_buffer(env, buffer.data_, buffer.length_);
  // The Buffer moves to the heap because it owns the bytes JavaScript will read; the finalizer
  // deletes it when the JavaScript object is collected. Pointer and length come from the box,
  // since the move has emptied `buffer`.
  auto* boxed = new Buffer(std::move(buffer));
  napi_status status = sys::napi_create_external_buffer(
      env, boxed->length_, boxed->data_,
      [](napi_env, void*, void* hint) { delete static_cast<Buffer*>(hint); }, boxed, &out);
  if (status == napi_ok) return out;
  // Node did not take the box, so it is freed here on both exits, after the fallback copy has read
  // from it.
  std::unique_ptr<Buffer> owned(boxed);
  if (status == napi_no_external_buffers_allowed)
    return copied_buffer(env, owned->data_, owned->length_);
  return std::unexpected(napi_failure(status, "Failed to create napi buffer"));
}

template <class Elem, napi_typedarray_type Kind>
Result<TypedArray<Elem, Kind>> TypedArray<Elem, Kind>::from_napi_value(napi_env env,
                                                                       napi_value value) {
  napi_status status;
  JsRef ref = JsRef::create(env, value, RefKind::ArrayBuffer, &status);
  if (!ref)
    return std::unexpected(napi_failure(status, "Failed to create reference from TypedArray"));
  napi_typedarray_type kind;
  std::size_t length = 0;
  void* data = nullptr;
  napi_value arraybuffer;
  std::size_t byte_offset = 0;
  status =
      sys::napi_get_typedarray_info(env, value, &kind, &length, &data, &arraybuffer, &byte_offset);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get TypedArray info failed"));
  // Elem is fixed at compile time, so the cast below is right only for a matching kind. A
  // Float64Array passed for a Float32Array fails with "Expected Float32Array, got Float64Array".
  if (kind != Kind) {
    return std::unexpected(Error(
        Status::InvalidArg, fmt::format("Expected {}Array, got {}Array",
                                        typed_array_kind_name(Kind), typed_array_kind_name(kind))));
  }
  TypedArray out;
  out.ref_ = std::move(ref);
  // Node's pointer already includes the byte offset, so byte_offset_ must not be added to it
  // again. The length counts elements, not bytes.
  out.data_ = static_cast<Elem*>(data);
  out.length_ = length;
  out.byte_offset_ = byte_offset;
  return out;
}

template <class Elem, napi_typedarray_type Kind>
Result<napi_value> TypedArray<Elem, Kind>::to_napi_value(napi_env env, TypedArray array) {
  napi_value out;
  if (array.ref_ && !(array.ref_.usable_here() && array.ref_.env() == env)) {
    // Another environment's array: this one gets a copy of its elements.
    if (array.ref_.owner()->closing()) {
      return std::unexpected(
          Error(Status::GenericFailure, "Failed to get reference from ArrayBuffer"));
    }
    // The copy has no ref_, so the second pass takes the native path.
    return to_napi_value(env,
                         TypedArray(std::vector<Elem>(array.data_, array.data_ + array.length_)));
  }
  if (array.ref_) {
    napi_ref raw = array.ref_.get();
    napi_status status = sys::napi_get_reference_value(env, raw, &out);
    if (status != napi_ok)
      return std::unexpected(napi_failure(status, "Failed to get reference from ArrayBuffer"));
    status = sys::napi_delete_reference(env, raw);
    if (status != napi_ok) {
      return std::unexpected(
          napi_failure(status, "Failed to delete reference in ArrayBuffer::to_napi_value"));
    }
    array.ref_.take();
    return out;
  }
  // Read before the move below, which resets the array's length to zero; the final typed array
  // call still needs it.
  const std::size_t length = array.length_;
  napi_value arraybuffer;
  if (length == 0) {
    void* ignored;
    napi_status status = sys::napi_create_arraybuffer(env, 0, &ignored, &arraybuffer);
    if (status != napi_ok)
      return std::unexpected(napi_failure(status, "Create external arraybuffer failed"));
  } else {
    // An ArrayBuffer is sized in bytes and the typed array over it in elements: 3 floats make 12
    // bytes but a length of 3. No size limit applies here, so every non-empty native array is
    // first offered as external memory.
    const std::size_t byte_length = length * sizeof(Elem);
    auto* boxed = new TypedArray(std::move(array));
    napi_status status = sys::napi_create_external_arraybuffer(
        env, boxed->data_, byte_length,
        [](napi_env, void*, void* hint) { delete static_cast<TypedArray*>(hint); }, boxed,
        &arraybuffer);
    if (status != napi_ok) {
      // Keeps the source elements alive until the memcpy is done; the release action, if there is
      // one, then runs at the end of this block.
      std::unique_ptr<TypedArray> owned(boxed);
      if (status != napi_no_external_buffers_allowed) {
        return std::unexpected(napi_failure(status, "Create external arraybuffer failed"));
      }
      void* copy = nullptr;
      status = sys::napi_create_arraybuffer(env, byte_length, &copy, &arraybuffer);
      if (status != napi_ok)
        return std::unexpected(napi_failure(status, "Create external arraybuffer failed"));
      std::memcpy(copy, owned->data_, byte_length);
    }
  }
  napi_status status = sys::napi_create_typedarray(env, Kind, length, arraybuffer, 0, &out);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Create TypedArray failed"));
  return out;
}

// The member definitions live in this source file, so another element kind needs its own
// instantiation here, matching an extern declaration in the header.
template class TypedArray<std::uint8_t, napi_uint8_array>;
template class TypedArray<float, napi_float32_array>;

}  // namespace vornek::napi
