// Feeds arbitrary bytes, as JSON text, to the text readers of the modules around the engine: the
// workflow history, prompt files, peer remote refs, hub model info, checkpoint members and the
// provider error, probe and price readers. None may crash. A history that reads must write
// (compact and pretty) and read back equal, and writing it twice must give the same text; a
// prompt file that reads must write and read back equal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "codec/text_reader.hpp"
#include "llm/arch_probe.hpp"
#include "llm/error_body.hpp"
#include "llm/pricing_entry.hpp"
#include "model_cache/hub_model_info.hpp"
#include "peer/remote_refs.hpp"
#include "persist/checkpoint_json.hpp"
#include "prompts/prompt_file.hpp"
#include "telemetry/workflow_history.hpp"

namespace fuzz_module {

using vornek::codec::CodecError;
namespace codec = vornek::codec;
namespace llm = vornek::llm;

[[noreturn]] void broken() {
  __builtin_trap();
}

// A failure's message is built on demand; building it is part of what is fuzzed.
template <class T>
void touch(const std::expected<T, CodecError>& result) {
  if (!result) (void)result.error().message();
}

void check_history(std::string_view text) {
  using vornek::telemetry::WorkflowHistory;
  auto history = WorkflowHistory::deserialize(text);
  if (!history) {
    touch(history);
    return;
  }
  // What was read nests no deeper than the reader takes, so it must write.
  auto compact = history->serialize_json();
  auto compact_again = history->serialize_json();
  auto pretty = history->serialize_json_pretty();
  auto pretty_again = history->serialize_json_pretty();
  if (!compact || !compact_again || !pretty || !pretty_again) broken();
  if (*compact != *compact_again || *pretty != *pretty_again) broken();
  auto from_compact = WorkflowHistory::deserialize(*compact);
  if (!from_compact || *from_compact != *history) broken();
  auto from_pretty = WorkflowHistory::deserialize(*pretty);
  if (!from_pretty || *from_pretty != *history) broken();
}

void check_prompt_file(std::string_view text) {
  using vornek::prompts::PromptFile;
  auto file = PromptFile::from_json(text);
  if (!file) {
    touch(file);
    return;
  }
  const std::string pretty = file->to_json_pretty();
  if (file->to_json_pretty() != pretty) broken();
  auto back = PromptFile::from_json(pretty);
  if (!back || *back != *file) broken();
}

// A price entry is read where the reader stands; a document may hold more after it.
void read_price(std::string_view text) {
  codec::TextReader reader(text);
  auto entry = llm::PricingEntry::deserialize(reader);
  touch(entry);
  if (entry) (void)reader.finish();
}

}  // namespace fuzz_module

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_module;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_history(text);
  check_prompt_file(text);
  touch(vornek::peer::read_remote_refs(text));
  touch(vornek::model_cache::HubModelInfo::from_slice(text));
  touch(vornek::persist::read_pending_events(text));
  touch(vornek::persist::read_json_map(text));
  touch(llm::ErrorBody::deserialize(text));
  touch(llm::ArchProbe::deserialize(text));
  read_price(text);
  return 0;
}
