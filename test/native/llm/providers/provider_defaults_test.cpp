/*
 * Exercises the step that prepares a model request before it goes out. A table pairs defaults, a
 * request and hook edits with the request or error they must give, and one runner pushes each row
 * through `apply_completion_defaults`. In that step the before-request hook edits the request as
 * JSON, the edited JSON is read back into the record, the defaults fill what is still missing, and
 * the before-completion hook sees the result. The later tests put `BaseProvider` in front of a
 * `ScriptedModel` to check what the inner model receives for completions, streams and concurrent
 * calls. Hooks report through a `HookLog` that tests hold by shared pointer and that is guarded by
 * its own mutex.
 */
#include "llm/providers/provider_defaults.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "codec/text_writer.hpp"
#include "llm/providers/base_provider.hpp"
#include "runtime/time.hpp"
#include "../scripted_model.hpp"

namespace provider_defaults_test {

namespace {

using namespace vornek::llm;
using namespace std::chrono_literals;
using vornek::codec::JsonValue;
using vornek::llm::testing::ScriptedModel;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

using Outcome = std::expected<void, LlmError>;

// Leaves the other fields of the message at their defaults, so a message built here equals one
// read back from JSON that carries only a role and a content.
ChatMessage say(ChatRole role, std::string text) {
  ChatMessage message;
  message.role = role;
  message.content = std::move(text);
  return message;
}

// The schema is the same for all tools built here, so the description is what tells two tools of
// the same name apart in the rows about duplicates.
ToolDefinition tool(std::string name, std::string description = "d") {
  return ToolDefinition{std::move(name), std::move(description), JsonValue{{"type", "object"}}};
}

// Sets messages and tools only. The optional settings stay unset, and the rows rely on that to
// express "not given".
ModelRequest conversation(std::vector<ChatMessage> messages,
                          std::vector<ToolDefinition> tools = {}) {
  ModelRequest request;
  request.messages = std::move(messages);
  request.tools = std::move(tools);
  return request;
}

ModelRequest hello() {
  return conversation({say(ChatRole::User, "hello")});
}

// A request with every setting, messages of every role included.
ModelRequest everything() {
  // The messages cover plain text, a tool call with its answer under the same id `c1`, and a list
  // of parts with an image, so that a trip through JSON has to preserve each of these shapes.
  ModelRequest request = conversation(
      {say(ChatRole::System, "be brief"), say(ChatRole::User, "weather?"),
       ChatMessage{.role = ChatRole::Assistant,
                   .content = std::string(),
                   .tool_calls = {ToolCall{"c1", "weather", JsonValue{{"city", "Paris"}}}}},
       ChatMessage{.role = ChatRole::Tool,
                   .content = std::string("sunny"),
                   .tool_call_id = "c1",
                   .name = "weather"},
       ChatMessage{.role = ChatRole::User,
                   .content = MessageContent::Parts{TextPart{"look"},
                                                    ImageContent{
                                                        .source = UrlSource{"https://x.test/a.png"},
                                                        .media_type = "image/png"}}}},
      {tool("weather")});
  // 0.25 and 0.5 are exact in binary, so widening them for JSON and narrowing them again cannot
  // change them. The inexact case has its own row with 0.7.
  request.temperature = 0.25f;
  // The largest value 32 unsigned bits can hold (2^32 - 1). A signed or narrower conversion on the
  // way would show up as a different number.
  request.max_tokens = 4294967295u;
  request.top_p = 0.5f;
  request.response_format = JsonValue{{"type", "json_object"}};
  request.model = "m2";
  request.modalities = std::vector<std::string>{"text", "image"};
  request.image_config = JsonValue{{"size", "1k"}};
  request.audio_config = JsonValue{{"voice", "v"}};
  request.tool_choice = JsonValue("auto");
  return request;
}

// Object keys come out in sorted order without spaces, and the `hook_saw` texts in the table have
// to be written the same way.
std::string text_of(const JsonValue& value) {
  std::string out;
  vornek::codec::append_json(out, value);
  return out;
}

// A request's JSON text, for readable failure output; the record comparison stays the check.
std::string text_of(const ModelRequest& request) {
  // Writing can fail, for example on a file path that is not UTF-8. Two unwritable requests then
  // have the same text here, so only the record comparison can tell them apart.
  auto text = request.to_json_text();
  return text ? *text : std::string("<unwritable>");
}

// What a before-request hook saw, across threads.
struct HookLog {
  // Guards both vectors, which grow together: entry i of one belongs to the same hook call as
  // entry i of the other.
  std::mutex mutex;
  std::vector<std::string> operations;
  std::vector<std::string> objects;  //!< the request objects as compact text
};

// A before-request hook that first yields to the runtime (so the step truly waits on it), then
// records what it was handed and edits it with `edit`.
std::shared_ptr<const BeforeRequestHook> request_hook(std::function<Outcome(JsonValue&)> edit,
                                                      std::shared_ptr<HookLog> log) {
  // The hook object is const and may serve several calls at once, so it keeps no changing state of
  // its own. What varies per call goes into the shared log.
  return std::make_shared<const BeforeRequestHook>(
      [edit = std::move(edit), log = std::move(log)](std::string_view operation,
                                                     JsonValue& request) -> HookOutcome {
        // `operation` and `request` are used after this suspension, so whoever calls the hook has
        // to keep what they refer to alive until the hook has finished.
        co_await vornek::runtime::sleep(1ms);
        {
          // The object is written down before the edit runs, so the log shows what the step handed
          // over and not what the hook made of it. The scope ends the lock before the edit is
          // called.
          std::lock_guard lock(log->mutex);
          log->operations.emplace_back(operation);
          log->objects.push_back(text_of(request));
        }
        co_return edit(request);
      });
}

// The counterpart that works on the typed record instead of JSON. It keeps no log, so tests notice
// it through its edits or its error.
std::shared_ptr<const BeforeHook<ModelRequest>> completion_hook(
    std::function<Outcome(ModelRequest&)> edit) {
  return std::make_shared<const BeforeHook<ModelRequest>>(
      [edit = std::move(edit)](ModelRequest& request) -> HookOutcome {
        co_await vornek::runtime::sleep(1ms);
        co_return edit(request);
      });
}

// The step on owned copies: what it ended with and the request as it left it.
struct Applied {
  Outcome outcome;
  ModelRequest request;
};

// Both arguments are taken by value so that they live in the coroutine frame while the step is
// suspended in a hook. The step edits `request` in place, which is why it is moved out only after
// the step has ended, on failure as well.
Awaitable<Applied> apply_owned(ProviderDefaults defaults, ModelRequest request) {
  auto applying = defaults::apply_completion_defaults(defaults, request);
  Outcome outcome = co_await std::move(applying);
  Applied applied{std::move(outcome), std::move(request)};
  co_return applied;
}

// Even with no edit the request is still written to JSON and read back, so rows using this test
// the two conversions themselves.
Outcome keep(JsonValue&) {
  return {};
}

// A row gives either `expected` or `error`. The runner decides by whether `error` is empty, and a
// row with neither fails because `expected` has no value.
struct Row {
  const char* label;
  ProviderDefaults defaults;
  ModelRequest request;
  //! The before-request hook's edit; none: no such hook.
  std::function<Outcome(JsonValue&)> edit = {};
  //! The before-completion hook; none: no such hook.
  std::function<Outcome(ModelRequest&)> before_completion = {};
  //! The request after the step, when it succeeds.
  std::optional<ModelRequest> expected = {};
  //! The failure's message otherwise; the request is then untouched.
  std::string error = {};
  //! The request object the before-request hook saw, as compact text, when the row says.
  std::string hook_saw = {};
  //! Whether the before-request hook, when there is one, is called.
  bool reaches_hook = true;
};

// Inserts at the front without looking for an existing system message, so a row has to call it
// only where the prompt is really due.
ModelRequest with_system_prompt(std::string prompt, ModelRequest request) {
  request.messages.insert(request.messages.begin(), say(ChatRole::System, std::move(prompt)));
  return request;
}

// Rows whose requests need settings changed after construction build them in an inner block first.
// They are copied into the row, so one request can serve both as the input and as the expectation.
std::vector<Row> rows() {
  std::vector<Row> rows;
  const auto add = [&](Row row) { rows.push_back(std::move(row)); };

  // The baseline without a hook. The row further down with `keep` expects the same result, but
  // gets it by way of JSON.
  add({.label = "no hooks and no defaults: the request is unchanged",
       .defaults = {},
       .request = everything(),
       .expected = everything()});

  add({.label = "the system prompt goes first when no message is a system one",
       .defaults = {.system_prompt = "you are terse"},
       .request = conversation({say(ChatRole::User, "a"), say(ChatRole::Assistant, "b")}),
       .expected = with_system_prompt(
           "you are terse",
           conversation({say(ChatRole::User, "a"), say(ChatRole::Assistant, "b")}))});
  {
    // The system message stands last, after a user and an assistant message, so looking only at
    // the first message would wrongly add the prompt.
    const ModelRequest third = conversation(
        {say(ChatRole::User, "a"), say(ChatRole::Assistant, "b"), say(ChatRole::System, "own")});
    add({.label = "a system message anywhere keeps the prompt out",
         .defaults = {.system_prompt = "you are terse"},
         .request = third,
         .expected = third});
  }
  add({.label = "an empty system prompt still adds a message",
       .defaults = {.system_prompt = ""},
       .request = hello(),
       .expected = with_system_prompt("", hello())});
  add({.label = "a system prompt on a request without messages",
       .defaults = {.system_prompt = "p"},
       .request = conversation({}),
       .expected = conversation({say(ChatRole::System, "p")})});

  // Traced: the request brings `b`. Default `a` ("first a") is new and is appended, default `b` is
  // skipped because the request has one, and the second `a` is skipped because the first is
  // already in the list. The request's own tools stay in front.
  add({.label = "default tools by name: the request's own and the first default win",
       .defaults = {.tools = {tool("a", "first a"), tool("b", "default b"), tool("a", "second a")}},
       .request = conversation({}, {tool("b", "own b")}),
       .expected = conversation({}, {tool("b", "own b"), tool("a", "first a")})});
  // `A` and `a` differ only in case and count as two tools, so both are in the result.
  add({.label = "tool names compare byte for byte",
       .defaults = {.tools = {tool("A")}},
       .request = conversation({}, {tool("a")}),
       .expected = conversation({}, {tool("a"), tool("A")})});

  {
    // The request's value wins as a whole. The two objects share the key `type`, so merging them
    // or letting the default overwrite would change it to `json_object`.
    ModelRequest own = hello();
    own.response_format = JsonValue{{"type", "text"}};
    add({.label = "the request's own response format is kept",
         .defaults = {.response_format = JsonValue{{"type", "json_object"}}},
         .request = own,
         .expected = own});
    ModelRequest filled = hello();
    filled.response_format = JsonValue{{"type", "json_object"}};
    add({.label = "an unset response format receives the default",
         .defaults = {.response_format = JsonValue{{"type", "json_object"}}},
         .request = hello(),
         .expected = filled});
  }

  // Each setting of the full request makes the trip to JSON and back here, so a setting lost or
  // altered in either direction breaks the equality.
  add({.label = "a hook that changes nothing gives every setting back",
       .defaults = {},
       .request = everything(),
       .edit = keep,
       .expected = everything()});
  {
    // JSON has no form for NaN or infinity, so both are written as null, and a null setting reads
    // back as unset. The settings that hold an explicit JSON null end the same way, which leaves
    // only `max_tokens` in the expected request.
    ModelRequest odd = hello();
    odd.temperature = std::numeric_limits<float>::quiet_NaN();
    odd.top_p = std::numeric_limits<float>::infinity();
    odd.response_format = JsonValue(nullptr);
    odd.tool_choice = JsonValue(nullptr);
    odd.image_config = JsonValue(nullptr);
    odd.audio_config = JsonValue(nullptr);
    // Zero is a value that was set, not an absent one: the hook sees 0 and the request keeps it.
    odd.max_tokens = 0;
    ModelRequest back = hello();
    back.max_tokens = 0;
    // The expected request must not contain the NaN, since NaN compares unequal even to itself and
    // the record comparison could then never succeed.
    add({.label = "non-finite numbers and JSON null settings come back unset",
         .defaults = {},
         .request = odd,
         .edit = keep,
         .expected = back,
         .hook_saw = R"({"audio_config":null,"image_config":null,"max_tokens":0,)"
                     R"("messages":[{"content":"hello","role":"user"}],"response_format":null,)"
                     R"("temperature":null,"tool_choice":null,"tools":[],"top_p":null})"});
  }
  {
    // 0.7 has no exact 32-bit form. The nearest float, widened to a double, prints as
    // 0.699999988079071, and narrowing that double gives the same float again, so the record is
    // unchanged although the text looks different.
    ModelRequest warm = hello();
    warm.temperature = 0.7f;
    add({.label = "a 32-bit temperature is shown widened and reads back the same",
         .defaults = {},
         .request = warm,
         .edit = keep,
         .expected = warm,
         .hook_saw = R"({"messages":[{"content":"hello","role":"user"}],)"
                     R"("temperature":0.699999988079071,"tools":[]})"});
  }
  {
    // An optional setting whose key is gone reads as unset. The value the request came with is not
    // used as a fallback, so a hook can remove a setting by erasing its key.
    ModelRequest named = hello();
    named.model = "override";
    add({.label = "deleting model clears the override",
         .defaults = {},
         .request = named,
         .edit = [](JsonValue& r) -> Outcome {
           r.erase("model");
           return {};
         },
         .expected = hello()});
  }
  // Unlike the optional settings, `tools` must be present in the edited JSON even when the list is
  // empty. The prompt is configured here to show that it is not added either once reading back has
  // failed.
  add({.label = "deleting tools fails with the missing field",
       .defaults = {.system_prompt = "p"},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r.erase("tools");
         return {};
       },
       .error = "serialization error: missing field `tools`"});
  add({.label = "deleting messages fails with the missing field",
       .defaults = {},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r.erase("messages");
         return {};
       },
       .error = "serialization error: missing field `messages`"});
  // Keys the reader does not know are skipped whatever their value, so they neither cause an error
  // nor reach the request.
  add({.label = "a key outside the table has no effect",
       .defaults = {},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r["stream"] = true;
         r["seed"] = JsonValue{{"x", 1}};
         return {};
       },
       .expected = hello()});
  // Null counts as absent for each of these nine settings. Messages and tools are not touched, so
  // the expected request is rebuilt from just those two lists.
  add({.label = "null keys leave their fields unset",
       .defaults = {},
       .request = everything(),
       .edit = [](JsonValue& r) -> Outcome {
         for (const char* key : {"temperature", "max_tokens", "top_p", "response_format", "model",
                                 "modalities", "image_config", "audio_config", "tool_choice"})
           r[key] = nullptr;
         return {};
       },
       .expected = conversation(everything().messages, everything().tools)});
  {
    // The integers 1 and -2 are accepted where a float is expected and become 1.0 and -2.0. The
    // negative `top_p` also shows that reading back applies no range check to it.
    ModelRequest edited = hello();
    edited.messages.push_back(say(ChatRole::Assistant, "hi"));
    edited.temperature = 1.0f;
    edited.top_p = -2.0f;
    edited.max_tokens = 4294967295u;
    // `false` is kept as a value of its own. Among the JSON values tried for this setting only
    // null clears it.
    edited.tool_choice = JsonValue(false);
    // An empty list is different from no list: the hook's `[]` has to arrive as a set but empty
    // value.
    edited.modalities = std::vector<std::string>{};
    add({.label = "the hook's edits are taken, integers as floats included",
         .defaults = {},
         .request = hello(),
         .edit = [](JsonValue& r) -> Outcome {
           r["messages"].push_back(JsonValue{{"role", "assistant"}, {"content", "hi"}});
           r["temperature"] = 1;
           r["top_p"] = -2;
           r["max_tokens"] = 4294967295u;
           r["tool_choice"] = false;
           r["modalities"] = JsonValue::array();
           return {};
         },
         .expected = edited});
  }
  // A negative number is refused and not wrapped around, which would have turned -1 into
  // 4294967295.
  add({.label = "max_tokens -1",
       .defaults = {},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r["max_tokens"] = -1;
         return {};
       },
       .error = "serialization error: invalid value: integer `-1`, expected u32"});
  // A fraction is refused and not cut down to 1, and the message calls it a wrong type, whereas an
  // integer out of range is an invalid value.
  add({.label = "max_tokens 1.5",
       .defaults = {},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r["max_tokens"] = 1.5;
         return {};
       },
       .error = "serialization error: invalid type: floating point `1.5`, expected u32"});
  // 2^32 is one more than the largest accepted value. Cutting it to 32 bits would give 0, which is
  // a legal setting, so the mistake would pass unnoticed.
  add({.label = "max_tokens past 32 bits",
       .defaults = {},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r["max_tokens"] = 4294967296u;
         return {};
       },
       .error = "serialization error: invalid value: integer `4294967296`, expected u32"});
  // The message gives the kind and value that was found but not the key it was under.
  add({.label = "a value of the wrong type under a key",
       .defaults = {},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r["model"] = 7;
         return {};
       },
       .error = "serialization error: invalid type: integer `7`, expected a string"});
  // An array is accepted in place of an object, but then its length has to match. The two empty
  // arrays would do for messages and tools, yet the nine missing elements are not treated as null.
  add({.label = "the array form with too few elements",
       .defaults = {},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r = JsonValue::array({JsonValue::array(), JsonValue::array()});
         return {};
       },
       .error =
           "serialization error: invalid length 2, expected struct ModelRequest with 11 elements"});
  {
    // Position decides the field: elements 1 and 2 are messages and tools, the 9 in fourth place
    // is `max_tokens` and the "m" in seventh place is `model`. The nulls leave their settings
    // unset.
    ModelRequest positional = conversation({say(ChatRole::User, "x")});
    positional.max_tokens = 9;
    positional.model = "m";
    add({.label = "the array form with eleven elements reads by position",
         .defaults = {},
         .request = hello(),
         .edit = [](JsonValue& r) -> Outcome {
           r = JsonValue::parse(
               R"([[{"role":"user","content":"x"}],[],null,9,null,null,"m",null,null,null,null])");
           return {};
         },
         .expected = positional});
  }
  // The hook may replace the whole JSON value, not just its members, so the reader has to cope
  // with a bare string here.
  add({.label = "neither object nor array",
       .defaults = {},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         r = "x";
         return {};
       },
       .error = "serialization error: invalid type: string \"x\", expected struct ModelRequest"});
  // Defaults are configured so that the row proves two things: neither the prompt nor the tool is
  // added after the hook has failed.
  add({.label = "a failing before-request hook ends the step with its own error",
       .defaults = {.system_prompt = "p", .tools = {tool("a")}},
       .request = hello(),
       .edit = [](JsonValue& r) -> Outcome {
         // This edit lands in the JSON only. Because the hook then fails, it is never read back,
         // and the request keeps its unset model.
         r["model"] = "changed";
         return std::unexpected(LlmError::invalid_input("no"));
       },
       .error = "invalid input: no"});

  // The order of the steps: the before-request hook sees the request as it came, the
  // before-completion hook sees every default.
  {
    // Traced: the hook sees only "u" and appends a system message, so prompt "p" is left out. Tool
    // `x` and the format "rf" are then added, and the last hook finds one tool, a format and two
    // messages before it sets the model.
    ModelRequest own_system = conversation({say(ChatRole::User, "u")});
    ModelRequest result =
        conversation({say(ChatRole::User, "u"), say(ChatRole::System, "hook")}, {tool("x")});
    result.response_format = JsonValue("rf");
    result.model = "final";
    add({.label = "the hook's system message keeps the prompt out; the last hook sees all",
         .defaults = {.system_prompt = "p",
                      .tools = {tool("x")},
                      .response_format = JsonValue("rf")},
         .request = own_system,
         .edit = [](JsonValue& r) -> Outcome {
           r["messages"].push_back(JsonValue{{"role", "system"}, {"content", "hook"}});
           return {};
         },
         .before_completion = [](ModelRequest& r) -> Outcome {
           // Every default is in place by now.
           if (r.tools.size() != 1 || !r.response_format || r.messages.size() != 2)
             return std::unexpected(LlmError::invalid_input("defaults missing"));
           // Written straight into the record after the defaults, so this value is not converted
           // again and nothing later in the step replaces it.
           r.model = "final";
           return {};
         },
         .expected = result,
         .hook_saw = R"({"messages":[{"content":"u","role":"user"}],"tools":[]})"});
  }
  // The request can be expected unchanged only because this row has no defaults and the hook edits
  // nothing before it fails.
  add({.label = "a failing before-completion hook ends the step with its own error",
       .defaults = {},
       .request = hello(),
       .before_completion = [](ModelRequest&) -> Outcome {
         return std::unexpected(LlmError::rate_limited(5));
       },
       .error = "rate limited: retry after 5ms"});
  {
    // The byte 0xff cannot occur in valid UTF-8, so the path has no JSON text. Writing fails
    // before the hook is called, hence `reaches_hook` is false although the row has an edit.
    ModelRequest unwritable = hello();
    unwritable.messages.push_back(
        ChatMessage{.role = ChatRole::User,
                    .content = ImageContent{.source = FileSource{std::string("/tmp/\xff.png")}}});
    add({.label = "a request that cannot be written never reaches the hook",
         .defaults = {},
         .request = unwritable,
         .edit = keep,
         .error = "serialization error: path contains invalid UTF-8 characters",
         .reaches_hook = false});
    // The request is turned into JSON only for the sake of a before-request hook. Without one the
    // same path does no harm, and the prompt is added as usual.
    ModelRequest prompted = unwritable;
    prompted.messages.insert(prompted.messages.begin(), say(ChatRole::System, "p"));
    add({.label = "without that hook the same request is never written",
         .defaults = {.system_prompt = "p"},
         .request = unwritable,
         .expected = prompted});
  }
  return rows;
}

