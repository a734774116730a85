#pragma once
// The JavaScript records of LoRA adapters: `JsAdapterHandle`, what a JavaScript model's
// `loadAdapter` hook resolves with (and what its `unloadAdapter` hook is given), and
// `JsAdapterStatus`, one mounted adapter as `listAdapters` shows it and as a `listAdapters` hook
// reports it.
//
// Reading: every field is required, read in the order below; an absent one fails with "Missing
// field `name`", any other failure with the converter's text followed by " on
// JsAdapterHandle.name" (or JsAdapterStatus), so a number where a bigint belongs gives
// " on JsAdapterHandle.memoryBytes". Bigint byte counts keep their sign and words here: the
// lowest word counts, taken when they become native records.

#include <string>

#include "llm/adapter_records.hpp"
#include "napi/values/bigint.hpp"

namespace vornek::node::manager_area {

struct JsAdapterHandle {
  std::string adapter_id;
  napi::BigInt memory_bytes;
  std::string mount_strategy;  //!< as received; judged when it becomes an AdapterHandle
};

struct JsAdapterStatus {
  std::string adapter_id;
  double scale = 1.0;
  std::string source_dir;
  napi::BigInt memory_bytes;

  //! The record of a mounted adapter: the scale widened (0.1f reads 0.10000000149011612), the
  //! directory as text with bytes that are no UTF-8 replaced by U+FFFD.
  static JsAdapterStatus from_status(const llm::AdapterStatus& status);
  //! The native record: the scale narrowed to the nearest float, the lowest word of the bytes.
  llm::AdapterStatus to_status() const;
};

}  // namespace vornek::node::manager_area

namespace vornek::napi {

template <>
struct FromNapiValue<node::manager_area::JsAdapterHandle> {
  static Result<node::manager_area::JsAdapterHandle> from_napi_value(napi_env env,
                                                                     napi_value value);
};

template <>
struct FromNapiValue<node::manager_area::JsAdapterStatus> {
  static Result<node::manager_area::JsAdapterStatus> from_napi_value(napi_env env,
                                                                     napi_value value);
};

//! {adapterId, scale, sourceDir, memoryBytes}, defined together.
template <>
struct ToNapiValue<node::manager_area::JsAdapterStatus> {
  static Result<napi_value> to_napi_value(napi_env env, node::manager_area::JsAdapterStatus status);
};

}  // namespace vornek::napi
