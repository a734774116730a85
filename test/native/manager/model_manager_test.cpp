// The model manager: budgets, loading and least-recently-used eviction within a pool, the
// registry's flags and estimates, chat calls, adapter mounts, and what it records when the
// registry changes while a model call is under way.

#include "manager/model_manager.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../llm/scripted_model.hpp"
#include "../runtime/async_support.hpp"
#include "adapter_fixture.hpp"
#include "fake_local_model.hpp"

namespace model_manager_test {

namespace {

using vornek::llm::AdapterHandle;
using vornek::llm::AdapterOptions;
using vornek::llm::AdapterStatus;
using vornek::llm::Device;
using vornek::llm::LlmError;
using vornek::llm::MountStrategy;
using vornek::llm::testing::request_saying;
using vornek::llm::testing::response_saying;
using vornek::llm::testing::ScriptedModel;
using vornek::manager::ModelManager;
using vornek::manager::ModelStatus;
using vornek::manager::Pool;
using vornek::manager::PoolBudgets;
using vornek::manager::testing::AdapterDir;
using vornek::manager::testing::CallLog;
using vornek::manager::testing::FakeLocalModel;
using vornek::manager::testing::Gate;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <class T>
std::string shown(const std::expected<T, LlmError>& outcome) {
  return outcome ? "ok" : outcome.error().message();
}

std::string not_registered(const std::string& id) {
  return "invalid input: model '" + id + "' is not registered";
}

// A registry over a runtime, with fake local models that write to one log.
class ModelManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<vornek::runtime::Runtime> rt_ = vornek::runtime::testing::make_runtime(4);
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();

  std::shared_ptr<FakeLocalModel> model(const std::string& name, Device device = Device::Cpu{}) {
    return std::make_shared<FakeLocalModel>(name, log_, std::move(device));
  }

  //! Runs an operation as a task and answers its value.
  template <class T>
  T run(Awaitable<T> operation) {
    return vornek::runtime::testing::value_of(*rt_, std::move(operation));
  }
  void run(Awaitable<void> operation) {
    EXPECT_TRUE(vornek::runtime::testing::block_on(*rt_, std::move(operation)).has_value());
  }
  //! Starts an operation as a task of its own.
  template <class T>
  vornek::runtime::JoinHandle<T> start(Awaitable<T> operation) {
    return vornek::runtime::spawn(*rt_, std::move(operation));
  }

