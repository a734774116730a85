// The mistral.rs back-end without its engine: how a request's messages are converted (the texts,
// the images, the refusals and their warnings), and the provider that checks its options and
// then answers every engine operation with the engine's absence.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include "../../runtime/async_support.hpp"
#include "../event_capture.hpp"
#include "common/base64.hpp"
#include "llm/mistralrs/mistralrs_messages.hpp"
#include "llm/mistralrs/mistralrs_provider.hpp"

namespace mistralrs_test {
namespace {

using namespace vornek::llm;
using namespace vornek::llm::mistralrs;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// The one text that the engine tests build on: load_engine answers it bare, and the provider's
// other engine failures carry it behind a "mistralrs error: " prefix. A change of wording is made
// here once and reaches both expectations.
constexpr std::string_view kEngineMissing =
    "mistral.rs engine not available: compile with the `engine` feature";

// The parameter type lets a test pass a plain string, a single ImageContent or a vector of parts;
// each converts to MessageContent at the call.
ChatMessage user(MessageContent content) {
  return ChatMessage{ChatRole::User, std::move(content)};
}

ContentPart image_part(ImageSource source) {
  return ImageContent{std::move(source)};
}

ContentPart text_part(std::string text) {
  return TextPart{std::move(text)};
}

// Options with a model id and, when given, a device and a tokenizer repository.
MistralRsOptions options_of(std::optional<std::string> model_id,
                            std::optional<std::string> device = std::nullopt,
                            std::optional<std::string> tokenizer_repo = std::nullopt) {
  // An unset optional and an empty string stay different here, because the provider treats them
  // differently for some fields: an unset tokenizer_repo is silent, while an empty one is warned
  // about.
  MistralRsOptions options;
  options.base.model_id = std::move(model_id);
  options.base.device = std::move(device);
  options.base.tokenizer_repo = std::move(tokenizer_repo);
  return options;
}

// The error text of a conversion that must fail.
std::string refusal(const std::vector<ChatMessage>& messages) {
  // All results become strings so that a mismatch prints something readable. An unexpected success
  // gives "converted", and an error of another kind gets the prefix "not unsupported: ", so
  // neither can pass for an expected refusal. The message field is read directly, without the
  // "unsupported: " that message() puts in front, as the provider test below shows.
  auto converted = convert_messages(messages);
  if (converted) return "converted";
  const auto* unsupported = converted.error().get<LlmError::Unsupported>();
  return unsupported ? unsupported->message : "not unsupported: " + converted.error().message();
}

TEST(MistralRsMessages, TextsJoinAndImagesKeepTheirOrder) {
  // A zero byte and a 255 are included so that treating the decoded data as a C string or as
  // signed text would show. Six bytes encode to eight base64 characters, so no padding is
  // involved.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 255};
  std::vector<ChatMessage> messages = {
      {ChatRole::System, MessageContent(std::string("be brief"))},
      user(std::vector<ContentPart>{text_part("a"), image_part(FileSource{"/no/such.png"}),
                                    text_part("b"),
                                    image_part(Base64Source{vornek::common::base64_encode(png)})}),
      user(ImageContent{FileSource{"x.jpg"}}),
      // Audio, video and file parts are skipped without a word.
      user(std::vector<ContentPart>{AudioContent{FileSource{"a.wav"}},
                                    FileContent{UrlSource{"https://x/f.pdf"}, "application/pdf"},
                                    VideoContent{UrlSource{"https://x/v.mp4"}}}),
      {ChatRole::Tool, MessageContent(std::string("42")), "call-1", "calc"},
  };
  auto converted = convert_messages(messages);
  ASSERT_TRUE(converted) << converted.error().message();
  // The texts of one message join with a newline even when an image stood between them: "a",
  // image, "b" becomes "a\nb", and the images go to a list of their own in their original order. A
  // message left with no text and no images still yields an entry, so five messages in give five
  // out. The tool message keeps its role and text; its call id and name have no place in the
  // result.
  const std::vector<MistralMessage> expected = {
      {ChatRole::System, "be brief", {}},
      {ChatRole::User, "a\nb", {MistralImagePath{"/no/such.png"}, MistralImageBytes{png}}},
      {ChatRole::User, "", {MistralImagePath{"x.jpg"}}},
      {ChatRole::User, "", {}},
      {ChatRole::Tool, "42", {}},
  };
  EXPECT_EQ(*converted, expected);
  // An empty request is not an error at this stage, which is why completing a request without
  // messages, further down, gets as far as the missing engine.
  auto none = convert_messages({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MistralRsMessages, RefusedImagesEndTheWholeConversion) {
  // The back-end's own wording comes first and the decoder's reason follows unchanged, so the rows
  // below also pin the decoder's messages.
  const std::string decode = "mistralrs backend could not decode base64 image data: ";
  const std::string url =
      "mistralrs backend does not fetch image URLs -- pass an ImageSource::File or "
      "ImageSource::Base64 instead";
  // Symbols are reported by character code and zero-based offset. In the data URL the colon, code
  // 58, follows "data" and so sits at offset 4. "Zm9vY" has one character left after a full group
  // of four, and six bits cannot make a byte. In "Zh==" the "h" stands for 33, binary 100001; one
  // byte needs only its top two bits, and the four left over must be zero but are 0001, hence
  // symbol 104 at offset 1.
  const std::pair<ImageSource, std::string> cases[] = {
      // "Zm8=" with its padding cut short.
      {Base64Source{"Zm8"}, decode + "Invalid padding"},
      {Base64Source{"data:image/png;base64,Zm9v"}, decode + "Invalid symbol 58, offset 4."},
      {Base64Source{"Zm9vY"}, decode + "Invalid input length: 5"},
      {Base64Source{"Zh=="}, decode + "Invalid last symbol 104, offset 1."},
      {Base64Source{"Zm9v\n"}, decode + "Invalid symbol 10, offset 4."},
      {UrlSource{"https://example.com/cat.png"}, url},
  };
  for (const auto& [source, text] : cases) {
    SCOPED_TRACE(text);
    // Two messages that convert do not save the third.
    EXPECT_EQ(refusal({user(std::string("hi")), user(ImageContent{FileSource{"ok.png"}}),
                       user(std::vector<ContentPart>{text_part("see"), image_part(source)})}),
              text);
  }
}

// Both sources are well formed but point at bytes that local inference cannot reach. The refusal
// returned to the caller and the logged warning are separate texts, and the test fixes both word
// for word.
TEST(MistralRsMessages, HandlesAndProviderFilesWarnBeforeTheyAreRefused) {
  const ImageSource handle =
      HandleSource{ContentHandle{"h-7", ContentKind::Image, "image/png", 12, std::nullopt}};
  const ImageSource provider_file = ProviderFileSource{ProviderId::Anthropic, "file_01"};
  const std::string handle_refusal =
      "mistralrs backend does not support ImageSource::Handle -- local inference cannot "
      "dereference external content handles; pass an ImageSource::File or ImageSource::Base64 "
      "instead";
  const std::string file_refusal =
      "mistralrs backend does not support ImageSource::ProviderFile -- local inference cannot "
      "resolve remote provider file references; pass an ImageSource::File or ImageSource::Base64 "
      "instead";
  {
    // The block ends this capture before the one with the stricter level is made below.
    vornek::llm::testing::EventCapture capture("warn");
    EXPECT_EQ(refusal({user(ImageContent{handle})}), handle_refusal);
    EXPECT_EQ(refusal({user(std::vector<ContentPart>{image_part(provider_file)})}), file_refusal);
    // Comparing the whole list proves one warning per refusal, in the order of the two calls, and
    // nothing more. The handle is written in a debug form whose inner quotes are not escaped,
    // which is why "h-7" appears bare inside an already quoted value.
    const std::vector<std::string> expected = {
        "WARN vornek::content mistralrs: ContentHandle not supported by local inference "
        "backend; dropped. Content handles point at externally-stored bytes that the local "
        "engine cannot dereference. Resolve the handle to ImageSource::File or "
        "ImageSource::Base64 before sending. handle=\"ContentHandle { id: \"h-7\", kind: "
        "image, mime_type: Some(\"image/png\"), byte_size: Some(12), display_name: None }\"",
        "WARN vornek::content mistralrs: ProviderFile not supported by local inference "
        "backend; dropped. Provider file references describe remote, cloud-hosted assets, but "
        "mistralrs runs entirely on-device and cannot resolve them. Materialise the image into "
        "ImageSource::File or ImageSource::Base64 before sending. provider=\"Anthropic\" "
        "id=\"file_01\""};
    EXPECT_EQ(capture.take(), expected);
  }
  // Filtered out, the warning goes and the refusal stays.
  vornek::llm::testing::EventCapture quiet("error");
  EXPECT_EQ(refusal({user(ImageContent{handle})}), handle_refusal);
  EXPECT_TRUE(quiet.take().empty());
}

// A missing and an empty model_id are the same error, while values that are merely odd pass
// through. An ignored tokenizer repository costs a warning but never the provider.
TEST(MistralRsProvider, OptionsAreCheckedOnceAtCreation) {
  {
    vornek::llm::testing::EventCapture capture("warn");
    for (std::optional<std::string> id :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
      auto made = MistralRsProvider::create(options_of(id));
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), "mistral.rs invalid options: model_id must not be empty");
    }
    // A rejected model_id is told through the returned error alone; nothing is logged as well.
    EXPECT_TRUE(capture.take().empty());
    // Blanks, an empty device and a zero context length are the engine's business.
    MistralRsOptions blank_options = options_of("  ", "");
    blank_options.base.context_length = 0;
    blank_options.max_batch_size = 0;
    auto blank = MistralRsProvider::create(blank_options);
    ASSERT_TRUE(blank);
    // The id comes back untrimmed: two blanks count as not empty.
    EXPECT_EQ((*blank)->model_id(), "  ");
    EXPECT_TRUE(capture.take().empty());

    // Even an empty tokenizer repository is reported as ignored; it stays in the options.
    auto with_repo = MistralRsProvider::create(options_of("m", std::nullopt, ""));
    ASSERT_TRUE(with_repo);
    EXPECT_EQ((*with_repo)->options().base.tokenizer_repo, "");
    // The four quotes at the end are two pairs: the field's value is printed in quotes, and the
    // value is itself the quoted form of an empty string.
    EXPECT_EQ(capture.take(),
              std::vector<std::string>{
                  "WARN vornek_llm_mistral::provider MistralRsOptions.tokenizer_repo "
                  "is ignored — mistral.rs has no separate-tokenizer-repo hook; "
                  "switch to the candle backend if you need it tokenizer_repo=\"\"\"\""});
  }
  vornek::llm::testing::EventCapture quiet("error");
  EXPECT_TRUE(MistralRsProvider::create(options_of("m", std::nullopt, "t/k")));
  EXPECT_TRUE(quiet.take().empty());
}

// What every operation of a provider answers, as one line each.
Awaitable<std::vector<std::string>> operations(std::shared_ptr<MistralRsProvider> provider) {
  // Generic because the operations succeed with different types. Only success or the error text is
  // kept, so the value of a successful call is not checked here.
  auto text = [](const auto& outcome) {
    return outcome ? std::string("ok") : outcome.error().message();
  };
  // Each call is made in a statement of its own before it is awaited: g++ 12 mishandles
  // temporaries inside a co_await expression.
  std::vector<std::string> seen;
  // The order of these calls is the order of the expected list in the test below, so a call added
  // or moved here must be added or moved there. The provider is taken by value, which keeps it
  // alive in the coroutine's frame across every suspension.
  auto engine = provider->load_engine();
  seen.push_back(text(co_await std::move(engine)));
  auto load = provider->load();
  seen.push_back(text(co_await std::move(load)));
  auto loaded = provider->is_loaded();
  // The awaited value is a plain yes or no, not an outcome that can fail. co_await binds tighter
  // than the conditional operator, so the choice is made on the result and not on the awaitable.
  seen.push_back(co_await std::move(loaded) ? "loaded" : "not loaded");
  // Both loads have failed by now, so this checks that unloading with nothing loaded still
  // succeeds.
  auto unload = provider->unload();
  seen.push_back(text(co_await std::move(unload)));
  auto mount = provider->load_adapter("/tmp/a", AdapterRequest{"a"});
  seen.push_back(text(co_await std::move(mount)));
  auto unmount = provider->unload_adapter(AdapterHandle{.adapter_id = "a"});
  seen.push_back(text(co_await std::move(unmount)));
  auto listing = provider->list_adapters();
  seen.push_back(std::to_string((co_await std::move(listing)).size()) + " adapters");
  auto memory = provider->memory_bytes();
  seen.push_back((co_await std::move(memory)) ? "memory" : "no memory figure");
  ModelRequest plain;
  plain.messages = {user(std::string("hello"))};
  // An image URL is refused while messages are converted. Its answer differs from the plain
  // request's, which shows that conversion runs before the engine is asked for.
  ModelRequest with_url;
  with_url.messages = {user(ImageContent{UrlSource{"https://x/cat.png"}})};
  // Pointers avoid copying the requests into the initializer list. Both requests are locals of the
  // coroutine and so outlive each await in the loop.
  for (const ModelRequest* request : {&plain, &with_url}) {
    auto completion = provider->complete(*request);
    seen.push_back(text(co_await std::move(completion)));
    auto streamed = provider->stream(*request);
    seen.push_back(text(co_await std::move(streamed)));
  }
  auto empty = provider->complete(ModelRequest{});
  seen.push_back(text(co_await std::move(empty)));
  co_return seen;
}

// Being without an engine is an error only where one is needed: queries answer with their empty
// values, and unload succeeds.
TEST(MistralRsProvider, EveryEngineOperationReportsTheMissingEngine) {
  auto runtime = make_runtime();
  auto provider = MistralRsProvider::create(options_of("org/model"));
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->model_id(), "org/model");
  const std::string engine = std::string(kEngineMissing);
  const std::string provider_engine = "mistralrs error: " + engine;
  const std::string url =
      "unsupported: mistralrs backend does not fetch image URLs -- pass an ImageSource::File or "
      "ImageSource::Base64 instead";
  // load_engine, load, is_loaded, unload, the two adapter calls, list_adapters, memory_bytes;
  // complete and stream of plain text, then of an image URL; complete without messages.
  const std::vector<std::string> expected = {
      engine,          provider_engine, "not loaded", "ok",
      provider_engine, provider_engine, "0 adapters", "no memory figure",
      provider_engine, provider_engine, url,          url,
      provider_engine};
  EXPECT_EQ(value_of(*runtime, operations(*provider)), expected);
  // A failed load changes nothing: the same answers again.
  EXPECT_EQ(value_of(*runtime, operations(*provider)), expected);
}

TEST(MistralRsProvider, TheDeviceIsTheOptionsParsedOrNone) {
  // An unknown name such as "quantum" does not make creation fail; it ends up like no device at
  // all.
  const std::pair<std::optional<std::string>, std::optional<Device>> cases[] = {
      {"cuda:1", Device(CudaDevice{1})},
      {"metal", Device(MetalDevice{})},
      {"quantum", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, device] : cases) {
    auto provider = MistralRsProvider::create(options_of("m", text));
    ASSERT_TRUE(provider);
    EXPECT_EQ((*provider)->configured_device(), device) << text.value_or("(none)");
    // The two accessors differ just when nothing usable was configured: configured_device() stays
    // empty and device() falls back to the CPU. For "cuda:1" both give CUDA with index 1.
    EXPECT_EQ((*provider)->device(), device.value_or(Device(CpuDevice{})));
  }
}

}  // namespace
}  // namespace mistralrs_test