// Runs the table on a single runtime, giving each row its own copy of the defaults and its own
// log, so a hook or log entry from one row cannot show up in the next.
TEST(ProviderDefaults, CompletionDefaultsTable) {
  auto runtime = make_runtime();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.label);
    ProviderDefaults defaults = row.defaults;
    auto log = std::make_shared<HookLog>();
    // A hook is installed only when the row has one. Installing an empty one instead would send
    // each request through JSON and hide the path without a hook.
    if (row.edit) defaults.base.before_request = request_hook(row.edit, log);
    if (row.before_completion) defaults.before_completion = completion_hook(row.before_completion);

    // The step gets copies, so `row.request` still holds the original for the comparison after a
    // failure.
    Applied applied = value_of(*runtime, apply_owned(defaults, row.request));

    if (row.error.empty()) {
      ASSERT_TRUE(applied.outcome.has_value()) << applied.outcome.error().message();
      ASSERT_TRUE(row.expected.has_value());
      // Comparing the texts first gives a readable difference, while the record comparison below
      // also notices what the text does not show, such as unset against null.
      EXPECT_EQ(text_of(applied.request), text_of(*row.expected));
      EXPECT_TRUE(applied.request == *row.expected);
    } else {
      ASSERT_FALSE(applied.outcome.has_value());
      EXPECT_EQ(applied.outcome.error().message(), row.error);
      // Only failures of the conversion carry this prefix. The other error rows get their error
      // from a hook, and its kind is up to that hook.
      if (row.error.starts_with("serialization error: ")) {
        EXPECT_EQ(applied.outcome.error().kind(), LlmError::Kind::Serialization);
      }
      // A failed step must leave the request as it came, so the expectation is the input itself.
      EXPECT_EQ(text_of(applied.request), text_of(row.request));
      EXPECT_TRUE(applied.request == row.request);
    }
    std::lock_guard lock(log->mutex);
    // One entry, not at least one: the step may call the hook a single time per request.
    if (row.edit && row.reaches_hook) {
      ASSERT_EQ(log->operations.size(), 1u);
      EXPECT_EQ(log->operations[0], "complete");
    } else {
      EXPECT_TRUE(log->operations.empty());
    }
    if (!row.hook_saw.empty()) {
      ASSERT_EQ(log->objects.size(), 1u);
      EXPECT_EQ(log->objects[0], row.hook_saw);
    }
  }
}

