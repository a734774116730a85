/*
 * Checks where an API key comes from: an explicit non-empty key wins, then the registered
 * resolvers are asked in order, then the provider's environment variable is read, and if none of
 * them yields a key the result is an Auth error. The resolver chain and the current place are
 * shared by the whole process. The tests therefore silence the resolvers that hold an answer, and
 * those that move the place set it back to absent. RecordingResolver notes how often it was asked
 * and with which place, which is how the tests see the path a resolution took.
 */
#include "llm/api_keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.hpp"

namespace api_keys_test {

using vornek::llm::KeyResolver;
using vornek::llm::LlmError;
using vornek::llm::register_key_resolver;
using vornek::llm::resolve_api_key;
using vornek::llm::set_current_place;
using vornek::llm::testing::ScopedEnv;

// The chain lives as long as the process and every test adds to it, so each resolver answers
// only for its own provider id and only while its test runs (`answer` is cleared at the end).
class RecordingResolver : public KeyResolver {
 public:
  // Without an answer the resolver just records: it returns nullopt and the resolution goes on to
  // the next source.
  explicit RecordingResolver(std::string provider, std::optional<std::string> answer = {})
      : provider_(std::move(provider)), answer_(std::move(answer)) {}

  std::optional<std::string> resolve(std::string_view provider,
                                     const std::optional<std::string>& place) override {
    // provider_ does not change after construction, so it is compared without the lock. Questions
    // about other providers are neither counted nor recorded, which keeps asked() exact while
    // other tests' resolvers sit in the same chain.
    if (provider != provider_) return std::nullopt;
    std::lock_guard guard(lock_);
    ++asked_;
    places_.push_back(place);
    return answer_;
  }
  // The resolver stays registered and goes on counting; without an answer it no longer decides the
  // result for its provider.
  void silence() {
    std::lock_guard guard(lock_);
    answer_.reset();
  }
  int asked() {
    std::lock_guard guard(lock_);
    return asked_;
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads may still
  // be resolving.
  std::vector<std::optional<std::string>> places() {
    std::lock_guard guard(lock_);
    return places_;
  }

 private:
  std::string provider_;
  std::mutex lock_;
  std::optional<std::string> answer_;
  int asked_ = 0;
  std::vector<std::optional<std::string>> places_;
};

// For any other kind of error the text says so and includes that error's message, so a comparison
// fails with a readable reason instead of dereferencing a null pointer.
std::string auth_text(const LlmError& error) {
  const auto* auth = error.get<LlmError::Auth>();
  return auth ? auth->message : "not an auth error: " + error.message();
}

TEST(ApiKeys, ExplicitKeyThenEnvironment) {
  struct Case {
    const char* label;
    const char* provider;
    std::optional<std::string> explicit_key;
    const char* variable;
    std::optional<std::string> value;
    std::optional<std::string> key;  //!< the key resolved, or
    std::string error;               //!< the Auth error's text
  };
  const Case cases[] = {
      {"explicit key wins", "openai", "sk-explicit", "OPENAI_API_KEY", "sk-env", "sk-explicit", ""},
      {"explicit key for an unknown provider", "custom", "sk-explicit", "OPENAI_API_KEY",
       std::nullopt, "sk-explicit", ""},
      {"empty explicit key is discarded", "openai", "", "OPENAI_API_KEY", "sk-env", "sk-env", ""},
      {"no explicit key", "anthropic", std::nullopt, "ANTHROPIC_API_KEY", "sk-ant", "sk-ant", ""},
      {"bedrock with nothing set", "bedrock", std::nullopt, "AWS_ACCESS_KEY_ID", std::nullopt,
       std::nullopt,
       "no API key for bedrock: set the AWS_ACCESS_KEY_ID environment variable or pass api_key "
       "in options"},
      {"provider ids are case-sensitive", "OpenAI", std::nullopt, "OPENAI_API_KEY", "sk-env",
       std::nullopt,
       "no API key for OpenAI: pass api_key in options (no known environment variable for this "
       "provider)"},
      {"empty variable counts as unset", "fal", std::nullopt, "FAL_KEY", "", std::nullopt,
       "no API key for fal: set the FAL_KEY environment variable or pass api_key in options"},
      {"variable that is not UTF-8 counts as unset", "groq", std::nullopt, "GROQ_API_KEY",
       "gsk-\xFF\xFE", std::nullopt,
       "no API key for groq: set the GROQ_API_KEY environment variable or pass api_key in "
       "options"},
      {"custom provider", "custom", "", "OPENAI_API_KEY", "sk-env", std::nullopt,
       "no API key for custom: pass api_key in options (no known environment variable for this "
       "provider)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The variable has to be in place before the key is resolved. The object needs a name: a
    // temporary would be destroyed at the end of this statement.
    ScopedEnv env(c.variable, c.value);
    auto key = resolve_api_key(c.provider, c.explicit_key);
    if (c.key) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, *c.key);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(auth_text(key.error()), c.error);
      // auth_text gives the bare text, while message() puts "authentication failed: " in front of
      // it; both forms are pinned here.
      EXPECT_EQ(key.error().message(), "authentication failed: " + c.error);
      // Whatever the variable held stays out of the text.
      if (c.value && !c.value->empty()) {
        // Empty values are excluded above because find("") returns 0, not npos, which would fail
        // the row with the empty FAL_KEY.
        EXPECT_EQ(key.error().message().find(*c.value), std::string::npos);
      }
    }
  }
}

TEST(ApiKeys, EveryProviderReadsItsVariable) {
  const std::pair<const char*, const char*> rows[] = {
      {"openai", "OPENAI_API_KEY"},
      {"anthropic", "ANTHROPIC_API_KEY"},
      {"gemini", "GEMINI_API_KEY"},
      {"azure", "AZURE_OPENAI_API_KEY"},
      {"fal", "FAL_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"},
      {"groq", "GROQ_API_KEY"},
      {"together", "TOGETHER_API_KEY"},
      {"mistral", "MISTRAL_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"},
      {"fireworks", "FIREWORKS_API_KEY"},
      {"perplexity", "PERPLEXITY_API_KEY"},
      {"xai", "XAI_API_KEY"},
      {"cohere", "COHERE_API_KEY"},
      {"bedrock", "AWS_ACCESS_KEY_ID"},
  };
  for (const auto& [provider, variable] : rows) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(vornek::llm::env_var_for_provider(provider), variable);
    // The value is built from the provider id, for example "key-of-fal", so reading another
    // provider's variable could not give the expected key.
    ScopedEnv env(variable, std::string("key-of-") + provider);
    auto key = resolve_api_key(provider, std::nullopt);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, std::string("key-of-") + provider);
  }
  // Matching is exact: a different case, a trailing blank and an empty id all miss, just as ids
  // without a row do.
  for (const char* other : {"custom", "OPENAI", "openai ", "", "ollama"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(vornek::llm::env_var_for_provider(other), std::nullopt);
  }
}

