/*
 * Asks a checker from two threads whether it is theirs: it belongs to its maker first and, once
 * detached, to the next thread that asks.
 */
#include "host/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool IsCurrentOnAnotherThread(const host::ThreadChecker& checker) {
  bool current = true;
  std::thread([&] { current = checker.IsCurrent(); }).join();
  return current;
}

TEST(ThreadChecker, BoundToItsMakerUntilDetachedThenToTheNextCaller) {
  host::ThreadChecker checker;
  EXPECT_TRUE(checker.IsCurrent());
  EXPECT_FALSE(IsCurrentOnAnotherThread(checker));

  checker.Detach();
  bool boundThere = false;
  bool stillThere = false;
  // The first call after Detach binds the checker to this thread; the second shows that the
  // binding holds.
  std::thread([&] {
    boundThere = checker.IsCurrent();
    stillThere = checker.IsCurrent();
  }).join();
  EXPECT_TRUE(boundThere);
  EXPECT_TRUE(stillThere);
  EXPECT_FALSE(checker.IsCurrent());
}

}  // namespace
