#pragma once
// PricingEntry: one model's prices in US dollars, as a pricing document or the single-model
// price reply gives them: the token prices always, the others when known. JSON form:
// model_info_codec.hpp.

#include <expected>
#include <optional>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::llm {

struct PricingEntry {
  double input_per_million = 0;   //!< per million input tokens
  double output_per_million = 0;  //!< per million output tokens
  std::optional<double> per_image = {};
  std::optional<double> per_second = {};  //!< of audio or video
  friend bool operator==(const PricingEntry&, const PricingEntry&) = default;

  //! Reads one entry where `reader` stands and leaves it just after that value: the caller
  //! reads on (the next entry of a document) or checks that only white space is left. Failures
  //! carry the line and column; a key given twice fails at the second.
  static std::expected<PricingEntry, codec::CodecError> deserialize(codec::TextReader& reader);
};

}  // namespace vornek::llm
