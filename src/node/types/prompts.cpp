/*
 * Wraps the native prompt template, prompt file and prompt registry as JavaScript classes. A
 * callback reads its call, unwraps the native object behind `this` if it works on one, converts
 * the arguments, runs the native operation and converts the outcome; the first step that fails
 * ends it with that error. Templates pass between the classes by copy, so a template added to a
 * file or registered under a name is independent of the JavaScript object it came from. Both ways
 * of rendering end in the same conversion to a chat message. The registration function at the end
 * ties the callbacks to their JavaScript names.
 */
#include "node/types/prompts.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/content/chat_message.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/string_enum.hpp"
#include "node/errors/prompt_error.hpp"
#include "node/types/chat_message.hpp"
#include "node/types/members.hpp"
#include "prompts/prompt_file.hpp"
#include "prompts/prompt_registry.hpp"
#include "prompts/prompt_template.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;
using prompts::TemplateRole;

// The native value behind one JavaScript `PromptTemplate`. The callbacks here only read it or
// render from it once it is wrapped; a changed template is made as a new value, as the registry
// does when it renames its copy.
struct JsPromptTemplate {
  static constexpr std::string_view kJsName = "PromptTemplate";
  static constexpr std::string_view kNativePath = "vornek_node::types::prompts::JsPromptTemplate";
  prompts::PromptTemplate prompt;
};

// Owns the ordered list behind a `PromptFile`. The list holds template values, not references to
// JavaScript objects, so it keeps none of them alive.
struct JsPromptFile {
  static constexpr std::string_view kJsName = "PromptFile";
  static constexpr std::string_view kNativePath = "vornek_node::types::prompts::JsPromptFile";
  prompts::PromptFile file;
};

// Owns the registry behind a `PromptRegistry`. Pointers that its look-up returns lead into this
// object, so they are for use within one callback and are not to be kept.
struct JsPromptRegistry {
  static constexpr std::string_view kJsName = "PromptRegistry";
  static constexpr std::string_view kNativePath = "vornek_node::types::prompts::JsPromptRegistry";
  prompts::PromptRegistry registry;
};

// The role texts of the `role` option, the `role` getter and prompt files.
constexpr std::array<std::pair<std::string_view, TemplateRole>, 3> kTemplateRoleTexts{{
    {"system", TemplateRole::System},
    {"user", TemplateRole::User},
    {"assistant", TemplateRole::Assistant},
}};

// The keys of `TemplateRole` hold the texts the `role` option accepts.
constexpr napi::EnumerationEntry kTemplateRoleKeys[] = {
    {"System", "system"},
    {"User", "user"},
    {"Assistant", "assistant"},
};

// Searches the table by value. The view returned points at a string literal, so it outlives the
// call. A role without a row gives an empty text, not an error, so a new role needs a row here as
// well as a key in the enumeration object.
std::string_view template_role_text(TemplateRole role) {
  for (const auto& [text, value] : kTemplateRoleTexts)
    if (value == role) return text;
  return {};
}

// Exact texts only: no trimming, no case folding.
Result<TemplateRole> template_role_from_text(const std::string& text) {
  // The same table serves both directions, which keeps the texts accepted here equal to those the
  // getter returns.
  for (const auto& [known, value] : kTemplateRoleTexts)
    if (known == text) return value;
  // An empty text is not taken as "no role given": it matches no row and fails with unknown role:
  // ''. The quotes make an empty or padded text visible in the message.
  return std::unexpected(
      napi::Error(napi::Status::InvalidArg,
                  fmt::format("unknown role: '{}' (expected system, user, or assistant)", text)));
}

// Takes the template by value: a caller that passes an element of a list or registry hands over a
// copy, and the new JavaScript object owns that copy alone.
Result<napi_value> prompt_template_instance(napi_env env, prompts::PromptTemplate prompt) {
  return napi::instance_from_native(env, JsPromptTemplate{std::move(prompt)});
}

// The common end of both render callbacks. It takes the whole outcome, so a failed rendering
// becomes a typed prompt error in one place and a successful message is moved on without a copy.
Result<napi_value> prompt_message(napi_env env,
                                  std::expected<llm::ChatMessage, prompts::PromptError> rendered) {
  if (!rendered) return std::unexpected(errors::prompt_error_to_napi(rendered.error()));
  return chat_message_instance(env, std::move(*rendered));
}

