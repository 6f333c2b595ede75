// Checks that state owned by one thread is used on that thread: the state
// keeps a ThreadChecker, and the methods that must run there assert
// IsCurrent(). The checker is bound to the thread that made it, or, after
// Detach, to the next thread that asks. Used through assert(), so the check
// runs in debug builds (the asan preset) and costs nothing in release.
//
//   host::ThreadChecker master_;
//   void Grow() { assert(master_.IsCurrent()); ... }
#pragma once

#include <atomic>
#include <thread>

namespace host {

class ThreadChecker {
 public:
  ThreadChecker();
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  // True on the bound thread; a detached checker binds to the caller.
  [[nodiscard]] bool IsCurrent() const;
  // Lets the next caller of IsCurrent become the owner, for state that is
  // made on one thread and handed to another.
  void Detach();

 private:
  mutable std::atomic<std::thread::id> owner_;
};

}  // namespace host
