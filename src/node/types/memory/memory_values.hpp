#pragma once
// The native values of the memory classes. A back-end object holds one shared back-end; every
// `Memory` and `RetryMemoryBackend` made from it holds another owner of that same back-end, so
// all of them see the same entries. The abstract bases hold nothing: their wrap only marks an
// object as built by the class's constructor.

#include <cstdint>
#include <memory>
#include <string_view>

#include "napi/error.hpp"

namespace vornek::memory {
class Memory;
class MemoryBackend;
class InMemoryBackend;
class JsonlBackend;
class ValkeyBackend;
class UpstashBackend;
}  // namespace vornek::memory

namespace vornek::node::types {

struct JsMemory {
  static constexpr std::string_view kJsName = "Memory";
  static constexpr std::string_view kNativePath = "vornek_node::types::memory::JsMemory";
  std::shared_ptr<memory::Memory> memory;
};

struct JsMemoryStore {
  static constexpr std::string_view kJsName = "MemoryStore";
  static constexpr std::string_view kNativePath = "vornek_node::types::memory::JsMemoryStore";
  std::uint8_t placeholder = 0;
};

struct JsMemoryBackend {
  static constexpr std::string_view kJsName = "MemoryBackend";
  static constexpr std::string_view kNativePath = "vornek_node::types::memory::JsMemoryBackend";
  std::uint8_t placeholder = 0;
};

struct JsInMemoryBackend {
  static constexpr std::string_view kJsName = "InMemoryBackend";
  static constexpr std::string_view kNativePath = "vornek_node::types::memory::JsInMemoryBackend";
  std::shared_ptr<memory::InMemoryBackend> backend;
};

struct JsJsonlBackend {
  static constexpr std::string_view kJsName = "JsonlBackend";
  static constexpr std::string_view kNativePath = "vornek_node::types::memory::JsJsonlBackend";
  std::shared_ptr<memory::JsonlBackend> backend;
};

struct JsValkeyBackend {
  static constexpr std::string_view kJsName = "ValkeyBackend";
  static constexpr std::string_view kNativePath = "vornek_node::types::memory::JsValkeyBackend";
  std::shared_ptr<memory::ValkeyBackend> backend;
};

struct JsUpstashBackend {
  static constexpr std::string_view kJsName = "UpstashBackend";
  static constexpr std::string_view kNativePath = "vornek_node::types::memory::JsUpstashBackend";
  std::shared_ptr<memory::UpstashBackend> backend;

  //! Passes when `value` is an instance of `UpstashBackend` (or a JavaScript subclass of it);
  //! does not unwrap it.
  static napi::Result<void> validate(napi_env env, napi_value value);
};

struct JsRetryMemoryBackend {
  static constexpr std::string_view kJsName = "RetryMemoryBackend";
  static constexpr std::string_view kNativePath =
      "vornek_node::types::memory::JsRetryMemoryBackend";
  std::shared_ptr<memory::MemoryBackend> backend;  //!< a retrying back-end
};

}  // namespace vornek::node::types