TEST(ApiKeys, ResolversInRegistrationOrder) {
  auto empty = std::make_shared<RecordingResolver>("chain-order", "");
  auto second = std::make_shared<RecordingResolver>("chain-order", "k2");
  auto third = std::make_shared<RecordingResolver>("chain-order", "k3");
  register_key_resolver(empty);
  register_key_resolver(second);
  register_key_resolver(third);

  // The first resolver is asked and answers with an empty text, which does not count as a key, so
  // the second is asked and supplies "k2". The third is not reached, as the counters show.
  EXPECT_EQ(resolve_api_key("chain-order", std::nullopt), "k2");
  EXPECT_EQ(empty->asked(), 1);
  EXPECT_EQ(second->asked(), 1);
  EXPECT_EQ(third->asked(), 0);

  // An explicit key is used without asking anyone.
  EXPECT_EQ(resolve_api_key("chain-order", "mine"), "mine");
  EXPECT_EQ(empty->asked(), 1);
  for (auto* r : {empty.get(), second.get(), third.get()}) r->silence();
}

TEST(ApiKeys, ResolverBeatsEnvironment) {
  auto resolver = std::make_shared<RecordingResolver>("deepseek", "from-control-plane");
  register_key_resolver(resolver);
  ScopedEnv env("DEEPSEEK_API_KEY", "from-env");
  EXPECT_EQ(resolve_api_key("deepseek", std::nullopt), "from-control-plane");
  // More than cleanup here: with the resolver silent, the same call has to fall through to the
  // variable. "deepseek" is an id other tests resolve too, so an answer left in place would reach
  // them.
  resolver->silence();
  EXPECT_EQ(resolve_api_key("deepseek", std::nullopt), "from-env");
}

