#pragma once
// PromptRegistry: templates by name, each name with its versions, and the loading of prompt
// files (YAML or JSON, chosen by the file's extension) and of directories of them.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "prompts/prompt_error.hpp"
#include "prompts/prompt_template.hpp"

namespace vornek::prompts {

class PromptRegistry {
 public:
  //! Adds a template under its name, replacing one of the same version; the name's versions
  //! stay sorted by their text in byte order ("1.10" before "1.9"), the last being current.
  void register_template(PromptTemplate prompt);

  //! The current template of the name, or null; valid until the registry changes.
  const PromptTemplate* get(std::string_view name) const;

  //! The registered names, ascending, each once.
  std::vector<std::string> list() const;

  //! The current template of the name rendered (PromptTemplate::render); NotFound without one.
  std::expected<llm::ChatMessage, PromptError> render(std::string_view name,
                                                      const PromptValues& values) const;

  //! Every version of every name: by name, then by version, both in byte order.
  std::vector<PromptTemplate> templates() const;

  //! Writes templates() as one prompt file, its format chosen by the path's exact extension as
  //! from_file chooses it (anything else: Validation "unsupported file extension: {path}", and
  //! nothing is written). A failed YAML write is Yaml, a failed file write Io.
  std::expected<void, PromptError> to_file(const std::string& path) const;

  //! A registry of the templates of one prompt file, in file order (a later entry of the same
  //! name and version replaces an earlier one), their variables taken from their texts. The
  //! file is read first (failures: Io, also for text that is not UTF-8), then its extension
  //! chooses the reader: "yaml" or "yml" YAML, "json" JSON, exactly (prompts.YAML is refused);
  //! anything else is Validation "unsupported file extension: {path}". Reader failures are Yaml
  //! or Json with the reader's message.
  static std::expected<PromptRegistry, PromptError> from_file(const std::string& path);

  //! A registry of the templates of every prompt file directly inside the directory (by the
  //! exact extensions above; other names, and names that are not UTF-8, are skipped), in the
  //! order the system lists them. An entry that is not a regular file after following links (a
  //! subdirectory, a FIFO, a device) fails with Io without being read. The first failing file
  //! ends the load.
  static std::expected<PromptRegistry, PromptError> from_dir(const std::string& path);

 private:
  std::map<std::string, std::vector<PromptTemplate>, std::less<>> prompts_;
};

}  // namespace vornek::prompts
