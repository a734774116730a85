#pragma once
// `JsBackendHint`: how JavaScript names the in-process back-ends that `ModelManager.loadFromHf`
// can be asked to load a Hub model into: strings read and written through napi::StringEnum, and
// exported as an enumeration object whose keys hold their own names.

#include <array>
#include <string_view>
#include <utility>

#include "manager/backend_kind.hpp"
#include "napi/values/string_enum.hpp"

template <>
struct vornek::napi::StringEnum<vornek::manager::BackendKind> {
  static constexpr std::string_view kName = "JsBackendHint";
  static constexpr std::array<std::pair<std::string_view, manager::BackendKind>, 3> kVariants{{
      {manager::kBackendKindNames[0], manager::BackendKind::Mistralrs},
      {manager::kBackendKindNames[1], manager::BackendKind::Candle},
      {manager::kBackendKindNames[2], manager::BackendKind::Llamacpp},
  }};
};

namespace vornek::node::manager_area {

//! Registers the `JsBackendHint` export.
void register_backend_hint_export();

}  // namespace vornek::node::manager_area
