/*
 * Checks how a workflow is assembled from steps and what can be read back from it. Builders are
 * filled, consumed by build(), and the resulting const Workflow is inspected through its routing
 * table and accessors; failed builds are compared by kind or exact message. No workflow is run
 * here, so handlers, retry settings and mappers are default-constructed objects whose shared
 * pointers are compared by identity. The later tests take the second way in, from step ids through
 * a process-wide registry, and check the order of a step's output events.
 */
#include "core/workflow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/step_registry.hpp"
#include "events/dynamic_event.hpp"
#include "events/event_type_pool.hpp"
#include "events/input_request_event.hpp"
#include "events/input_response_event.hpp"
#include "runtime/semaphore.hpp"

namespace workflow_test {

using namespace vornek;
using namespace vornek::core;
using namespace std::chrono_literals;

namespace {

// Leaves handler, semaphore and retry at their defaults, which is enough for routing; a test that
// needs them sets them on the returned registration.
StepRegistration handler_step(std::string name, EventTypeList accepts) {
  return StepRegistration{.name = std::move(name), .accepts = std::move(accepts)};
}

// Takes the builder by value because build() consumes it, so callers have to move theirs in.
// EXPECT is used since gtest's ASSERT macros cannot appear in a function that returns a value. A
// failed build therefore comes back as null, and callers assert on the result before dereferencing
// it.
std::shared_ptr<const Workflow> build_ok(WorkflowBuilder builder) {
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.has_value()) << built.error().message();
  return built ? *built : nullptr;
}

// A type name without a route gives a null pointer from find() and so an empty list here. Repeated
// entries are kept, which lets a test see duplicates.
std::vector<std::string> names_under(const Workflow& workflow, std::string_view type_name) {
  std::vector<std::string> names;
  if (const auto* steps = workflow.routing_table().find(type_name)) {
    for (const auto& step : *steps) names.push_back(step.name());
  }
  return names;
}

}  // namespace

TEST(WorkflowBuilder, NoStepsFailsValidation) {
  auto built = WorkflowBuilder("empty").build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), WorkflowError::Kind::ValidationFailed);
  EXPECT_EQ(built.error().message(),
            "workflow validation failed: workflow must have at least one step");
}

TEST(WorkflowBuilder, RoutingListsKeepBuilderOrderAcrossKinds) {
  // step() returns a reference for chaining, so the whole chain is wrapped in std::move to feed
  // the by-value parameter. The temporary builder lives until the end of the full expression,
  // after the move has happened.
  auto child = build_ok(std::move(WorkflowBuilder("child").step(handler_step("c", {"test::C"}))));
  WorkflowBuilder builder("routes");
  builder.step(handler_step("a", {"test::X", "test::Y"}))
      .step(SubWorkflowStep{.name = "b", .accepts = {"test::X"}, .workflow = child})
      .step(SubPipelineStep{.name = "twice", .accepts = {"test::X", "test::X"}})
      .step(ParallelSubWorkflowsStep{.name = "idle", .emits = {"test::X"}})
      .step(handler_step("y", {"test::Y"}));
  auto workflow = build_ok(std::move(builder));
  ASSERT_TRUE(workflow);

  struct Case {
    const char* type_name;
    std::vector<std::string> steps;
  };
  // Expected lists follow the order of the step() calls, not the kind of step. "twice" names
  // test::X two times and is listed two times, so accepted types are not deduplicated; "y" follows
  // "a" directly because the steps between them do not accept test::Y.
  const Case cases[] = {
      {"test::X", {"a", "b", "twice", "twice"}},
      {"test::Y", {"a", "y"}},
      {"test::x", {}},  // exact names only
      {"test::", {}},
      {"test::C", {}},  // the child's routes stay the child's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_name);
    EXPECT_EQ(names_under(*workflow, c.type_name), c.steps);
  }
  // The size counts type names, not entries: test::X has four entries and test::Y two, yet the
  // table's size is 2.
  EXPECT_EQ(workflow->routing_table().size(), 2u);  // "idle" accepts nothing and is nowhere

  const auto& x = *workflow->routing_table().find("test::X");
  EXPECT_EQ(x[0].kind(), StepKind::Kind::Handler);
  EXPECT_EQ(x[1].kind(), StepKind::Kind::SubWorkflow);
  // Compares shared pointers, so the parent must refer to the very child that was passed in, not
  // an equal copy.
  EXPECT_EQ(x[1].get<SubWorkflowStep>()->workflow, child);
  EXPECT_EQ(x[2].kind(), StepKind::Kind::SubPipeline);
}

