/*
 * Keeps messages and posted routines under one mutex and works windows and timers by name, so a
 * test can play both the user and the clock. Adding a message or a routine wakes the one condition
 * variable on which the native loop and WaitForMessages sleep. The loop runs posted routines in
 * batches on its own thread until the quit flag is set.
 */
#include "tests/updater/headless_host.h"

#include <cstdio>
#include <cstdlib>

namespace updater_test {

void HeadlessHost::ShowMessage(const std::string& text, const std::string& caption) {
  Message message{text, caption};
  {
    std::lock_guard guard(lock_);
    messages_.push_back(message);
    std::fprintf(stderr, "message [%s] %s\n", caption.c_str(), text.c_str());
  }
  changed_.notify_all();
  // Called with the lock released, so the callback may block or read messages() without
  // deadlocking.
  if (on_message) on_message(message);
}

void HeadlessHost::PostToGuiThread(std::function<void()> routine) {
  {
    std::lock_guard guard(lock_);
    posted_.push_back(std::move(routine));
  }
  changed_.notify_all();
}

bool HeadlessHost::Tick(const std::string& window, const std::string& timer) {
  host::Window* target = FindWindow(window);
  host::Timer* clock = target ? target->timer(timer) : nullptr;
  if (!clock || clock->period() <= 0) return false;
  FireTimer(*clock);
  return true;
}

bool HeadlessHost::Close(const std::string& window) {
  host::Window* target = FindWindow(window);
  return target && UserClose(*target);
}

void HeadlessHost::RunPending() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard guard(lock_);
    // Taking the whole queue out lets a routine post another without deadlock; that one waits for
    // the next round.
    work.swap(posted_);
  }
  for (auto& routine : work) routine();
}

std::vector<HeadlessHost::Message> HeadlessHost::messages() const {
  std::lock_guard guard(lock_);
  return messages_;
}

bool HeadlessHost::WaitForMessages(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, bound, [&] { return messages_.size() >= count; });
}

void HeadlessHost::RunNativeLoop() {
  quit_ = false;
  // The flag is looked at between batches and the wait below watches the queue alone, so a quit
  // takes effect when it is set by a routine of the batch.
  while (!quit_) {
    {
      std::unique_lock lock(lock_);
      changed_.wait(lock, [this] { return !posted_.empty(); });
    }
    RunPending();
  }
}

void HeadlessHost::ExitProcess(int exit_code) {
  std::fprintf(stderr, "headless host: exit %d\n", exit_code);
  // _Exit flushes no streams and runs no atexit handlers, so buffered output is written out here
  // first.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace updater_test
