/*
 * Gives the three dataset classes one shared `fromPath`, written once as a template and told apart
 * by the class name and the native record type. A call reads its arguments, fills in defaults,
 * loads the tokenizer, parses the device and then loads the data file. The finished record goes
 * behind a shared pointer to const, so runs can hold it beyond the life of the JavaScript
 * instance. All of this happens synchronously, and each failure past the argument checks is a
 * GenericFailure with a readable text.
 */
#include "node/manager/datasets.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/try.hpp"
#include "manager/dataset_device.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "tokenizer/tokenizer.hpp"
#include "train/dataset.hpp"

namespace vornek::node::manager_area {

namespace {

using napi::Result;

// The third argument of every `fromPath`.
struct DatasetOptions {
  // Handed to the loader as it is, so the loader sees whether a template was given.
  std::optional<std::string> chat_template;
  // 2048 when absent; an explicit 0 is refused.
  std::optional<std::uint32_t> max_seq_len;
  // Parsed by `parse_dataset_device`; "cpu" when absent.
  std::optional<std::string> device;
  // 0 when absent.
  std::optional<std::uint32_t> pad_token_id;
};

Result<DatasetOptions> read_dataset_options(napi_env env, napi_value value) {
  // Both undefined and null mean that no options were given, and every default applies.
  VORNEK_TRY_VALUE(missing, napi::is_nullish(env, value));
  if (*missing) return DatasetOptions{};
  // All three classes share this name in their field errors, so a bad `maxSeqLen` given to
  // `RatedJsonlDataset.fromPath` is reported on `JsJsonlDatasetOptions.maxSeqLen` too.
  napi::FieldReader read(env, value, "JsJsonlDatasetOptions");
  DatasetOptions options;
  VORNEK_TRY_ASSIGN(options.chat_template, read.optional<std::string>("chatTemplate"));
  VORNEK_TRY_ASSIGN(options.max_seq_len, read.optional<std::uint32_t>("maxSeqLen"));
  VORNEK_TRY_ASSIGN(options.device, read.optional<std::string>("device"));
  VORNEK_TRY_ASSIGN(options.pad_token_id, read.optional<std::uint32_t>("padTokenId"));
  return options;
}

napi::Error dataset_failure(std::string text) {
  return napi::Error(napi::Status::GenericFailure, std::move(text));
}

// The tokenizer, shared by the record and every batch made from it.
Result<std::shared_ptr<const tokenizer::Tokenizer>> load_dataset_tokenizer(
    const std::string& path) {
  auto loaded = tokenizer::Tokenizer::from_file(path);
  if (!loaded) {
    return std::unexpected(dataset_failure(
        fmt::format("failed to load tokenizer from {}: {}", path, loaded.error().message())));
  }
  // Const, because several owners may read it at the same time.
  return std::make_shared<const tokenizer::Tokenizer>(std::move(*loaded));
}

// Each class: its native loader, behind the same steps.
template <class T>
struct DatasetKind;

// Another dataset class needs a specialization like this one and its own pair of instantiations at
// the end of the file.
template <>
struct DatasetKind<JsJsonlDataset> {
  using Record = train::JsonlDataset;
};
template <>
struct DatasetKind<JsRatedJsonlDataset> {
  using Record = train::RatedJsonlDataset;
};
template <>
struct DatasetKind<JsPreferenceJsonlDataset> {
  using Record = train::PreferenceJsonlDataset;
};

// fromPath(path, tokenizerPath, options?). The checks come cheapest first: `maxSeqLen` before
// anything is read from disk, the tokenizer and the device before the data file, whose rows are
// all read and checked before the chat template is compiled.
template <class T>
Result<napi_value> js_dataset_from_path(napi_env env, napi_callback_info info) {
  using Record = typename DatasetKind<T>::Record;
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(receiver, napi::check_factory_receiver(env, call->this_value, T::kJsName));
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(tokenizer_path, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(options, read_dataset_options(env, call->args[2]));
  // `value_or` replaces only an absent value, so an explicit 0 gets through to the check below and
  // fails there, for example with "JsonlDataset.maxSeqLen must be > 0".
  const std::uint32_t max_seq_len = options->max_seq_len.value_or(2048);
  if (max_seq_len == 0)
    return std::unexpected(dataset_failure(fmt::format("{}.maxSeqLen must be > 0", T::kJsName)));
  VORNEK_TRY_VALUE(tokenizer, load_dataset_tokenizer(*tokenizer_path));
  // The error of this parser is already the whole text and is passed on without a prefix, unlike
  // the tokenizer and load failures.
  auto device = manager::parse_dataset_device(options->device.value_or("cpu"));
  if (!device) return std::unexpected(dataset_failure(std::move(device.error())));
  // The tokenizer is moved in, since this function has no further use for it; the record becomes
  // its owner.
  auto loaded = Record::from_path(*path, std::move(*tokenizer), options->chat_template, max_seq_len,
                                  *device, options->pad_token_id.value_or(0));
  if (!loaded) {
    return std::unexpected(
        dataset_failure(fmt::format("{} load failed: {}", T::kJsName, loaded.error().message())));
  }
  // The instance holds one owner of the record. Whoever copies the pointer keeps the record alive
  // after the instance is collected.
  return napi::factory_instance(*call, T{std::make_shared<const Record>(std::move(*loaded))},
                                "fromPath");
}

}  // namespace

template <class T>
void declare_dataset_class() {
  napi::declare_class<T>();
}

template <class T>
void register_dataset_block() {
  napi::class_block<T>()
      .static_method("fromPath", napi::js_callback<js_dataset_from_path<T>>)
      .commit();
}

// The template bodies are visible only in this source, so these instantiations are what other
// sources link against. A class missing from either group fails at link time, not when compiled.
template void declare_dataset_class<JsJsonlDataset>();
template void declare_dataset_class<JsRatedJsonlDataset>();
template void declare_dataset_class<JsPreferenceJsonlDataset>();
template void register_dataset_block<JsJsonlDataset>();
template void register_dataset_block<JsRatedJsonlDataset>();
template void register_dataset_block<JsPreferenceJsonlDataset>();

}  // namespace vornek::node::manager_area