// Converts a JavaScript object of strings in two steps: first to the binding's string map, which
// reports values of the wrong type, then to the container the renderer takes. The move iterators
// may empty the local map, which is not used again.
Result<prompts::PromptValues> prompt_values_from_js(napi_env env, napi_value value) {
  auto map = napi::from_napi<napi::StringMap>(env, value);
  if (!map) return std::unexpected(std::move(map.error()));
  return prompts::PromptValues(std::make_move_iterator(map->begin()),
                               std::make_move_iterator(map->end()));
}

// PromptTemplate.

Result<prompts::PromptTemplate> read_prompt_template(napi_env env, napi_value text_value,
                                                     napi_value options) {
  // The text is read before the options are looked at, so when both are wrong the error is about
  // the text.
  auto text = napi::from_napi<std::string>(env, text_value);
  if (!text) return std::unexpected(std::move(text.error()));
  // Options that are left out count as nullish, and then the defaults below apply. The check
  // itself can fail, hence the two levels: first whether it worked, then its answer.
  auto absent = napi::is_nullish(env, options);
  if (!absent) return std::unexpected(std::move(absent.error()));
  // These stay empty when there are no options, so the code after the block needs no second case
  // for that.
  std::optional<std::string> role, name, description, version;
  if (!*absent) {
    // The order of the reads decides which error is reported when several fields are wrong: role,
    // name, description, version.
    napi::FieldReader read(env, options, "PromptTemplateOptions");
    auto read_role = read.optional<std::string>("role");
    if (!read_role) return std::unexpected(std::move(read_role.error()));
    auto read_name = read.optional<std::string>("name");
    if (!read_name) return std::unexpected(std::move(read_name.error()));
    auto read_description = read.optional<std::string>("description");
    if (!read_description) return std::unexpected(std::move(read_description.error()));
    auto read_version = read.optional<std::string>("version");
    if (!read_version) return std::unexpected(std::move(read_version.error()));
    role = std::move(*read_role);
    name = std::move(*read_name);
    description = std::move(*read_description);
    version = std::move(*read_version);
  }
  // User is the role when none is given. The role text is checked only after all four fields were
  // read, so a version of the wrong type is reported ahead of an unknown role.
  TemplateRole chosen = TemplateRole::User;
  if (role) {
    auto known = template_role_from_text(*role);
    if (!known) return std::unexpected(std::move(known.error()));
    chosen = *known;
  }
  // Only an absent name becomes "unnamed"; an empty string is passed on as it is. Mind the
  // argument order: version stands before description here, the reverse of the reading order.
  // Creation can fail too, and its error goes to the caller unchanged.
  return prompts::PromptTemplate::create(std::move(name).value_or("unnamed"), std::move(*text),
                                         chosen, std::move(version), std::move(description));
}

// Runs for `new PromptTemplate(text, options)`. The native value is built completely before it is
// tied to the object.
Result<napi_value> prompt_template_constructor(napi_env env, napi_callback_info info) {
  // An instance that is being made from a native value must skip the argument parsing below, since
  // its template already exists.
  if (napi::constructing_from_native()) return nullptr;
  auto call = napi::read_constructor_call<JsPromptTemplate, 2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto prompt = read_prompt_template(env, call->args[0], call->args[1]);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  // Wrapping comes last, so a text or an option that is refused leaves nothing attached to the new
  // object.
  auto wrapped =
      napi::wrap_constructed(env, call->this_value, JsPromptTemplate{std::move(*prompt)});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // A null return value stands for undefined in Node-API, so `new` yields the object that was just
  // wrapped.
  return nullptr;
}

// This getter and the five after it are called through `member_callback`, which passes them the
// native object, so they need no unwrapping of their own.
Result<napi_value> prompt_template_name(napi_env env, const JsPromptTemplate& self) {
  return napi::to_napi(env, self.prompt.name);
}
Result<napi_value> prompt_template_role(napi_env env, const JsPromptTemplate& self) {
  // JavaScript sees the lower-case text, such as "user", which the `role` option accepts again.
  return napi::to_napi(env, template_role_text(self.prompt.role));
}
Result<napi_value> prompt_template_version(napi_env env, const JsPromptTemplate& self) {
  return napi::to_napi(env, self.prompt.version);
}
// Published under the name `template`, while the other getters carry the name of their field.
Result<napi_value> prompt_template_text(napi_env env, const JsPromptTemplate& self) {
  return napi::to_napi(env, self.prompt.template_text);
}
Result<napi_value> prompt_template_variables(napi_env env, const JsPromptTemplate& self) {
  return napi::to_napi(env, self.prompt.variables);
}
Result<napi_value> prompt_template_description(napi_env env, const JsPromptTemplate& self) {
  return napi::to_napi(env, self.prompt.description);
}

