/*
 * Workers share one queue under one lock: Post adds at the back and starts or wakes a thread, Run
 * takes from the front, and Wait sleeps until nothing is queued or running. The destructor drains
 * the queue before it lets the threads end.
 */
#include "zip/work_pool.h"

#include <algorithm>
#include <utility>

namespace zip {

std::size_t ExtractionThreads() {
  constexpr std::size_t kMost = 8;
  // 0 when the count is unknown, which the clamp turns into 1; 16 cores give 8.
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMost);
}

WorkPool::WorkPool(std::size_t most_threads)
    : most_threads_(std::max<std::size_t>(most_threads, 1)) {
  threads_.reserve(most_threads_);
}

WorkPool::~WorkPool() {
  Wait();
  {
    host::MutexLock hold(lock_);
    ending_ = true;
  }
  work_posted_.NotifyAll();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::Post(Work work) {
  bool start = false;
  {
    host::MutexLock hold(lock_);
    // The new item counts too: with one idle thread and one item already queued, 1 < 2 starts
    // another.
    queue_.push_back(std::move(work));
    // Every started thread busy: one more, while the limit allows.
    start = idle_ < queue_.size() && threads_.size() < most_threads_;
  }
  if (start) {
    const std::size_t worker = threads_.size();
    threads_.emplace_back([this, worker] { Run(worker); });
  } else {
    work_posted_.NotifyOne();
  }
}

void WorkPool::Wait() {
  host::MutexLock hold(lock_);
  while (!queue_.empty() || running_ > 0) work_done_.Wait(lock_);
}

void WorkPool::Run(std::size_t worker) {
  for (;;) {
    Work work;
    {
      host::MutexLock hold(lock_);
      while (queue_.empty() && !ending_) {
        ++idle_;
        work_posted_.Wait(lock_);
        --idle_;
      }
      if (queue_.empty()) return;  // the pool ends and nothing is left
      work = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the lock that popped it, so Wait cannot take an empty queue for finished
      // work.
      ++running_;
    }
    work(worker);
    work = nullptr;  // what it holds goes before the pool counts it done
    {
      host::MutexLock hold(lock_);
      --running_;
    }
    work_done_.NotifyAll();
  }
}

}  // namespace zip