  //! The ids the registry marks loaded, sorted.
  std::vector<std::string> loaded(ModelManager& manager) {
    std::vector<std::string> ids;
    for (const ModelStatus& row : run(manager.status()))
      if (row.loaded) ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  ModelStatus status_of(ModelManager& manager, const std::string& id) {
    for (ModelStatus& row : run(manager.status()))
      if (row.id == id) return row;
    ADD_FAILURE() << "no status row for " << id;
    return {};
  }

  using Lines = std::vector<std::string>;
};

TEST_F(ModelManagerTest, ConstructorBudgets) {
  const auto budgets_of = [](const ModelManager& manager) {
    std::vector<std::string> out;
    for (const auto& [pool, bytes] : manager.pools())
      out.push_back(pool.to_string() + "=" + std::to_string(bytes));
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Row {
    double cpu_gb;
    double gpu_gb;
    std::vector<std::string> budgets;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {0.5, 2, {"cpu=536870912", "gpu:0=2147483648"}},
      {-1, nan, {"cpu=0", "gpu:0=0"}},
      {0, -inf, {"cpu=0", "gpu:0=0"}},
      {1e-9, 1.9999999999, {"cpu=1", "gpu:0=2147483647"}},  // fractions are cut
      {inf, 1e30, {"cpu=" + std::to_string(kMax), "gpu:0=" + std::to_string(kMax)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.cpu_gb) + " " + std::to_string(row.gpu_gb));
    EXPECT_EQ(budgets_of(*ModelManager::create(row.cpu_gb, row.gpu_gb)), row.budgets);
  }
  EXPECT_TRUE(ModelManager::with_pool_budgets({})->pools().empty());
  EXPECT_EQ(budgets_of(*ModelManager::with_pool_budgets({{Pool::gpu(3), 7}})),
            std::vector<std::string>{"gpu:3=7"});
}

// Every operation on an id nobody registered: a failure naming it, or the neutral answer.
TEST_F(ModelManagerTest, UnknownId) {
  auto manager = ModelManager::create(1, 1);
  AdapterDir dir;
  dir.complete();
  EXPECT_EQ(shown(run(manager->load("ghost"))), not_registered("ghost"));
  EXPECT_EQ(shown(run(manager->ensure_loaded("ghost"))), not_registered("ghost"));
  EXPECT_EQ(shown(run(manager->unload("ghost"))), not_registered("ghost"));
  EXPECT_EQ(shown(run(manager->get_model("ghost"))), not_registered("ghost"));
  EXPECT_EQ(shown(run(manager->complete("ghost", request_saying("hi")))), not_registered("ghost"));
  EXPECT_EQ(shown(run(manager->stream("ghost", request_saying("hi")))), not_registered("ghost"));
  EXPECT_EQ(shown(run(manager->load_adapter("ghost", dir.path(), {"a", {}}))),
            not_registered("ghost"));
  EXPECT_EQ(shown(run(manager->unload_adapter("ghost", "a"))), not_registered("ghost"));
  EXPECT_EQ(shown(run(manager->list_adapters("ghost"))), not_registered("ghost"));
  EXPECT_FALSE(run(manager->is_loaded("ghost")));
  EXPECT_EQ(run(manager->get("ghost")), nullptr);
  run(manager->touch("ghost"));
  EXPECT_TRUE(run(manager->status()).empty());
}

// A pool without a budget entry has the budget 0: a model of 0 bytes loads there, one of 1 byte
// fails at once, and nothing is evicted for it.
TEST_F(ModelManagerTest, PoolWithoutBudget) {
  auto manager = ModelManager::with_pool_budgets({{Pool::cpu(), 10 * kGiB}});
  run(manager->register_local("free", model("free", Device::Cuda{1}), 0));
  run(manager->register_local("one", model("one", Device::Cuda{1}), 1));
  EXPECT_EQ(shown(run(manager->load("free"))), "ok");
  EXPECT_EQ(shown(run(manager->load("one"))),
            "invalid input: model 'one' requires 1 bytes but pool gpu:1 budget is only 0 bytes");
  EXPECT_EQ(log_->lines(), (Lines{"load free"}));
  EXPECT_EQ(loaded(*manager), (Lines{"free"}));
  EXPECT_EQ(run(manager->available_bytes(Pool::gpu(1))), 0u);
}

// Budget 10 GiB, X and Y (4 GiB each) loaded in that order, then Z (4 GiB): the least recently
// used of X and Y makes room. Loading or touching X again makes Y the older one; loading an
// already loaded model calls nothing.
TEST_F(ModelManagerTest, EvictsTheLeastRecentlyUsed) {
  struct Row {
    const char* name;
    const char* before_z;  // "", "load" or "touch" of X
    Lines log;
    Lines loaded;
  };
  const Row rows[] = {
      {"X is the oldest", "", {"load X", "load Y", "unload X", "load Z"}, {"Y", "Z"}},
      {"X loaded again", "load", {"load X", "load Y", "unload Y", "load Z"}, {"X", "Z"}},
      {"X touched", "touch", {"load X", "load Y", "unload Y", "load Z"}, {"X", "Z"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_ = std::make_shared<CallLog>();
    auto manager = ModelManager::create(10, 0);
    for (const char* id : {"X", "Y", "Z"}) run(manager->register_local(id, model(id), 4 * kGiB));
    EXPECT_EQ(shown(run(manager->load("X"))), "ok");
    EXPECT_EQ(shown(run(manager->load("Y"))), "ok");
    if (row.before_z == std::string("load")) {
      EXPECT_EQ(shown(run(manager->load("X"))), "ok");
    }
    if (row.before_z == std::string("touch")) run(manager->touch("X"));
    EXPECT_EQ(shown(run(manager->load("Z"))), "ok");
    EXPECT_EQ(log_->lines(), row.log);
    EXPECT_EQ(loaded(*manager), row.loaded);
    EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 8 * kGiB);
    EXPECT_EQ(run(manager->available_bytes(Pool::cpu())), 2 * kGiB);
  }
}

// A victim whose unload fails stays loaded and the load ends with its error, unchanged; the
// victims unloaded before it stay unloaded.
TEST_F(ModelManagerTest, FailedEvictionStopsTheLoad) {
  auto manager = ModelManager::create(10, 0);
  std::shared_ptr<FakeLocalModel> models[4];
  const char* ids[] = {"A", "B", "C", "D"};
  for (int i = 0; i < 4; ++i) {
    models[i] = model(ids[i]);
    run(manager->register_local(ids[i], models[i], i < 3 ? 3 * kGiB : 8 * kGiB));
  }
  models[1]->unload_failure = LlmError::provider("fake", "device busy");
  for (const char* id : {"A", "B", "C"}) EXPECT_EQ(shown(run(manager->load(id))), "ok");

  // D (8 GiB) needs all three out; A goes, B refuses.
  const auto outcome = run(manager->load("D"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), LlmError::Kind::Provider);
  EXPECT_EQ(outcome.error().message(), "fake error: device busy");
  EXPECT_EQ(log_->lines(), (Lines{"load A", "load B", "load C", "unload A", "unload B"}));
  EXPECT_EQ(loaded(*manager), (Lines{"B", "C"}));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 6 * kGiB);
}

// A model fits only against the loaded models of its own pool and evicts only those.
TEST_F(ModelManagerTest, PoolsAreApart) {
  auto manager = ModelManager::with_pool_budgets(
      {{Pool::cpu(), 10 * kGiB}, {Pool::gpu(0), 10 * kGiB}, {Pool::gpu(1), 4 * kGiB}});
  run(manager->register_local("X", model("X"), 8 * kGiB));
  run(manager->register_local("G0", model("G0", Device::Metal{}), 8 * kGiB));
  run(manager->register_local("G1a", model("G1a", Device::Vulkan{1}), 4 * kGiB));
  run(manager->register_local("G1b", model("G1b", Device::Rocm{1}), 4 * kGiB));
  for (const char* id : {"X", "G0", "G1a", "G1b"}) EXPECT_EQ(shown(run(manager->load(id))), "ok");
  EXPECT_EQ(log_->lines(), (Lines{"load X", "load G0", "load G1a", "unload G1a", "load G1b"}));
  EXPECT_EQ(loaded(*manager), (Lines{"G0", "G1b", "X"}));
  EXPECT_EQ(status_of(*manager, "G0").pool, Pool::gpu(0));
  EXPECT_EQ(run(manager->used_bytes(Pool::gpu(1))), 4 * kGiB);
}

// A chat-only registration counts in its pool but is never unloaded to make room; its estimate
// can take the pool beyond its budget, and what is available then is 0.
TEST_F(ModelManagerTest, ChatOnlyIsNeverEvicted) {
  auto manager = ModelManager::with_pool_budgets({{Pool::remote(), 10}});
  auto chat = std::make_shared<ScriptedModel>();
  run(manager->register_provider("c", chat, nullptr, 6));
  run(manager->register_local("r", model("r", Device::Remote{"http://127.0.0.1:9"}), 6));
  EXPECT_EQ(shown(run(manager->load("c"))), "ok");
  EXPECT_EQ(shown(run(manager->load("r"))),
            "invalid input: cannot free enough memory to load model 'r' in pool remote (need 6, "
            "used 6, budget 10)");
  EXPECT_TRUE(log_->lines().empty());
  EXPECT_EQ(loaded(*manager), (Lines{"c"}));

  run(manager->register_provider("big", chat, nullptr, 9));
  EXPECT_EQ(shown(run(manager->load("big"))), "ok");
  EXPECT_EQ(run(manager->used_bytes(Pool::remote())), 15u);
  EXPECT_EQ(run(manager->available_bytes(Pool::remote())), 0u);
}

// When the models that can go are not enough, the message gives what is used once they are gone,
// and they stay unloaded.
TEST_F(ModelManagerTest, CannotFreeAfterEvictions) {
  auto manager = ModelManager::with_pool_budgets({{Pool::remote(), 10}});
  const Device remote = Device::Remote{"http://127.0.0.1:9"};
  run(manager->register_provider("c", std::make_shared<ScriptedModel>(), nullptr, 6));
  run(manager->register_local("A", model("A", remote), 3));
  run(manager->register_local("B", model("B", remote), 5));
  EXPECT_EQ(shown(run(manager->load("c"))), "ok");
  EXPECT_EQ(shown(run(manager->load("A"))), "ok");

  EXPECT_EQ(shown(run(manager->load("B"))),
            "invalid input: cannot free enough memory to load model 'B' in pool remote (need 5, "
            "used 6, budget 10)");
  EXPECT_EQ(log_->lines(), (Lines{"load A", "unload A"}));
  EXPECT_EQ(loaded(*manager), (Lines{"c"}));
}

// A chat-only entry is loaded for is_loaded all along; its own flag, which status shows and the
// pool's usage counts, follows load and unload. Nothing is called.
TEST_F(ModelManagerTest, ChatOnlyFlag) {
  auto manager = ModelManager::with_pool_budgets({{Pool::remote(), 100}});
  auto chat = std::make_shared<ScriptedModel>();
  run(manager->register_provider("c", chat, nullptr, 40));
  EXPECT_TRUE(run(manager->is_loaded("c")));
  EXPECT_EQ(status_of(*manager, "c"), (ModelStatus{"c", Pool::remote(), 40, false, {}}));
  EXPECT_EQ(run(manager->used_bytes(Pool::remote())), 0u);

  EXPECT_EQ(shown(run(manager->load("c"))), "ok");
  EXPECT_TRUE(status_of(*manager, "c").loaded);
  EXPECT_EQ(run(manager->used_bytes(Pool::remote())), 40u);

  EXPECT_EQ(shown(run(manager->unload("c"))), "ok");
  EXPECT_FALSE(status_of(*manager, "c").loaded);
  EXPECT_TRUE(run(manager->is_loaded("c")));
  EXPECT_EQ(chat->calls(), 0u);
}

TEST_F(ModelManagerTest, Unload) {
  auto manager = ModelManager::create(10, 0);
  auto x = model("X");
  run(manager->register_local("X", x, kGiB));
  EXPECT_EQ(shown(run(manager->unload("X"))), "ok");  // not loaded: nothing to do
  EXPECT_TRUE(log_->lines().empty());

  EXPECT_EQ(shown(run(manager->load("X"))), "ok");
  EXPECT_TRUE(run(manager->is_loaded("X")));
  x->unload_failure = LlmError::provider("fake", "stuck");
  EXPECT_EQ(shown(run(manager->unload("X"))), "fake error: stuck");
  EXPECT_TRUE(run(manager->is_loaded("X")));

  x->unload_failure.reset();
  EXPECT_EQ(shown(run(manager->unload("X"))), "ok");
  EXPECT_FALSE(run(manager->is_loaded("X")));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 0u);
  EXPECT_EQ(log_->lines(), (Lines{"load X", "unload X", "unload X"}));
}

// Registering an id again starts it afresh: not loaded, its bytes out of the pool at once, no
// adapters, and the old model is let go without being unloaded. The device is asked once per
// registration.
TEST_F(ModelManagerTest, RegisteringAgainResets) {
  auto manager = ModelManager::create(10, 0);
  AdapterDir dir;
  dir.complete();
  auto first = model("first");
  run(manager->register_local("X", first, 4 * kGiB));
  EXPECT_EQ(shown(run(manager->load_adapter("X", dir.path(), {"a", {}}))), "ok");
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 4 * kGiB + 100);

