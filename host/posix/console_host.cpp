// The console host: for machines without a display and for scripts. Windows
// and messages are printed to standard output when they appear; the progress
// bar is one redrawn line on a terminal standard error, followed by the text
// of the label last changed (the progress line), or a line per change of
// either otherwise. SIGINT and SIGTERM count as the user closing every window.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include "host/gui.h"
#include "host/mutex.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_close_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnCloseSignal(int signal_number) { g_close_signal.store(signal_number); }

std::string Lines(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

class ConsoleHost final : public GuiHost {
 public:
  ConsoleHost() : bar_on_terminal_(isatty(2) == 1), ask_on_terminal_(isatty(0) == 1) {
    struct sigaction action {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }

  ~ConsoleHost() override {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }

  void ShowMessage(const std::string& text, const std::string& caption) override {
    {
      MutexLock guard(output_lock_);
      EndBarLine();
      std::printf("[%s] %s\n", caption.c_str(), Lines(text).c_str());
      if (ask_on_terminal_) std::printf("(按回车键继续)\n");
      std::fflush(stdout);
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
    std::printf("== %s ==\n", window.design().caption.c_str());
    for (const LabelDesign& label : window.design().labels) {
      std::printf("%s\n", Lines(label.text).c_str());
    }
    std::fflush(stdout);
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
      std::fprintf(stderr, "%d%%\n", clamped);
    }
    last_shown_ = clamped;
    std::fflush(stderr);
  }

  void ShowNativeText(Label&, const std::string& text) override {
    MutexLock guard(output_lock_);
    if (bar_on_terminal_) {
      label_text_ = Lines(text);
      DrawBarLine();
    } else {
      std::fprintf(stderr, "%s\n", Lines(text).c_str());
    }
    std::fflush(stderr);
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
      if (int signal_number = g_close_signal.exchange(0); signal_number != 0) CloseAll();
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
        std::printf("正在安装更新，请稍候……\n");
        std::fflush(stdout);
        return;
      }
    }
  }

  // The bar, its percentage and the label's text, the rest of the terminal
  // line cleared.
  void DrawBarLine() REQUIRES(output_lock_) {
    std::string line(20, ' ');
    for (int i = 0; i < std::max(last_shown_, 0) / 5; ++i) line[static_cast<std::size_t>(i)] = '#';
    std::fprintf(stderr, "\r[%s] %3d%%  %s\x1b[K", line.c_str(), std::max(last_shown_, 0),
                 label_text_.c_str());
    bar_line_open_ = true;
  }

  void EndBarLine() REQUIRES(output_lock_) {
    if (bar_line_open_) std::fputc('\n', stderr);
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
