#include "runtime/context_life.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/detail/strand_executor_service.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include <thread>
#include <vector>

#include "runtime/host_loop_executor.hpp"
#include "runtime/wait_queue.hpp"

namespace vornek::runtime::detail {

namespace {

thread_local PostPass* passes_here = nullptr;

class ContextLifeService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // Services shut down newest first. The strand service must outlive this one's shutdown, so
  // that nothing of ours posts to strands that already dropped their handlers; it is made
  // first if it does not exist yet. The scheduler is older than any service.
  explicit ContextLifeService(asio::execution_context& context)
      : asio::execution_context::service(context), life_(std::make_shared<ContextLife>()) {
    asio::use_service<asio::detail::strand_executor_service>(context);
  }

  const std::shared_ptr<ContextLife>& life() const { return life_; }

 private:
  // Runs while every service of the context still exists, before any is destroyed.
  void shutdown() override {
    std::vector<std::shared_ptr<TaskCore>> unfinished;
    std::vector<std::pair<Waiter*, std::shared_ptr<WaitQueue>>> parked;
    {
      std::lock_guard lock(life_->mutex);
      life_->alive = false;
      for (auto& [raw, weak] : life_->tasks) {
        if (auto task = weak.lock()) unfinished.push_back(std::move(task));
      }
      life_->tasks.clear();
      while (Waiter* waiter = life_->parked) {
        std::shared_ptr<WaitQueue> queue = waiter->life_queue;
        life_->unlist_parked(*waiter);
        parked.emplace_back(waiter, std::move(queue));
      }
    }
    // No post is let in any more; those let in before reach a context whose queues still take
    // them (the scheduler and the strands shut down after this service).
    const std::size_t own = PostPass::held_here(*life_);
    while (life_->posting.load(std::memory_order_acquire) > own) std::this_thread::yield();
    // A waiter taken here is still in its frame: either queued, or woken after `alive` fell,
    // in which case its resumption was dropped and the frame kept.
    for (auto& [waiter, queue] : parked) {
      Resumption resume;
      {
        std::lock_guard lock(queue->mutex);
        if (!waiter->queued) continue;
        queue->remove(*waiter);
        resume.take(waiter->resume);
      }
      // Destroying the handler unwinds the frame through its executor: the frame goes when the
      // context's queues are emptied, right after this.
      resume.reset();
    }
    for (const auto& task : unfinished) task_context_gone(task);
  }

  std::shared_ptr<ContextLife> life_;
};

asio::execution_context::id ContextLifeService::id;

}  // namespace

PostPass::PostPass(ContextLife& life) noexcept : life_(life), below_(passes_here) {
  life_.posting.fetch_add(1, std::memory_order_relaxed);
  passes_here = this;
}

PostPass::~PostPass() {
  passes_here = below_;
  life_.posting.fetch_sub(1, std::memory_order_release);
}

std::size_t PostPass::held_here(const ContextLife& life) noexcept {
  std::size_t held = 0;
  for (const PostPass* pass = passes_here; pass != nullptr; pass = pass->below_) {
    if (&pass->life_ == &life) ++held;
  }
  return held;
}

void ContextLife::list_parked(Waiter& waiter, std::shared_ptr<WaitQueue> queue) noexcept {
  waiter.life_queue = std::move(queue);
  waiter.life_prev = nullptr;
  waiter.life_next = parked;
  if (parked) parked->life_prev = &waiter;
  parked = &waiter;
}

void ContextLife::unlist_parked(Waiter& waiter) noexcept {
  if (!waiter.life_queue) return;
  if (waiter.life_prev) {
    waiter.life_prev->life_next = waiter.life_next;
  } else {
    parked = waiter.life_next;
  }
  if (waiter.life_next) waiter.life_next->life_prev = waiter.life_prev;
  waiter.life_prev = waiter.life_next = nullptr;
  waiter.life_queue.reset();
}

std::shared_ptr<ContextLife> context_life(asio::execution_context& context) {
  return asio::use_service<ContextLifeService>(context).life();
}

std::shared_ptr<ContextLife> context_life_of(const asio::any_io_executor& executor) {
  if (const HostLoopExecutor* hosted = host_loop_target(executor))
    return hosted->loop().context_life();
  return context_life(asio::query(executor, asio::execution::context));
}

}  // namespace vornek::runtime::detail