  auto second = model("second", Device::Cuda{0});
  run(manager->register_local("X", second, kGiB));
  EXPECT_FALSE(run(manager->is_loaded("X")));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 0u);
  EXPECT_EQ(status_of(*manager, "X"), (ModelStatus{"X", Pool::gpu(0), kGiB, false, {}}));
  EXPECT_EQ(log_->lines(), (Lines{"load first", "mount first a@1"}));
  EXPECT_EQ(first->device_calls(), 1u);
  EXPECT_EQ(second->device_calls(), 1u);
}

TEST_F(ModelManagerTest, GetAndGetModel) {
  auto manager = ModelManager::create(10, 0);
  auto chat = std::make_shared<ScriptedModel>();
  run(manager->register_provider("chat", chat, model("chat"), kGiB));
  run(manager->register_local("weights", model("weights"), kGiB));

  EXPECT_EQ(run(manager->get("chat")), chat);
  EXPECT_EQ(run(manager->get_model("chat")).value(), chat);
  EXPECT_EQ(run(manager->get("weights")), nullptr);
  EXPECT_EQ(shown(run(manager->get_model("weights"))),
            "unsupported: model 'weights' is registered for lifecycle/memory management only and "
            "does not implement the chat Model interface; register it via register_provider with "
            "a Model to dispatch completions");
  EXPECT_EQ(run(manager->get("nope")), nullptr);
  EXPECT_EQ(shown(run(manager->get_model("nope"))), not_registered("nope"));
}