// Resolves `this` before the values, so a call on a foreign object fails with that error first.
// The template is not changed and can be rendered again with other values.
Result<napi_value> prompt_template_render(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsPromptTemplate>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  auto values = prompt_values_from_js(env, call->args[0]);
  if (!values) return std::unexpected(std::move(values.error()));
  return prompt_message(env, (*self)->prompt.render(*values));
}

// PromptFile: its file failures are plain errors, an unsupported extension InvalidArg.

napi::Error prompt_file_error_to_napi(prompts::PromptFileError error) {
  const auto status = error.kind == prompts::PromptFileError::Kind::UnsupportedExtension
                          ? napi::Status::InvalidArg
                          : napi::Status::GenericFailure;
  // The status was chosen from the kind before this move takes the message out of the error.
  return napi::Error(status, std::move(error.message));
}

// Appends a copy of the given template. Nothing is compared with the list, so adding one template
// twice gives two entries. It returns undefined, so calls cannot be chained.
Result<napi_value> prompt_file_add(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsPromptFile>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  // Only a wrapped `PromptTemplate` is accepted; a plain object with the same fields does not do.
  auto prompt = napi::unwrap<JsPromptTemplate>(env, call->args[0]);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  (*self)->file.prompts.push_back((*prompt)->prompt);
  return napi::to_napi(env, napi::Undefined{});
}

// Builds a new array with new template instances on each read. Changing that array does not change
// the file, for which `add` is the way, and code that loops over it should read the property once.
Result<napi_value> prompt_file_prompts(napi_env env, const JsPromptFile& self) {
  const auto& prompts = self.file.prompts;
  // Node-API counts array elements in 32 bits, hence the casts of the size and of the index. The
  // index also keeps the file's order.
  auto array = napi::Array::create(env, static_cast<std::uint32_t>(prompts.size()));
  if (!array) return std::unexpected(std::move(array.error()));
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    auto element = prompt_template_instance(env, prompts[i]);
    if (!element) return std::unexpected(std::move(element.error()));
    if (auto set = array->set_element(static_cast<std::uint32_t>(i), *element); !set)
      return std::unexpected(std::move(set.error()));
  }
  return array->value();
}

