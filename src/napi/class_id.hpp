#pragma once
// The fixed 128-bit identity of a native class: every registration of one class carries it,
// and it doubles as the Node-API type tag that proves an object wraps that class.

#include <compare>
#include <cstdint>
#include <string_view>

namespace vornek::napi {

struct ClassId {
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;

  friend constexpr auto operator<=>(const ClassId&, const ClassId&) = default;

  //! Derived from the native type's full path ("vornek_node::core::session_ref::JsRegistryKey"):
  //! two 64-bit FNV-1a hashes with different offsets.
  static constexpr ClassId of(std::string_view native_path) {
    std::uint64_t a = 0xcbf29ce484222325ull;
    std::uint64_t b = 0x84222325cbf29ce4ull;
    for (char c : native_path) {
      a = (a ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
      b = (b ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
      b ^= b >> 29;
    }
    return ClassId{a, b};
  }
};

struct ClassIdHash {
  std::size_t operator()(const ClassId& id) const noexcept {
    return static_cast<std::size_t>(id.lower ^ (id.upper * 0x9e3779b97f4a7c15ull));
  }
};

}  // namespace vornek::napi
