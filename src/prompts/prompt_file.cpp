/*
 * Describes the prompt types to the codec as field tables, which from_json and to_json_pretty both
 * go through, so a change to a table alters reading and writing together. Variable lists are not
 * part of the JSON and are derived from the template texts by refresh_variables.
 */
#include "prompts/prompt_file.hpp"

#include <nlohmann/json.hpp>

#include "codec/record.hpp"

namespace vornek::prompts {

// A role is its name, or (rarely) the object {"name": null}.
constexpr auto codec_enum(std::type_identity<TemplateRole>) {
  return codec::enumeration<TemplateRole>("TemplateRole", {{"system", TemplateRole::System},
                                                           {"user", TemplateRole::User},
                                                           {"assistant", TemplateRole::Assistant}});
}

constexpr auto codec_record(std::type_identity<PromptTemplate>) {
  using namespace codec::fields;
  using P = PromptTemplate;
  // The order matters: members are written in it, and an entry given as an array is matched to it
  // by position.
  return record("PromptTemplate", field("name", &P::name), defaulted("version", &P::version, "1.0"),
                field("role", &P::role), field("template", &P::template_text),
                defaulted("description", &P::description), defaulted("metadata", &P::metadata),
                skipped(&P::variables));
}

constexpr auto codec_record(std::type_identity<PromptFile>) {
  using namespace codec::fields;
  return record("PromptFile", field("prompts", &PromptFile::prompts));
}

std::expected<PromptFile, codec::CodecError> PromptFile::from_json(std::string_view text) {
  return codec::from_text<PromptFile>(text);
}

std::string PromptFile::to_json_pretty() const {
  return codec::to_pretty_text(*this);
}

// Replaces each list instead of adding to it, so it can be repeated, and must be after a
// template_text changes.
void PromptFile::refresh_variables() {
  for (PromptTemplate& t : prompts)
    t.variables = PromptTemplate::extract_variables(t.template_text);
}

}  // namespace vornek::prompts