TEST(ApiKeys, ResolversSeeTheCurrentPlace) {
  auto resolver = std::make_shared<RecordingResolver>("place-seen");
  register_key_resolver(resolver);
  set_current_place("eu-west");
  (void)resolve_api_key("place-seen", std::nullopt);
  set_current_place("us-east");
  (void)resolve_api_key("place-seen", std::nullopt);
  // Tests the absent place and at the same time restores it for the tests that follow. The
  // resolutions themselves fail, and their results are dropped because only the recorded places
  // matter.
  set_current_place(std::nullopt);
  (void)resolve_api_key("place-seen", std::nullopt);
  const std::vector<std::optional<std::string>> expected = {"eu-west", "us-east", std::nullopt};
  EXPECT_EQ(resolver->places(), expected);
}

// A resolver that, while it is asked, registers another resolver and moves the current place.
// Neither lock may be held while it runs; the resolution under way keeps its own copies.
class ReentrantResolver : public KeyResolver {
 public:
  std::optional<std::string> resolve(std::string_view provider,
                                     const std::optional<std::string>&) override {
    // `added` is also the mark that this has happened: only the first question for "reentrant"
    // registers a resolver and moves the place.
    if (provider != "reentrant" || added) return std::nullopt;
    added = std::make_shared<RecordingResolver>("reentrant", "from-late");
    register_key_resolver(added);
    set_current_place("moved");
    return std::nullopt;
  }
  std::shared_ptr<RecordingResolver> added;
};

TEST(ApiKeys, ResolverMayRegisterWhileAsked) {
  set_current_place(std::nullopt);
  auto reentrant = std::make_shared<ReentrantResolver>();
  register_key_resolver(reentrant);

  auto first = resolve_api_key("reentrant", std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(auth_text(first.error()),
            "no API key for reentrant: pass api_key in options (no known environment variable "
            "for this provider)");
  ASSERT_NE(reentrant->added, nullptr);
  // The late resolver was registered during the first resolution but was not asked by it, so that
  // resolution ended in the error above.
  EXPECT_EQ(reentrant->added->asked(), 0);

  // The second resolution sees both changes: it asks the late resolver and hands it the place
  // "moved".
  EXPECT_EQ(resolve_api_key("reentrant", std::nullopt), "from-late");
  const std::vector<std::optional<std::string>> places = {"moved"};
  EXPECT_EQ(reentrant->added->places(), places);
  reentrant->added->silence();
  set_current_place(std::nullopt);
}

TEST(ApiKeys, ConcurrentRegistrationAndResolution) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> wrong{0};
  // One list per thread: each thread appends to all[t] alone, so the lists need no lock, and they
  // are read only after the joins.
  std::vector<std::shared_ptr<RecordingResolver>> all[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong, &all] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread and round make the id unique, for example "concurrent-2-7", so the one right
        // answer is "key-concurrent-2-7" whatever the other threads register meanwhile.
        const std::string id = "concurrent-" + std::to_string(t) + "-" + std::to_string(i);
        auto resolver = std::make_shared<RecordingResolver>(id, "key-" + id);
        all[t].push_back(resolver);
        register_key_resolver(resolver);
        // The threads overwrite one another's place all the time, so its value is not checked; the
        // call is here to run alongside the resolutions.
        set_current_place(id);
        auto key = resolve_api_key(id, std::nullopt);
        if (!key || *key != "key-" + id) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto& list : all)
    for (auto& r : list) r->silence();
  set_current_place(std::nullopt);
}

}  // namespace api_keys_test