// A chat call loads the model first and goes to the chat model only when that worked; what the
// chat model answers comes back unchanged.
TEST_F(ModelManagerTest, ChatCalls) {
  auto manager = ModelManager::create(10, 0);
  auto chat = ScriptedModel::always("chat", response_saying("hello", "local-llm"));
  chat->items = {vornek::llm::StreamChunk{}};
  auto weights = model("weights");
  auto broken = model("broken");
  broken->load_failure = LlmError::provider("fake", "no weights on disk");
  run(manager->register_provider("good", chat, weights, kGiB));
  run(manager->register_provider("bad", chat, broken, kGiB));
  run(manager->register_local("plain", model("plain"), kGiB));

  EXPECT_EQ(shown(run(manager->complete("bad", request_saying("hi")))),
            "fake error: no weights on disk");
  EXPECT_EQ(shown(run(manager->stream("bad", request_saying("hi")))),
            "fake error: no weights on disk");
  EXPECT_EQ(chat->calls(), 0u);
  EXPECT_FALSE(run(manager->is_loaded("bad")));

  // Without a chat model the call fails before anything is loaded.
  EXPECT_EQ(run(manager->complete("plain", request_saying("hi"))).error().kind(),
            LlmError::Kind::Unsupported);

  const auto response = run(manager->complete("good", request_saying("hi")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->content, "hello");
  EXPECT_EQ(response->model, "local-llm");
  EXPECT_TRUE(run(manager->is_loaded("good")));

  auto opened = run(manager->stream("good", request_saying("again")));
  ASSERT_TRUE(opened);
  EXPECT_EQ(chat->calls(), 2u);
  EXPECT_EQ(log_->lines(), (Lines{"load broken", "load broken", "load weights"}));
}

// Mounting and unmounting adapters: what is recorded, how the estimate follows, and the scale
// handed to the model.
TEST_F(ModelManagerTest, AdapterRecords) {
  auto manager = ModelManager::with_pool_budgets({{Pool::cpu(), 10000}});
  AdapterDir dir;
  dir.complete();
  auto m = model("m");
  run(manager->register_local("m", m, 500));

  // Mounting loads the model first.
  const auto first = run(manager->load_adapter("m", dir.path(), {"a", 0.5f}));
  EXPECT_EQ(first, (AdapterHandle{"a", 100, MountStrategy::Attached}));
  const auto second = run(manager->load_adapter("m", dir.path(), {"b", {}}));
  EXPECT_EQ(second, (AdapterHandle{"b", 200, MountStrategy::Attached}));
  EXPECT_EQ(log_->lines(), (Lines{"load m", "mount m a@0.5", "mount m b@1"}));

  const std::vector<AdapterStatus> both = {{"a", dir.path(), 0.5f, 100},
                                           {"b", dir.path(), 1.0f, 200}};
  EXPECT_EQ(run(manager->list_adapters("m")).value(), both);
  EXPECT_EQ(status_of(*manager, "m"), (ModelStatus{"m", Pool::cpu(), 800, true, both}));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 800u);

  EXPECT_EQ(shown(run(manager->unload_adapter("m", "a"))), "ok");
  EXPECT_EQ(log_->lines().back(), "unmount m a 100B attached");
  EXPECT_EQ(status_of(*manager, "m").memory_estimate_bytes, 700u);

  // A failed unmount leaves the record.
  m->unmount_failure = LlmError::provider("fake", "in use");
  EXPECT_EQ(shown(run(manager->unload_adapter("m", "b"))), "fake error: in use");
  EXPECT_EQ(run(manager->list_adapters("m")).value(), (std::vector<AdapterStatus>{both[1]}));
  EXPECT_EQ(status_of(*manager, "m").memory_estimate_bytes, 700u);

  // An unloaded model's estimate keeps its adapters: they are loaded with it again.
  m->unmount_failure.reset();
  EXPECT_EQ(shown(run(manager->unload("m"))), "ok");
  EXPECT_EQ(status_of(*manager, "m").memory_estimate_bytes, 700u);
}

