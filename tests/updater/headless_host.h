// A GUI host for tests: windows exist only as records, timers fire when the
// test says so, and messages are collected instead of shown. The thread that
// creates it is its GUI thread. Ending the program prints the code to
// standard error and ends the process, so tests reach it in death tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/gui.h"

namespace updater_test {

class HeadlessHost final : public host::GuiHost {
 public:
  struct Message {
    std::string text;
    std::string caption;
  };

  // Any thread. Recorded; `on_message`, when set, runs before it returns
  // (a test may block there to play a user who has not answered yet).
  void ShowMessage(const std::string& text, const std::string& caption) override;
  void PostToGuiThread(std::function<void()> routine) override;

  // GUI thread: what a user or the clock would do.
  bool Tick(const std::string& window, const std::string& timer);  // true when it fired
  bool Close(const std::string& window);                           // true when it closed
  void RunPending();

  std::vector<Message> messages() const;
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds bound) const;
  // Names of the windows in the order they were loaded.
  std::vector<std::string> loaded() const { return loaded_; }
  std::function<void(const Message&)> on_message;

 protected:
  void CreateNative(host::Window& window) override { loaded_.push_back(window.name()); }
  void DestroyNative(host::Window&) override {}
  void SetNativeTimer(host::Timer&, std::int32_t) override { ++timer_changes_; }
  void ShowNativePosition(host::ProgressBar&, std::int32_t) override {}
  void ShowNativeText(host::Label&, const std::string&) override {}
  void RunNativeLoop() override;
  void QuitNativeLoop() override { quit_ = true; }
  [[noreturn]] void ExitProcess(int exit_code) override;

 public:
  int timer_changes() const { return timer_changes_; }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  std::vector<Message> messages_;
  std::vector<std::string> loaded_;
  int timer_changes_ = 0;
  bool quit_ = false;
};

}  // namespace updater_test
