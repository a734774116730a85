/*
 * Tests a registry that maps step ids to builder functions and runs the builder anew at each
 * lookup. Of the two builders used here, one counts its calls, which tells a new build from a
 * cached answer, and the other gives a different name, which tells whose result came back. The
 * last test goes through the process-wide registry; the others make their own.
 */
#include "core/step_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace step_registry_test {

using namespace vornek::core;

namespace {

// Shared by the tests and not reset, so a test compares it with a value read beforehand.
std::atomic<int> builds{0};

StepRegistration build_parse() {
  ++builds;
  return StepRegistration{.name = "parse", .accepts = {"test::Raw"}};
}
StepRegistration build_render() {
  return StepRegistration{.name = "render", .accepts = {"test::Parsed"}};
}

// Sorting makes the comparison independent of the order in which the registry lists its ids.
std::vector<std::string> sorted_ids(const StepDeserializerRegistry& registry) {
  std::vector<std::string> ids;
  for (auto id : registry.step_ids()) ids.emplace_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

TEST(StepRegistry, EmptyRegistryKnowsNothing) {
  StepDeserializerRegistry registry;
  EXPECT_TRUE(registry.step_ids().empty());
  EXPECT_TRUE(registry.is_empty());
  EXPECT_EQ(registry.len(), 0u);
  EXPECT_FALSE(registry.get("parse"));
  // A null builder is ignored, and its id does not become known.
  registry.register_step("parse", nullptr);
  EXPECT_TRUE(registry.is_empty());
}

TEST(StepRegistry, EveryGetBuildsAFreshRegistration) {
  StepDeserializerRegistry registry;
  registry.register_step("parse", build_parse);
  registry.register_step("render", build_render);
  EXPECT_EQ(sorted_ids(registry), (std::vector<std::string>{"parse", "render"}));
  EXPECT_EQ(registry.len(), 2u);
  EXPECT_FALSE(registry.is_empty());

  const int before = builds;
  auto first = registry.get("parse");
  auto second = registry.get("parse");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(builds - before, 2);
  EXPECT_EQ(first->name, "parse");
  EXPECT_EQ(first->accepts.names(), std::vector<std::string_view>{"test::Raw"});
  EXPECT_NE(&first->name, &second->name);

  EXPECT_FALSE(registry.get("Parse"));  // ids are compared exactly
  EXPECT_FALSE(registry.get(""));
}

TEST(StepRegistry, LaterRegistrationReplacesTheBuilder) {
  StepDeserializerRegistry registry;
  registry.register_step("step", build_parse);
  registry.register_step(std::string("step"), build_render);
  EXPECT_EQ(registry.len(), 1u);
  EXPECT_EQ(registry.get("step")->name, "render");
}

// A builder may itself use the registry: it runs after the registry's lock is released.
TEST(StepRegistry, BuilderThatRegistersDoesNotDeadlock) {
  // Static, so that the lambda below can use it without a capture.
  static StepDeserializerRegistry* registry = nullptr;
  StepDeserializerRegistry local;
  registry = &local;
  local.register_step("self", [] {
    registry->register_step("self", build_render);  // same id, so the same shard
    registry->register_step("other", build_parse);
    return StepRegistration{.name = "first"};
  });
  // This call runs the lambda, which replaces its own entry while running but still returns
  // "first". The next call finds build_render.
  EXPECT_EQ(local.get("self")->name, "first");
  EXPECT_EQ(local.get("self")->name, "render");
  EXPECT_EQ(sorted_ids(local), (std::vector<std::string>{"other", "self"}));
  registry = nullptr;
}

TEST(StepRegistry, LookupGoesToTheProcessWideRegistry) {
  EXPECT_FALSE(lookup_step_builder("step-registry-test::unregistered"));
  // This registration outlives the test, so the id has a prefix that keeps it apart from others.
  StepDeserializerRegistry::global().register_step("step-registry-test::parse", build_parse);
  auto found = lookup_step_builder("step-registry-test::parse");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "parse");
  EXPECT_EQ(&StepDeserializerRegistry::global(), &StepDeserializerRegistry::global());
}

}  // namespace step_registry_test