// A pool's used bytes follow every load, unload, mount, unmount and registration, and saturate
// as a sum of the loaded estimates does: they come down again exactly once the sum fits.
TEST_F(ModelManagerTest, UsedBytesFollowEveryChange) {
  auto manager = ModelManager::with_pool_budgets({{Pool::cpu(), kMax}});
  AdapterDir dir;
  dir.complete();
  const std::uint64_t half = kMax / 2 + 1;
  run(manager->register_local("a", model("a"), half));
  run(manager->register_local("b", model("b"), half));
  run(manager->register_local("c", model("c"), 7));
  const auto used = [&] { return run(manager->used_bytes(Pool::cpu())); };
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"both halves",
       [&] {
         run(manager->load("a"));
         run(manager->load("b"));
       }},
      {"saturated",
       [&] {
         EXPECT_EQ(used(), kMax);
         run(manager->unload("b"));
       }},
      {"one half",
       [&] {
         EXPECT_EQ(used(), half);
         run(manager->load_adapter("c", dir.path(), {"x", {}}));
       }},
      {"with the adapter",
       [&] {
         EXPECT_EQ(used(), half + 107);
         run(manager->unload("c"));
       }},
      {"unloaded keeps it",
       [&] {
         EXPECT_EQ(used(), half);
         run(manager->load("c"));
       }},
      {"loaded again",
       [&] {
         EXPECT_EQ(used(), half + 107);
         run(manager->unload_adapter("c", "x"));
       }},
      {"unmounted",
       [&] {
         EXPECT_EQ(used(), half + 7);
         run(manager->register_local("a", model("a2"), 1));
       }},
      {"replaced", [&] { EXPECT_EQ(used(), 7u); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
  }
}

