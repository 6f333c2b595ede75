/*
 * Checks that a pool runs each posted work exactly once, on worker numbers below its thread count,
 * and takes more work after Wait. With a single thread, posting order is kept and the pool's end
 * finishes what is still queued.
 */
#include "zip/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

namespace zip {
namespace {

TEST(WorkPoolTest, RunsEveryWorkOnceOnAtMostItsThreads) {
  constexpr int kWorks = 2000;
  std::vector<std::atomic<int>> runs(kWorks);
  std::mutex lock;
  std::set<std::size_t> workers;
  {
    WorkPool pool(3);
    for (int round = 0; round < 2; ++round) {  // Wait, then more work on the same threads
      // Round 0 posts the even numbers and round 1 the odd ones, so the first Wait returns with
      // half the counters still 0.
      for (int i = round; i < kWorks; i += 2) {
        pool.Post([&, i](std::size_t worker) {
          runs[i].fetch_add(1);
          std::lock_guard<std::mutex> hold(lock);
          workers.insert(worker);
        });
      }
      pool.Wait();
      for (int i = round; i < kWorks; i += 2) ASSERT_EQ(runs[i].load(), 1) << i;
    }
  }
  EXPECT_LE(workers.size(), 3u);
  EXPECT_LT(*workers.rbegin(), 3u);
  EXPECT_GE(ExtractionThreads(), 1u);
  EXPECT_LE(ExtractionThreads(), 8u);
}

TEST(WorkPoolTest, OneThreadRunsTheWorkInPostingOrderAndTheEndWaitsForIt) {
  std::vector<int> order;
  {
    WorkPool pool(1);
    for (int i = 0; i < 100; ++i) pool.Post([&order, i](std::size_t) { order.push_back(i); });
  }  // no Wait: the pool's end runs what was posted
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace zip
