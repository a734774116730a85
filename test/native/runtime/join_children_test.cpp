#include "runtime/join_children.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "async_support.hpp"
#include "runtime/time.hpp"

namespace join_children_test {

using namespace std::chrono_literals;
using vornek::runtime::Awaitable;
using vornek::runtime::join_children;
using vornek::runtime::sleep;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;

// Children that end in the reverse of their start order: the join returns only once the last
// has ended, with every child's report in; none at all is a join that returns at once.
TEST(JoinChildren, ReturnsOnceEveryChildHasEnded) {
  for (std::size_t workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    auto rt = make_runtime(workers);
    auto order = block_on(*rt, []() -> Awaitable<std::vector<std::size_t>> {
      auto ended = std::make_shared<std::vector<std::size_t>>();
      auto joining = join_children(3, [ended](std::size_t i) -> Awaitable<void> {
        return [](std::shared_ptr<std::vector<std::size_t>> ended, std::size_t i) -> Awaitable<void> {
          co_await sleep((3 - i) * 15ms);
          ended->push_back(i);
        }(ended, i);
      });
      co_await std::move(joining);
      auto none = join_children(0, [](std::size_t) -> Awaitable<void> { co_return; });
      co_await std::move(none);
      co_return *ended;
    }());
    ASSERT_TRUE(order.has_value());
    std::sort(order->begin(), order->end());
    EXPECT_EQ(*order, (std::vector<std::size_t>{0, 1, 2}));
  }
}

// A cancelled caller does not wait for its children, and they are cancelled too: the frames
// holding the token go away long before the children's own waits would have ended.
TEST(JoinChildren, CancellingTheCallerCancelsTheChildren) {
  auto rt = make_runtime(2);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto finished = block_on(*rt, [](std::shared_ptr<int> token) -> Awaitable<bool> {
    auto joining = join_children(3, [token](std::size_t) -> Awaitable<void> {
      return [](std::shared_ptr<int> token) -> Awaitable<void> {
        co_await sleep(60s);
        (void)token;
      }(token);
    });
    auto raced = vornek::runtime::timeout(20ms, std::move(joining));
    auto outcome = co_await std::move(raced);
    co_return outcome.has_value();
  }(std::move(token)));
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(eventually([&] { return watch.expired(); }, 5s));
}

}  // namespace join_children_test