// The failures of mounting and unmounting, in the order they are tested. The directory is
// checked before the budget: a model that fills its pool still reports the missing file.
TEST_F(ModelManagerTest, AdapterFailures) {
  auto manager = ModelManager::with_pool_budgets({{Pool::cpu(), 1000}, {Pool::gpu(0), 1000}});
  AdapterDir good;
  good.complete();
  AdapterDir half;
  half.with("adapter_model.safetensors", 100);
  auto m = model("m");
  auto broken = model("broken");
  broken->mount_failure = LlmError::provider("fake", "bad adapter");
  auto unloadable = model("unloadable");
  unloadable->load_failure = LlmError::provider("fake", "no weights");
  run(manager->register_local("m", m, 500));
  run(manager->register_local("unloadable", unloadable, 100));
  run(manager->register_local("full", model("full", Device::Cuda{0}), 1000));
  run(manager->register_local("broken", broken, 100));
  run(manager->register_provider("chat", std::make_shared<ScriptedModel>(), nullptr, 0));
  const std::string half_missing =
      "invalid input: adapter directory missing required file "
      "'adapter_config.json' at " +
      half.file("adapter_config.json") + ": No such file or directory (os error 2)";

  struct Row {
    const char* model;
    const AdapterDir* dir;
    const char* adapter;
    std::string outcome;
  };
  const Row mounts[] = {
      {"unloadable", &half, "a", "fake error: no weights"},
      {"chat", &good, "a",
       "unsupported: model 'chat' is a remote provider and does not support LoRA adapters"},
      {"chat", &half, "a",
       "unsupported: model 'chat' is a remote provider and does not support LoRA adapters"},
      {"m", &half, "a", half_missing},
      {"full", &half, "a", half_missing},
      {"full", &good, "a",
       "invalid input: mounting adapter 'a' on 'full' would exceed pool gpu:0 budget (need 120 "
       "more, used 1000, budget 1000)"},
      {"broken", &good, "a", "fake error: bad adapter"},
      {"m", &good, "a", "ok"},
      {"m", &good, "a",
       "invalid input: adapter 'a' is already mounted on model 'm'; unload it first to replace"},
      {"m", &half, "a",
       "invalid input: adapter 'a' is already mounted on model 'm'; unload it first to replace"},
  };
  for (const Row& row : mounts) {
    SCOPED_TRACE(std::string("mount on ") + row.model);
    EXPECT_EQ(shown(run(manager->load_adapter(row.model, row.dir->path(), {row.adapter, {}}))),
              row.outcome);
  }
  EXPECT_TRUE(run(manager->list_adapters("broken")).value().empty());
  EXPECT_EQ(status_of(*manager, "broken").memory_estimate_bytes, 100u);

  const Row unmounts[] = {
      {"m", nullptr, "zz", "invalid input: adapter 'zz' is not mounted on model 'm'"},
      {"chat", nullptr, "a", "invalid input: adapter 'a' is not mounted on model 'chat'"},
      {"m", nullptr, "a", "ok"},
      {"m", nullptr, "a", "invalid input: adapter 'a' is not mounted on model 'm'"},
  };
  for (const Row& row : unmounts) {
    SCOPED_TRACE(std::string("unmount from ") + row.model);
    EXPECT_EQ(shown(run(manager->unload_adapter(row.model, row.adapter))), row.outcome);
  }
}

