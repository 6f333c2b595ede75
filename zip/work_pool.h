// WorkPool: a few threads that run posted work in the order it was posted,
// for an extraction's entries and, at its end, its flushes. A thread is
// started only when work is waiting and every started thread is busy, up to
// the pool's limit, so a small archive costs no threads it does not use.
//
//   WorkPool pool(ExtractionThreads());
//   pool.Post([&](std::size_t worker) { ... });  // worker: 0 to limit - 1
//   pool.Wait();                                   // every posted work done
//
// Each work item learns the number of the thread that runs it, so that it
// can use state kept per thread (a reader, a buffer) without a lock. Work
// must not throw. Post and Wait are called by the pool's owner, on one
// thread; the destructor waits for all posted work and joins the threads.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "host/mutex.h"

namespace zip {

// The threads an extraction uses: one per core, at most 8 (beyond that the
// file system's locks, not the cores, set the pace).
std::size_t ExtractionThreads();

class WorkPool {
 public:
  using Work = std::function<void(std::size_t worker)>;

  explicit WorkPool(std::size_t most_threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Post(Work work) EXCLUDES(lock_);
  // Returns when every work posted so far has run.
  void Wait() EXCLUDES(lock_);

  std::size_t Limit() const { return most_threads_; }

 private:
  void Run(std::size_t worker) EXCLUDES(lock_);

  const std::size_t most_threads_;
  host::Mutex lock_;
  host::CondVar work_posted_;  // queue grew, or the pool ends
  host::CondVar work_done_;    // a work ended
  std::deque<Work> queue_ GUARDED_BY(lock_);
  std::size_t idle_ GUARDED_BY(lock_) = 0;     // started threads waiting for work
  std::size_t running_ GUARDED_BY(lock_) = 0;  // works taken and not yet ended
  bool ending_ GUARDED_BY(lock_) = false;
  // Changed by the owner's thread only (Post, the destructor).
  std::vector<std::thread> threads_;
};

}  // namespace zip