// Tests the lower layer alone, on plain JSON that is not a model request, so no conversion or
// default plays a part.
TEST(ProviderDefaults, WithoutAHookTheBeforeRequestStepSucceedsAndLeavesTheJsonAlone) {
  auto runtime = make_runtime();
  const BaseProviderDefaults none;
  // The lambda captures nothing, so its coroutine does not depend on the closure object staying
  // alive. `base` is a reference, which holds because both objects passed in outlive the wait in
  // `value_of`.
  const auto run =
      [](const BaseProviderDefaults& base) -> Awaitable<std::pair<Outcome, JsonValue>> {
    JsonValue object{{"a", 1}};
    auto applying = base.apply_before_request("anything", object);
    Outcome outcome = co_await std::move(applying);
    std::pair<Outcome, JsonValue> result{std::move(outcome), std::move(object)};
    co_return result;
  };
  auto [outcome, object] = value_of(*runtime, run(none));
  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(object, (JsonValue{{"a", 1}}));

  // With a hook, its result and its edits are the step's, and the name is passed as given.
  auto log = std::make_shared<HookLog>();
  // Edits first and fails afterwards. At this level the edit stays in the caller's object, so
  // {"a":1} ends as {"a":1,"b":2} despite the error. The completion step hides such edits by not
  // reading the JSON back.
  BaseProviderDefaults hooked{.before_request = request_hook(
                                  [](JsonValue& r) -> Outcome {
                                    r["b"] = 2;
                                    return std::unexpected(LlmError::tool("t"));
                                  },
                                  log)};
  auto [failed, edited] = value_of(*runtime, run(hooked));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "tool error: t");
  EXPECT_EQ(edited, (JsonValue{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(log->operations, std::vector<std::string>{"anything"});
}

// BaseProvider: the step in front of a model, for completions and streams.

ModelResponse answer(std::string content) {
  // Two calls with the same text give equal responses, which lets a test build its expected answer
  // afresh.
  ModelResponse response;
  response.model = "scripted-model";
  response.content = std::move(content);
  response.cost = 0.5;
  return response;
}

TEST(BaseProvider, CompleteHandsTheDefaultedRequestOnAndItsResultBack) {
  auto runtime = make_runtime();
  auto inner = std::make_shared<ScriptedModel>();
  inner->reply = answer("done");
  auto log = std::make_shared<HookLog>();
  ProviderDefaults defaults{.system_prompt = "p", .tools = {tool("t")}};
  // The hook wants no change, so whatever differs in the request the inner model gets comes from
  // the defaults.
  defaults.base.before_request = request_hook(keep, log);
  auto provider = BaseProvider::create(defaults, inner);

  auto response = value_of(*runtime, provider->complete(hello()));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(*response, answer("done"));
  const auto requests = inner->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Prompt in front and tool at the end, the same result the table expects of the step when it is
  // called directly.
  ModelRequest expected = with_system_prompt("p", hello());
  expected.tools.push_back(tool("t"));
  EXPECT_TRUE(requests[0] == expected) << text_of(requests[0]);
  EXPECT_EQ(log->operations, std::vector<std::string>{"complete"});

  // The inner model's failure comes back unchanged.
  inner->reply = std::unexpected(LlmError::timeout(12));
  auto failed = value_of(*runtime, provider->complete(hello()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "timed out after 12ms");
}

TEST(BaseProvider, StreamRunsTheStepOnceUnderTheNameCompleteAndPassesChunksThrough) {
  auto runtime = make_runtime();
  auto inner = std::make_shared<ScriptedModel>();
  // The error stands between two chunks on purpose: the item after it must still arrive, so a
  // failed item does not end the stream.
  inner->items = {StreamChunk{.delta = "a"},
                  std::unexpected(LlmError::completion(CompletionError::stream("bad"))),
                  StreamChunk{.finish_reason = "stop"}};
  auto log = std::make_shared<HookLog>();
  ProviderDefaults defaults{.response_format = JsonValue("rf")};
  defaults.base.before_request = request_hook(keep, log);
  auto provider = BaseProvider::create(defaults, inner);

  // Takes the provider by value so that the coroutine frame shares ownership of it across the
  // suspensions.
  const auto drain = [](std::shared_ptr<BaseProvider> p)
      -> Awaitable<std::expected<std::vector<std::string>, LlmError>> {
    auto opening = p->stream(hello());
    auto stream = co_await std::move(opening);
    // A stream that cannot be opened ends the coroutine with that error, while an error inside an
    // open stream is collected as an item like the others.
    if (!stream) co_return std::unexpected(stream.error());
    std::vector<std::string> seen;
    while (true) {
      auto next = (*stream)->next();
      auto item = co_await std::move(next);
      // There are two levels here: no item at all means the stream is over, and an item that is
      // there holds either a chunk or an error.
      if (!item) break;
      if (*item)
        seen.push_back((*item)->delta.value_or("") + "|" + (*item)->finish_reason.value_or(""));
      else
        seen.push_back("error: " + item->error().message());
    }
    co_return seen;
  };
  auto seen = value_of(*runtime, drain(provider));
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*seen, (std::vector<std::string>{"a|", "error: completion error: stream error: bad",
                                             "|stop"}));
  // One entry for three items: the hook runs when the stream is opened and not per chunk, and it
  // cannot tell a stream from a completion by the name.
  EXPECT_EQ(log->operations, std::vector<std::string>{"complete"});
  const auto requests = inner->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].response_format == vornek::events::OwnedJson(JsonValue("rf")));

  inner->stream_failure = LlmError::unsupported("streams");
  auto failed = value_of(*runtime, drain(provider));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unsupported: streams");
}