// Mounts of one adapter that overlap all pass the "already mounted" test, and unmounts that
// overlap all find it mounted; the estimate still counts the adapter once while it is recorded
// and not at all once it is gone.
TEST_F(ModelManagerTest, OverlappingMountsAndUnmountsOfOneAdapter) {
  constexpr std::size_t kCalls = 4;
  auto manager = ModelManager::with_pool_budgets({{Pool::cpu(), 1000000}});
  AdapterDir dir;
  dir.complete();
  auto m = model("m");
  m->mount_gate = std::make_shared<Gate>();
  m->unmount_gate = std::make_shared<Gate>();
  run(manager->register_local("m", m, 1000));
  EXPECT_EQ(shown(run(manager->load("m"))), "ok");

  std::vector<vornek::runtime::JoinHandle<ModelManager::Result<AdapterHandle>>> mounts;
  for (std::size_t i = 0; i < kCalls; ++i)
    mounts.push_back(start(manager->load_adapter("m", dir.path(), {"a", {}})));
  ASSERT_TRUE(eventually([&] { return m->mount_gate->arrived() == kCalls; }));
  m->mount_gate->open(kCalls);
  for (auto& mount : mounts) EXPECT_EQ(shown(finish(mount).value()), "ok");

  const auto adapters = run(manager->list_adapters("m")).value();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(status_of(*manager, "m").memory_estimate_bytes, 1000 + adapters[0].memory_bytes);
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 1000 + adapters[0].memory_bytes);

  std::vector<vornek::runtime::JoinHandle<ModelManager::Result<void>>> unmounts;
  for (std::size_t i = 0; i < kCalls; ++i)
    unmounts.push_back(start(manager->unload_adapter("m", "a")));
  ASSERT_TRUE(eventually([&] { return m->unmount_gate->arrived() == kCalls; }));
  m->unmount_gate->open(kCalls);
  for (auto& unmount : unmounts) EXPECT_EQ(shown(finish(unmount).value()), "ok");

  EXPECT_TRUE(run(manager->list_adapters("m")).value().empty());
  EXPECT_EQ(status_of(*manager, "m").memory_estimate_bytes, 1000u);
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 1000u);
}

