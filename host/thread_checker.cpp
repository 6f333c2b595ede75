#include "host/thread_checker.h"

namespace host {

ThreadChecker::ThreadChecker() : owner_(std::this_thread::get_id()) {}

bool ThreadChecker::IsCurrent() const {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id none;
  // The first caller after Detach becomes the owner.
  if (owner_.compare_exchange_strong(none, self)) return true;
  return none == self;
}

void ThreadChecker::Detach() { owner_.store(std::thread::id()); }

}  // namespace host
