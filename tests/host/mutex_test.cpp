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
    host::MutexLock hold(flag.lock);
    while (!flag.set) flag.changed.Wait(flag.lock);
    EXPECT_TRUE(flag.set);
  }
  setter.join();
}

}  // namespace