TEST(WorkflowBuilder, DefaultsAndSetters) {
  // An empty accept list still satisfies the rule that a workflow has at least one step; such a
  // step is just not routed to.
  auto defaults = build_ok(std::move(WorkflowBuilder("defaults").step(handler_step("a", {}))));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->name(), "defaults");
  EXPECT_EQ(defaults->timeout(), std::optional<common::Duration>(300s));
  EXPECT_TRUE(defaults->auto_publish_events());
  EXPECT_EQ(defaults->session_pause_policy(), SessionPausePolicy::PickleOrError);
  EXPECT_FALSE(defaults->retry());
  EXPECT_FALSE(defaults->input_handler());

  auto retry = std::make_shared<const llm::RetryConfig>();
  auto input = std::make_shared<const InputHandler>();
  WorkflowBuilder builder("set");
  builder.step(handler_step("a", {}))
      .timeout(1500ms)
      .retry_config(retry)
      .input_handler(input)
      .auto_publish_events(false)
      .session_pause_policy(SessionPausePolicy::HardError);
  auto set = build_ok(std::move(builder));
  ASSERT_TRUE(set);
  // 1500ms is not a whole number of seconds, so this also fails if the timeout gets rounded to
  // seconds.
  EXPECT_EQ(set->timeout(), std::optional<common::Duration>(1500ms));
  EXPECT_EQ(set->retry(), retry);
  EXPECT_EQ(set->input_handler(), input);
  EXPECT_FALSE(set->auto_publish_events());
  EXPECT_EQ(set->session_pause_policy(), SessionPausePolicy::HardError);

  // The later call wins: no_timeout() clears the 1s set before it and leaves an empty optional,
  // rather than going back to the 300s default.
  auto unlimited = build_ok(
      std::move(WorkflowBuilder("unlimited").timeout(1s).no_timeout().step(handler_step("a", {}))));
  ASSERT_TRUE(unlimited);
  EXPECT_FALSE(unlimited->timeout());
}

TEST(WorkflowBuilder, CopiesOfAStepShareWhatTheyHold) {
  StepRegistration registration = handler_step("shared", {"test::X", "test::Y"});
  registration.handler = std::make_shared<const StepHandlerFn>();
  registration.semaphore = std::make_shared<runtime::Semaphore>(2);
  registration.retry = std::make_shared<const llm::RetryConfig>();
  // Copied before the registration is moved into the builder, because moving empties its shared
  // pointers and would leave nothing to compare with.
  const StepRegistration original = registration;
  auto workflow = build_ok(std::move(WorkflowBuilder("shared").step(std::move(registration))));
  ASSERT_TRUE(workflow);
  // One step is reached through two routes, and both must lead to the same objects. With a
  // separate semaphore per route, a limit meant for the whole step would turn into one limit for
  // each event type.
  for (std::string_view type_name : {"test::X", "test::Y"}) {
    SCOPED_TRACE(type_name);
    const auto* copy = workflow->routing_table().find(type_name)->at(0).get<StepRegistration>();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->handler, original.handler);
    EXPECT_EQ(copy->semaphore, original.semaphore);
    EXPECT_EQ(copy->retry, original.retry);
  }

  auto child = build_ok(std::move(WorkflowBuilder("child").step(handler_step("c", {}))));
  auto mapper = std::make_shared<const InputMapper>();
  const StepKind parallel = ParallelSubWorkflowsStep{
      .name = "fan",
      .branches = {SubWorkflowStep{.name = "one", .workflow = child, .input_mapper = mapper},
                   SubWorkflowStep{.name = "two", .workflow = child}},
      .join_strategy = JoinStrategy::FirstCompletes};
  // Copying the step copies the vector of branches, but the workflow and mapper inside each branch
  // are shared pointers and must still lead to the same objects.
  const StepKind copy = parallel;
  const auto& branches = copy.get<ParallelSubWorkflowsStep>()->branches;
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0].workflow, child);
  EXPECT_EQ(branches[0].input_mapper, mapper);
  EXPECT_EQ(branches[1].name, "two");
}

// Type names are kept as the event-type pool's copies, so a step built from names that die
// right after still routes by them.
TEST(WorkflowBuilder, AcceptedNamesOutliveTheCallersStrings) {
  std::optional<WorkflowBuilder> builder("pooled");
  {
    std::vector<std::string> accepts = {"test::workflow.pooled.a", "test::workflow.pooled.b"};
    // These views point into the strings of accepts, so overwriting those strings below affects
    // both lists.
    std::vector<std::string_view> emits(accepts.begin(), accepts.end());
    builder->step(StepRegistration{.name = "p",
                                   .accepts = EventTypeList(std::span<const std::string>(accepts)),
                                   .emits = EventTypeList(emits)});
    // Overwrites the text before the strings are destroyed, so a view kept by mistake cannot pass
    // merely because freed memory still holds the old name.
    for (auto& name : accepts) name.assign(name.size(), '#');
  }
  auto workflow = build_ok(std::move(*builder));
  ASSERT_TRUE(workflow);
  const auto& step = workflow->routing_table().find("test::workflow.pooled.b")->at(0);
  const auto& accepts = step.accepts();
  ASSERT_EQ(accepts.size(), 2u);
  EXPECT_EQ(accepts[0], "test::workflow.pooled.a");
  // Compares addresses, not text: a private copy of the name would pass the line above but fail
  // here.
  EXPECT_EQ(accepts[0].data(), events::find_event_type("test::workflow.pooled.a")->data());
  EXPECT_EQ(step.get<StepRegistration>()->emits[1], "test::workflow.pooled.b");
}

