/*
 * Checks timed and untimed waits on a condition variable, with a second thread setting a flag
 * under the lock that the waiter gives up while it sleeps.
 */
#include "host/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

struct Flag {
  host::Mutex lock;
  host::CondVar changed;
  bool set GUARDED_BY(lock) = false;
};

TEST(Mutex, WaitForTimesOutHoldingTheLockAndWakesOnNotify) {
  Flag flag;
  {
    host::MutexLock hold(flag.lock);
    EXPECT_FALSE(flag.changed.WaitFor(flag.lock, std::chrono::milliseconds(5)));
    // Held again after the time-out: a second thread cannot take it.
    bool taken = true;
    // The attempt needs another thread, since this one owns the lock; the join lets taken be read
    // without a race.
    std::thread([&] {
      if (flag.lock.TryLock()) {
        flag.lock.Unlock();
      } else {
        taken = false;
      }
    }).join();
    EXPECT_FALSE(taken);
  }

  std::thread setter([&] {
    host::MutexLock hold(flag.lock);
    flag.set = true;
    flag.changed.NotifyAll();
  });
  {
    // The setter may get the lock first; testing the flag before waiting keeps its notification
    // from being missed.
    host::MutexLock hold(flag.lock);
    while (!flag.set) flag.changed.Wait(flag.lock);
    EXPECT_TRUE(flag.set);
  }
  setter.join();
}

TEST(Mutex, WaitUntilEndsAtItsDeadlineOrWhenNotified) {
  Flag flag;
  std::thread setter;
  {
    host::MutexLock hold(flag.lock);
    EXPECT_FALSE(flag.changed.WaitUntil(flag.lock, std::chrono::steady_clock::now()));
    // Started with the lock held, so the flag cannot change before WaitUntil releases the lock.
    setter = std::thread([&] {
      host::MutexLock hold_too(flag.lock);
      flag.set = true;
      flag.changed.NotifyAll();
    });
    const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool before_deadline = true;
    while (!flag.set && before_deadline) before_deadline = flag.changed.WaitUntil(flag.lock, far);
    EXPECT_TRUE(flag.set);
  }
  setter.join();
}

}  // namespace
