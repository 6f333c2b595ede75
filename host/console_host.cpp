// The console host: for machines without a display and for scripts. Windows
// and messages are printed to standard output when they appear; the progress
// bar is one redrawn line on a terminal standard error, followed by the text
// of the label last changed (the progress line), or a line per change of
// either otherwise. SIGINT and SIGTERM count as the user closing every window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include "host/gui.h"
#include "host/mutex.h"
#include "host/terminal.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lines(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

class ConsoleHost final : public GuiHost {
 public:
  ConsoleHost()
      : bar_on_terminal_(StandardErrorIsTerminal()), ask_on_terminal_(StandardInputIsTerminal()) {
    CatchInterrupts();
  }

  ~ConsoleHost() override { ReleaseInterrupts(); }

  void ShowMessage(const std::string& text, const std::string& caption) override {
    {
      MutexLock guard(output_lock_);
      EndBarLine();
      std::string shown = "[" + caption + "] " + Lines(text) + "\n";
      if (ask_on_terminal_) shown += "(按回车键继续)\n";
      WriteStandardOutput(shown);
    }
    if (ask_on_terminal_) {
      int c;
      do {
        c = std::getchar();
      } while (c != '\n' && c != EOF);
    }
  }

  void PostToGuiThread(std::function<void()> routine) override {
    {
      MutexLock guard(queue_lock_);
      posted_.push_back(std::move(routine));
    }
    wake_.NotifyOne();
  }

 protected:
  void CreateNative(Window& window) override {
    MutexLock guard(output_lock_);
    EndBarLine();
    std::string shown = "== " + window.design().caption + " ==\n";
    for (const LabelDesign& label : window.design().labels) shown += Lines(label.text) + "\n";
    WriteStandardOutput(shown);
  }

  void DestroyNative(Window&) override {}

  void SetNativeTimer(Timer& timer, std::int32_t period) override {
    if (period > 0) {
      timers_[&timer] = Clock::now() + std::chrono::milliseconds(period);
    } else {
      timers_.erase(&timer);
    }
  }

  void ShowNativePosition(ProgressBar&, std::int32_t clamped) override {
    MutexLock guard(output_lock_);
    if (bar_on_terminal_) {
      last_shown_ = clamped;
      DrawBarLine();
    } else if (clamped != last_shown_) {
      WriteStandardError(std::to_string(clamped) + "%\n");
    }
    last_shown_ = clamped;
  }

  void ShowNativeText(Label&, const std::string& text) override {
    MutexLock guard(output_lock_);
    if (bar_on_terminal_) {
      label_text_ = Lines(text);
      DrawBarLine();
    } else {
      WriteStandardError(Lines(text) + "\n");
    }
  }

  void RunNativeLoop() override {
    quit_ = false;
    while (!quit_) {
      Clock::time_point wake_at = Clock::now() + std::chrono::milliseconds(100);
      for (auto& [timer, due] : timers_) wake_at = std::min(wake_at, due);
      std::deque<std::function<void()>> work;
      {
        MutexLock lock(queue_lock_);
        // Until a routine is posted or the next timer is due.
        while (posted_.empty()) {
          if (!wake_.WaitUntil(queue_lock_, wake_at)) break;
        }
        work.swap(posted_);
      }
      for (auto& routine : work) routine();
      FireDueTimers();
      if (TakeInterrupt()) CloseAll();
    }
    MutexLock guard(output_lock_);
    EndBarLine();
  }

  void QuitNativeLoop() override { quit_ = true; }

  [[noreturn]] void ExitProcess(int exit_code) override {
    {
      MutexLock guard(output_lock_);
      EndBarLine();
    }
    GuiHost::ExitProcess(exit_code);
  }

 private:
  void FireDueTimers() {
    const Clock::time_point now = Clock::now();
    std::vector<Timer*> due;
    for (auto& [timer, at] : timers_) {
      if (at <= now) due.push_back(timer);
    }
    for (Timer* timer : due) {
      auto it = timers_.find(timer);
      if (it == timers_.end() || it->second > now) continue;  // stopped or restarted meanwhile
      it->second = now + std::chrono::milliseconds(timer->period());
      FireTimer(*timer);
    }
  }

  void CloseAll() {
    for (Window* window : windows()) {
      if (!UserClose(*window)) {
        MutexLock guard(output_lock_);
        EndBarLine();
        WriteStandardOutput("正在安装更新，请稍候……\n");
        return;
      }
    }
  }

  // The bar, its percentage and the label's text, the rest of the terminal
  // line cleared.
  void DrawBarLine() REQUIRES(output_lock_) {
    std::string line(20, ' ');
    for (int i = 0; i < std::max(last_shown_, 0) / 5; ++i) line[static_cast<std::size_t>(i)] = '#';
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", std::max(last_shown_, 0));
    WriteStandardError("\r[" + line + "] " + percent + "  " + label_text_ + "\x1b[K");
    bar_line_open_ = true;
  }

  void EndBarLine() REQUIRES(output_lock_) {
    if (bar_line_open_) WriteStandardError("\n");
    bar_line_open_ = false;
  }

  const bool bar_on_terminal_;
  const bool ask_on_terminal_;
  // The terminal's lines: messages may be shown from any thread while the
  // GUI thread draws the bar.
  Mutex output_lock_;
  bool bar_line_open_ GUARDED_BY(output_lock_) = false;
  std::int32_t last_shown_ GUARDED_BY(output_lock_) = -1;
  std::string label_text_ GUARDED_BY(output_lock_);

  Mutex queue_lock_;
  CondVar wake_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(queue_lock_);

  // GUI thread only.
  std::map<Timer*, Clock::time_point> timers_;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<GuiHost> CreateConsoleHost() { return std::make_unique<ConsoleHost>(); }

}  // namespace host