// While a load waits for a victim's unload, the target is registered again without a local
// model: the load ends with an error, the victim is recorded unloaded (its unload worked), and
// the new entry stays as its registration made it.
TEST_F(ModelManagerTest, TargetReplacedByChatOnlyDuringEviction) {
  auto manager = ModelManager::create(10, 0);
  auto victim = model("V");
  victim->unload_gate = std::make_shared<Gate>();
  auto target = model("T");
  run(manager->register_local("V", victim, 6 * kGiB));
  run(manager->register_local("T", target, 6 * kGiB));
  EXPECT_EQ(shown(run(manager->load("V"))), "ok");

  auto loading = start(manager->load("T"));
  ASSERT_TRUE(eventually([&] { return victim->unload_gate->arrived() == 1; }));
  run(manager->register_provider("T", std::make_shared<ScriptedModel>(), nullptr, 6 * kGiB));
  victim->unload_gate->open();

  EXPECT_EQ(shown(finish(loading).value()),
            "invalid input: model 'T' was replaced while it was being loaded");
  EXPECT_EQ(log_->lines(), (Lines{"load V", "unload V"}));
  EXPECT_TRUE(loaded(*manager).empty());
  EXPECT_EQ(status_of(*manager, "T"), (ModelStatus{"T", Pool::remote(), 6 * kGiB, false, {}}));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 0u);
  EXPECT_EQ(run(manager->used_bytes(Pool::remote())), 0u);
}

// The same with another local model, here in a pool without budget: the load tested the budget
// for the registration it began on, so it loads nothing and reports the replacement.
TEST_F(ModelManagerTest, TargetReplacedByAnotherModelDuringEviction) {
  auto manager = ModelManager::create(10, 0);
  auto victim = model("V");
  victim->unload_gate = std::make_shared<Gate>();
  run(manager->register_local("V", victim, 6 * kGiB));
  run(manager->register_local("T", model("T"), 6 * kGiB));
  EXPECT_EQ(shown(run(manager->load("V"))), "ok");

  auto loading = start(manager->load("T"));
  ASSERT_TRUE(eventually([&] { return victim->unload_gate->arrived() == 1; }));
  run(manager->register_local("T", model("T2", Device::Cuda{0}), 6 * kGiB));
  victim->unload_gate->open();

  EXPECT_EQ(shown(finish(loading).value()),
            "invalid input: model 'T' was replaced while it was being loaded");
  EXPECT_EQ(log_->lines(), (Lines{"load V", "unload V"}));
  EXPECT_TRUE(loaded(*manager).empty());
  EXPECT_EQ(run(manager->used_bytes(Pool::gpu(0))), 0u);
}

// The same while the model itself loads: the new registration holds another model, which nobody
// loaded, so the entry is not marked loaded and the load reports the replacement.
TEST_F(ModelManagerTest, TargetReplacedDuringItsLoad) {
  auto manager = ModelManager::create(10, 0);
  auto old_model = model("old");
  old_model->load_gate = std::make_shared<Gate>();
  run(manager->register_local("T", old_model, kGiB));

  auto loading = start(manager->load("T"));
  ASSERT_TRUE(eventually([&] { return old_model->load_gate->arrived() == 1; }));
  run(manager->register_local("T", model("new"), 2 * kGiB));
  old_model->load_gate->open();

  EXPECT_EQ(shown(finish(loading).value()),
            "invalid input: model 'T' was replaced while it was being loaded");
  EXPECT_FALSE(run(manager->is_loaded("T")));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 0u);
  EXPECT_EQ(log_->lines(), (Lines{"load old"}));
}

// A running operation keeps the registry alive: the manager may be dropped while a model loads.
// Once nothing runs, the registered models are let go without being unloaded.
TEST_F(ModelManagerTest, OperationsOutliveTheManager) {
  auto manager = ModelManager::create(10, 0);
  auto x = model("X");
  x->load_gate = std::make_shared<Gate>();
  run(manager->register_local("X", x, kGiB));

  auto loading = start(manager->load("X"));
  ASSERT_TRUE(eventually([&] { return x->load_gate->arrived() == 1; }));
  manager.reset();
  x->load_gate->open();

  EXPECT_EQ(shown(finish(loading).value()), "ok");
  EXPECT_TRUE(eventually([&] { return x.use_count() == 1; }));
  EXPECT_EQ(log_->lines(), (Lines{"load X"}));
}

}  // namespace

}  // namespace model_manager_test
