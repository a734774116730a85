#pragma once
// A local model for the model manager's tests: its calls answer with what the test set before
// starting them (a failure, or success), write "load X", "unload X", "mount X a@0.5" and
// "unmount X a" into a log that several models share (so that the order across models shows),
// and can be held at a gate until the test lets them through, so that a test can change the
// registry while a model call is under way.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "llm/local_model.hpp"
#include "runtime/semaphore.hpp"

namespace vornek::manager::testing {

//! The calls of every model that writes to it, in the order they were made.
class CallLog {
 public:
  void write(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

//! Where calls of one kind wait: each arrival is counted, then waits for a permit that the test
//! hands out with open().
class Gate {
 public:
  std::size_t arrived() const { return arrived_.load(); }
  void open(std::size_t calls = 1) { permits_.add_permits(calls); }

  runtime::Awaitable<void> pass() {
    arrived_.fetch_add(1);
    auto waiting = permits_.acquire();
    auto permit = co_await std::move(waiting);
    if (permit) permit->forget();
  }

 private:
  std::atomic<std::size_t> arrived_{0};
  runtime::Semaphore permits_{0};
};

class FakeLocalModel final : public llm::LocalModel {
 public:
  using Result = std::expected<void, llm::LlmError>;

  FakeLocalModel(std::string name, std::shared_ptr<CallLog> log,
                 llm::Device device = llm::CpuDevice{})
      : name_(std::move(name)), log_(std::move(log)), device_(std::move(device)) {}

  // Set before the calls they answer are started.
  std::optional<llm::LlmError> load_failure;
  std::optional<llm::LlmError> unload_failure;
  std::optional<llm::LlmError> mount_failure;
  std::optional<llm::LlmError> unmount_failure;
  //! The bytes a mount reports: by default 100 × (the mount's number, from 1).
  std::function<std::uint64_t(std::size_t mount)> mount_bytes = [](std::size_t mount) {
    return 100 * (mount + 1);
  };
  //! When set, calls of that kind wait there.
  std::shared_ptr<Gate> load_gate;
  std::shared_ptr<Gate> unload_gate;
  std::shared_ptr<Gate> mount_gate;
  std::shared_ptr<Gate> unmount_gate;

  std::size_t device_calls() const { return device_calls_.load(); }

  runtime::Awaitable<Result> load() override {
    log_->write("load " + name_);
    if (load_gate) {
      auto waiting = load_gate->pass();
      co_await std::move(waiting);
    }
    if (load_failure) co_return std::unexpected(*load_failure);
    co_return Result();
  }
  runtime::Awaitable<Result> unload() override {
    log_->write("unload " + name_);
    if (unload_gate) {
      auto waiting = unload_gate->pass();
      co_await std::move(waiting);
    }
    if (unload_failure) co_return std::unexpected(*unload_failure);
    co_return Result();
  }
  runtime::Awaitable<bool> is_loaded() override { co_return false; }
  llm::Device device() const override {
    device_calls_.fetch_add(1);
    return device_;
  }
  runtime::Awaitable<std::expected<llm::AdapterHandle, llm::LlmError>> load_adapter(
      std::filesystem::path, llm::AdapterRequest request) override {
    const std::size_t mount = mounts_.fetch_add(1);
    log_->write(fmt::format("mount {} {}@{}", name_, request.adapter_id, request.scale));
    if (mount_gate) {
      auto waiting = mount_gate->pass();
      co_await std::move(waiting);
    }
    if (mount_failure) co_return std::unexpected(*mount_failure);
    llm::AdapterHandle handle{.adapter_id = std::move(request.adapter_id),
                              .memory_bytes = mount_bytes(mount),
                              .mount_strategy = llm::MountStrategy::Attached};
    co_return handle;
  }
  runtime::Awaitable<Result> unload_adapter(llm::AdapterHandle handle) override {
    log_->write(fmt::format("unmount {} {} {}B {}", name_, handle.adapter_id, handle.memory_bytes,
                            llm::mount_strategy_name(handle.mount_strategy)));
    if (unmount_gate) {
      auto waiting = unmount_gate->pass();
      co_await std::move(waiting);
    }
    if (unmount_failure) co_return std::unexpected(*unmount_failure);
    co_return Result();
  }

 private:
  std::string name_;
  std::shared_ptr<CallLog> log_;
  llm::Device device_;
  mutable std::atomic<std::size_t> device_calls_{0};
  std::atomic<std::size_t> mounts_{0};
};

}  // namespace vornek::manager::testing