TEST(WorkflowFromStepIds, BuildsHandlerStepsOrNamesTheFirstUnknownId) {
  // The registry is global and keeps these entries after the test, hence the prefixed ids. An id
  // is only the look-up key; the step's own name comes from the factory, here "a".
  StepDeserializerRegistry::global().register_step(
      "workflow-test::a", [] { return StepRegistration{.name = "a", .accepts = {"test::A"}}; });
  StepDeserializerRegistry::global().register_step(
      "workflow-test::b", [] { return StepRegistration{.name = "b", .accepts = {"test::A"}}; });

  auto built = Workflow::build_from_step_ids(
      "peer", std::vector<std::string>{"workflow-test::a", "workflow-test::b"});
  ASSERT_TRUE(built) << built.error().message();
  // The first dereference opens the result, the second the pointer to the workflow inside it.
  const auto& workflow = **built;
  EXPECT_EQ(workflow.name(), "peer");
  // Unlike the builder, which defaults to 300s, this path leaves the timeout unset.
  EXPECT_FALSE(workflow.timeout());
  EXPECT_TRUE(workflow.auto_publish_events());
  EXPECT_EQ(workflow.session_pause_policy(), SessionPausePolicy::PickleOrError);
  EXPECT_FALSE(workflow.retry());
  EXPECT_FALSE(workflow.input_handler());
  EXPECT_EQ(names_under(workflow, "test::A"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(workflow.routing_table().find("test::A")->at(0).kind(), StepKind::Kind::Handler);

  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string message;
  };
  // Ids are resolved in list order and the first unknown one is reported, even when known ids come
  // before it. An empty list reaches the same validation error as a builder without steps.
  const Case failures[] = {
      {"first unknown id is named",
       {"workflow-test::a", "workflow-test::missing1", "workflow-test::missing2"},
       "unknown step id `workflow-test::missing1` \u2014 not found in step deserializer registry"},
      {"no ids", {}, "workflow validation failed: workflow must have at least one step"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto failed = Workflow::build_from_step_ids("peer", c.ids);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
  }
  auto unknown = Workflow::build_from_step_ids(
      "peer", std::vector<std::string>{"workflow-test::missing1", "workflow-test::a"});
  ASSERT_FALSE(unknown);
  // get() answers null for another kind of error, so this is asserted before step_id is read.
  ASSERT_TRUE(unknown.error().get<WorkflowError::UnknownStep>());
  EXPECT_EQ(unknown.error().get<WorkflowError::UnknownStep>()->step_id, "workflow-test::missing1");
}

TEST(Step, JoinStrategyDisplayText) {
  EXPECT_EQ(join_strategy_name(JoinStrategy::WaitAll), "WaitAll");
  EXPECT_EQ(join_strategy_name(JoinStrategy::FirstCompletes), "FirstCompletes");
  // Pins the numeric value as well as the names, so reordering the enumerators breaks this test.
  EXPECT_EQ(static_cast<int>(JoinStrategy::FirstCompletes), 1);
}

TEST(Step, OutputEventsInOrder) {
  auto event = [](const char* type) {
    return std::make_unique<events::DynamicEvent>(type, nlohmann::json(nullptr));
  };
  std::vector<events::EventBox> two;
  two.push_back(event("test::first"));
  two.push_back(event("test::second"));

  struct Case {
    const char* name;
    StepOutput output;
    std::vector<std::string_view> types;
  };
  // Not const, because into_events() consumes the output. An empty multiple() and none() must both
  // give an empty list.
  Case cases[] = {
      {"single", StepOutput::single(event("test::only")), {"test::only"}},
      {"multiple", StepOutput::multiple(std::move(two)), {"test::first", "test::second"}},
      {"multiple, empty", StepOutput::multiple({}), {}},
      {"none", StepOutput::none(), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> types;
    // The boxes stay in a local so that the names viewed by types remain valid until the
    // comparison.
    auto events = std::move(c.output).into_events();
    for (const auto& e : events) types.push_back(e->event_type());
    EXPECT_EQ(types, c.types);
  }
}

}  // namespace workflow_test