TEST(BaseProvider, AFailingHookMeansTheInnerModelIsNeverCalled) {
  auto runtime = make_runtime();
  // `fail_request_hook` picks which of the two hooks fails, and `message` is the error that must
  // come out for `complete` and `stream` alike.
  struct Case {
    const char* label;
    bool fail_request_hook;
    std::string message;
  };
  const Case cases[] = {
      {"before-request hook", true, "authentication failed: request hook"},
      {"before-completion hook", false, "authentication failed: completion hook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto inner = std::make_shared<ScriptedModel>();
    ProviderDefaults defaults;
    // The closures hold `c` by reference, which works because the `cases` array outlives the
    // provider built in this turn of the loop.
    defaults.base.before_request = request_hook(
        [&c](JsonValue&) -> Outcome {
          if (c.fail_request_hook) return std::unexpected(LlmError::auth("request hook"));
          return {};
        },
        std::make_shared<HookLog>());
    // This hook fails in both cases. If it ran after a failed before-request hook, its "not
    // reached" text would replace the expected message.
    defaults.before_completion = completion_hook([&c](ModelRequest&) -> Outcome {
      return std::unexpected(
          LlmError::auth(c.fail_request_hook ? "not reached" : "completion hook"));
    });
    auto provider = BaseProvider::create(defaults, inner);
    auto completed = value_of(*runtime, provider->complete(hello()));
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().message(), c.message);
    auto streamed = value_of(*runtime, provider->stream(hello()));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), c.message);
    EXPECT_TRUE(inner->requests().empty());
  }
}

