#pragma once
// `JsonlDataset`, `RatedJsonlDataset` and `PreferenceJsonlDataset`: opaque handles on a loaded
// training dataset, made only by their static `fromPath`, which reads and checks the data file
// and the tokenizer on the calling thread. The training methods take a further owner of the
// loaded record for their run, so an instance may be collected while a run still reads it, and
// one record may feed several runs at once (it never changes after the load).

#include <memory>
#include <string_view>

#include "train/fwd.hpp"

namespace vornek::node::manager_area {

struct JsJsonlDataset {
  static constexpr std::string_view kJsName = "JsonlDataset";
  static constexpr std::string_view kNativePath = "vornek_node::manager::training::JsJsonlDataset";
  std::shared_ptr<const train::JsonlDataset> dataset;
};

struct JsRatedJsonlDataset {
  static constexpr std::string_view kJsName = "RatedJsonlDataset";
  static constexpr std::string_view kNativePath =
      "vornek_node::manager::training::JsRatedJsonlDataset";
  std::shared_ptr<const train::RatedJsonlDataset> dataset;
};

struct JsPreferenceJsonlDataset {
  static constexpr std::string_view kJsName = "PreferenceJsonlDataset";
  static constexpr std::string_view kNativePath =
      "vornek_node::manager::training::JsPreferenceJsonlDataset";
  std::shared_ptr<const train::PreferenceJsonlDataset> dataset;
};

//! The naming registration of each class, and its one member block (static `fromPath`).
template <class T>
void declare_dataset_class();
template <class T>
void register_dataset_block();

}  // namespace vornek::node::manager_area