// The write is done within the callback, so the JavaScript thread waits for it and a failure is
// thrown by the call itself.
Result<napi_value> prompt_file_to_file(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsPromptFile>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  auto path = napi::from_napi<std::string>(env, call->args[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  auto written = (*self)->file.write_file(*path);
  if (!written) return std::unexpected(prompt_file_error_to_napi(std::move(written.error())));
  return napi::to_napi(env, napi::Undefined{});
}

// A static method: there is no native `this` to unwrap, and the instance is made only after the
// file was read successfully.
Result<napi_value> prompt_file_from_file(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto path = napi::from_napi<std::string>(env, call->args[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = prompts::PromptFile::read_file(*path);
  if (!file) return std::unexpected(prompt_file_error_to_napi(std::move(file.error())));
  return napi::factory_instance(*call, JsPromptFile{std::move(*file)});
}

// PromptRegistry: every failure is a typed prompt error.

// The name given wins over the template's own: the copy is stored under it.
Result<napi_value> prompt_registry_register(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsPromptRegistry>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  auto name = napi::from_napi<std::string>(env, call->args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto prompt = napi::unwrap<JsPromptTemplate>(env, call->args[1]);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  // The rename touches the copy alone. Registering a template named "a" under "b" stores it as
  // "b", while the JavaScript object still reads "a".
  prompts::PromptTemplate copy = (*prompt)->prompt;
  copy.name = std::move(*name);
  (*self)->registry.register_template(std::move(copy));
  return napi::to_napi(env, napi::Undefined{});
}

// Looks a template up and returns a new instance of it, so two calls with the same name give two
// different objects.
Result<napi_value> prompt_registry_get(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsPromptRegistry>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  auto name = napi::from_napi<std::string>(env, call->args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  const prompts::PromptTemplate* found = (*self)->registry.get(*name);
  // A name that is not found is an ordinary answer, null, and not an exception.
  if (found == nullptr) return napi::Object::get_null(env);
  // The copy is made here, while the pointer into the registry is still good. Later changes to the
  // registry do not reach the returned object.
  return prompt_template_instance(env, *found);
}

Result<napi_value> prompt_registry_list(napi_env env, const JsPromptRegistry& self) {
  return napi::to_napi(env, self.registry.list());
}

// Renders straight from the registry, with no JavaScript template made on the way. Both arguments
// are converted before the look-up, so values of the wrong type are reported even if the name is
// unknown.
Result<napi_value> prompt_registry_render(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsPromptRegistry>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  auto name = napi::from_napi<std::string>(env, call->args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto values = prompt_values_from_js(env, call->args[1]);
  if (!values) return std::unexpected(std::move(values.error()));
  return prompt_message(env, (*self)->registry.render(*name, *values));
}

Result<napi_value> prompt_registry_to_file(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto self = napi::unwrap_this<JsPromptRegistry>(env, call->this_value);
  if (!self) return std::unexpected(std::move(self.error()));
  auto path = napi::from_napi<std::string>(env, call->args[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  auto written = (*self)->registry.to_file(*path);
  // Unlike the prompt file's `toFile`, which picks between two plain statuses, this keeps the
  // failure as a typed prompt error.
  if (!written) return std::unexpected(errors::prompt_error_to_napi(written.error()));
  return napi::to_napi(env, napi::Undefined{});
}

// fromFile and fromDir: a path in, a new registry out.
template <auto Load>
Result<napi_value> prompt_registry_loader(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto path = napi::from_napi<std::string>(env, call->args[0]);
  if (!path) return std::unexpected(std::move(path.error()));
  // The loader is a template argument because a Node-API callback is a plain function without
  // captured state; each loader thus gets a callback of its own.
  auto registry = Load(*path);
  if (!registry) return std::unexpected(errors::prompt_error_to_napi(registry.error()));
  return napi::factory_instance(*call, JsPromptRegistry{std::move(*registry)});
}

}  // namespace

// Declares the three classes first, then commits their member blocks, with `TemplateRole` between
// the first two. The order of the statements is the load order, so moving one changes it.
void register_prompt_classes() {
  using napi::js_callback;
  napi::declare_class(napi::class_id_of<JsPromptFile>(), JsPromptFile::kJsName);
  napi::declare_class(napi::class_id_of<JsPromptRegistry>(), JsPromptRegistry::kJsName);
  napi::declare_class(napi::class_id_of<JsPromptTemplate>(), JsPromptTemplate::kJsName);
  napi::ClassBlock(napi::class_id_of<JsPromptFile>(), JsPromptFile::kJsName)
      .method("add", js_callback<prompt_file_add>)
      .constructor(js_callback<types::empty_constructor<JsPromptFile>>)
      .static_method("fromFile", js_callback<prompt_file_from_file>)
      .getter("prompts", member_callback<JsPromptFile, prompt_file_prompts>)
      .method("toFile", js_callback<prompt_file_to_file>)
      .commit();
  // An enumeration object, not a class: `TemplateRole.User` is simply the string "user", so
  // passing either as the role has the same effect.
  napi::register_module_export(std::nullopt, "TemplateRole", [](napi_env env) {
    return napi::enumeration_object(env, kTemplateRoleKeys);
  });
  // `fromDir` and `fromFile` are one template with two loaders, so a change to it affects both.
  napi::ClassBlock(napi::class_id_of<JsPromptRegistry>(), JsPromptRegistry::kJsName)
      .constructor(js_callback<types::empty_constructor<JsPromptRegistry>>)
      .static_method("fromDir",
                     js_callback<prompt_registry_loader<&prompts::PromptRegistry::from_dir>>)
      .static_method("fromFile",
                     js_callback<prompt_registry_loader<&prompts::PromptRegistry::from_file>>)
      .method("get", js_callback<prompt_registry_get>)
      .method("list", member_callback<JsPromptRegistry, prompt_registry_list>)
      .method("register", js_callback<prompt_registry_register>)
      .method("render", js_callback<prompt_registry_render>)
      .method("toFile", js_callback<prompt_registry_to_file>)
      .commit();
  // The block has getters and `render` but no setters, so JavaScript cannot alter a template after
  // its creation.
  napi::ClassBlock(napi::class_id_of<JsPromptTemplate>(), JsPromptTemplate::kJsName)
      .constructor(js_callback<prompt_template_constructor>)
      .getter("description", member_callback<JsPromptTemplate, prompt_template_description>)
      .getter("name", member_callback<JsPromptTemplate, prompt_template_name>)
      .method("render", js_callback<prompt_template_render>)
      .getter("role", member_callback<JsPromptTemplate, prompt_template_role>)
      .getter("template", member_callback<JsPromptTemplate, prompt_template_text>)
      .getter("variables", member_callback<JsPromptTemplate, prompt_template_variables>)
      .getter("version", member_callback<JsPromptTemplate, prompt_template_version>)
      .commit();
}

}  // namespace vornek::node::types
