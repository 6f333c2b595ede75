// A mutex the compiler can reason about. Clang's thread-safety analysis
// (-Wthread-safety, the clang-tsa preset) checks every access to a field
// marked GUARDED_BY(lock) and every call of a function marked REQUIRES(lock)
// against the locks held at that point; std::mutex carries no such marks in
// the standard library this project builds with, so shared state is guarded
// by host::Mutex and locked through host::MutexLock. Waiting goes through
// host::CondVar, which keeps the lock visible to the analysis across the wait.
// With other compilers the marks are empty and the classes are std::mutex and
// std::condition_variable at no extra cost.
//
//   host::Mutex lock;
//   std::int32_t count GUARDED_BY(lock) = 0;
//   void Bump() EXCLUDES(lock) { host::MutexLock hold(lock); ++count; }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SELVORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SELVORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SELVORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SELVORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SELVORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SELVORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SELVORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SELVORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SELVORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SELVORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SELVORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SELVORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SELVORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SELVORA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SELVORA_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; each use
// says why.
#define NO_THREAD_SAFETY_ANALYSIS SELVORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace host {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see
  // the locking (checked by nothing at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable over a Mutex the caller holds. Waits may wake without
// a notification; callers loop on their condition.
class CondVar {
 public:
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();  // the caller's MutexLock still owns it
  }
  // False when the time ran out (the lock is held again either way).
  template <class Rep, class Period>
  bool WaitFor(Mutex& mutex, std::chrono::duration<Rep, Period> timeout) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = condition_.wait_for(lock, timeout);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  // False when the deadline passed (the lock is held again either way).
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const std::cv_status status = condition_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace host
