#pragma once
// Prompt templates in JavaScript: `PromptTemplate` (one template that renders to a
// `ChatMessage`), `PromptFile` (an ordered list read from and written to a YAML or JSON file),
// `PromptRegistry` (templates by name and version, filled from files or directories) and the
// role enumeration `TemplateRole`.

namespace vornek::node::types {

//! The three prompt classes, their member blocks and `TemplateRole`, in load order.
void register_prompt_classes();

}  // namespace vornek::node::types