// One hook object serves concurrent calls of several providers; each call edits its own request.
TEST(BaseProvider, OneHookServesConcurrentCallsOfSeveralProviders) {
  auto runtime = make_runtime(4);
  auto log = std::make_shared<HookLog>();
  // Copies the text of the request's first message into its model, which ties the two together. If
  // concurrent calls mixed up their JSON, some request would carry the model of another.
  auto hook = request_hook(
      [](JsonValue& r) -> Outcome {
        r["model"] = r["messages"][0]["content"];
        return {};
      },
      log);
  auto inner = std::make_shared<ScriptedModel>();
  ProviderDefaults defaults;
  defaults.base.before_request = hook;
  auto first = BaseProvider::create(defaults, inner);
  auto second = BaseProvider::create(defaults, inner);

  constexpr int kCalls = 40;
  std::vector<vornek::runtime::JoinHandle<std::expected<ModelResponse, LlmError>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // Even numbers go to the first provider and odd ones to the second, 20 calls each, through the
    // same hook and the same inner model.
    auto& provider = i % 2 == 0 ? first : second;
    calls.push_back(vornek::runtime::spawn(
        *runtime, provider->complete(conversation({say(ChatRole::User, std::to_string(i))}))));
  }
  // All calls have been spawned before the first one is waited for, so they can overlap while
  // their hooks sleep.
  for (auto& call : calls) {
    auto result = vornek::runtime::testing::finish(call);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
  }
  const auto requests = inner->requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kCalls));
  // The order of arrival is not fixed, so each request is checked against its own message and not
  // against a call number.
  for (const ModelRequest& request : requests) {
    ASSERT_TRUE(request.model.has_value());
    EXPECT_EQ(*request.model, std::get<std::string>(request.messages[0].content));
  }
  // Read without taking the mutex, since each call has been waited for and no hook is still
  // writing.
  EXPECT_EQ(log->operations.size(), static_cast<std::size_t>(kCalls));
}

}  // namespace

}  // namespace provider_defaults_test
