// Pools: their display texts, identity as hash-map keys, and the pool of each device.

#include "manager/pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace pool_test {

namespace {

using vornek::llm::Device;
using vornek::manager::Pool;
using vornek::manager::pool_of;

TEST(Pool, TextsAndIdentity) {
  EXPECT_EQ(Pool::cpu().to_string(), "cpu");
  EXPECT_EQ(Pool::gpu(0).to_string(), "gpu:0");
  EXPECT_EQ(Pool::gpu(18446744073709551615u).to_string(), "gpu:18446744073709551615");
  EXPECT_EQ(Pool::remote().to_string(), "remote");

  // As keys: GPUs apart by index, and no kind meets another whatever the index.
  std::unordered_map<Pool, int> budgets;
  budgets[Pool::cpu()] = 1;
  budgets[Pool::gpu(0)] = 2;
  budgets[Pool::gpu(1)] = 3;
  budgets[Pool::remote()] = 4;
  budgets[Pool::gpu(1)] += 10;
  EXPECT_EQ(budgets.size(), 4u);
  EXPECT_EQ(budgets.at(Pool()), 1);
  EXPECT_EQ(budgets.at(Pool::gpu(0)), 2);
  EXPECT_EQ(budgets.at(Pool::gpu(1)), 13);
  EXPECT_EQ(budgets.at(Pool::remote()), 4);
  EXPECT_NE(Pool::gpu(0), Pool::cpu());
}

TEST(Pool, PoolOfEachDevice) {
  struct Row {
    Device device;
    std::string pool;
  };
  const Row rows[] = {
      {Device::Cpu{}, "cpu"},
      {Device::Cuda{0}, "gpu:0"},
      {Device::Cuda{3}, "gpu:3"},
      {Device::Metal{}, "gpu:0"},
      {Device::Vulkan{2}, "gpu:2"},
      {Device::Rocm{5}, "gpu:5"},
      {Device::Remote{"http://127.0.0.1:9"}, "remote"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pool);
    EXPECT_EQ(pool_of(row.device).to_string(), row.pool);
  }
}

}  // namespace

}  // namespace pool_test
