/*
 * Keeps the state of windows and their controls and passes each visible change to the host
 * implementation through its virtual functions. LoadWindow builds a window, realises it natively,
 * starts its timers and then runs its created handler. Closing goes through UserClose to
 * DestroyWindow, which ends the native loop when the last window goes. A program ends either by
 * that route, with the clean-ups run after the loop, or through EndProgram, which leaves the
 * process directly.
 */
#include "host/gui.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace host {

Timer::Timer(Window& window, const TimerDesign& design)
    : window_(window), name_(design.name), on_tick_(design.on_tick) {}

void Timer::SetPeriod(std::int32_t milliseconds) {
  assert(window_.host().OnGuiThread());
  milliseconds = std::max<std::int32_t>(milliseconds, 0);
  if (milliseconds == period_) return;
  GuiHost& host = window_.host();
  // A running timer is stopped before its period changes: going from 500 to 200 calls the host
  // with 0, then with 200.
  if (period_ > 0) host.SetNativeTimer(*this, 0);
  period_ = milliseconds;
  if (period_ > 0) host.SetNativeTimer(*this, period_);
}

void ProgressBar::SetPosition(std::int32_t value) {
  // The raw value is kept: after 130, position() gives 130 while shown() gives 100.
  position_.store(value);
  window_.host().ShowNativePosition(*this, shown());
}

void Label::SetText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  window_.host().ShowNativeText(*this, text_);
}

std::int32_t ProgressBar::shown() const {
  return std::clamp<std::int32_t>(position_.load(), 0, 100);
}

Window::Window(GuiHost& host, WindowDesign design) : host_(host), design_(std::move(design)) {
  for (const TimerDesign& timer : design_.timers) {
    timers_.push_back(std::unique_ptr<Timer>(new Timer(*this, timer)));
  }
  for (const ProgressBarDesign& bar : design_.bars) {
    bars_.push_back(std::unique_ptr<ProgressBar>(new ProgressBar(*this, bar.name)));
  }
  for (const LabelDesign& label : design_.labels) {
    labels_.push_back(std::unique_ptr<Label>(new Label(*this, label)));
  }
}

Window::~Window() = default;

Timer* Window::timer(std::string_view name) {
  for (auto& timer : timers_) {
    if (timer->name() == name) return timer.get();
  }
  return nullptr;
}

ProgressBar* Window::bar(std::string_view name) {
  for (auto& bar : bars_) {
    if (bar->name() == name) return bar.get();
  }
  return nullptr;
}

Label* Window::label(std::string_view name) {
  for (auto& label : labels_) {
    if (label->name() == name) return label.get();
  }
  return nullptr;
}

GuiHost::GuiHost() : gui_thread_(std::this_thread::get_id()) {}

GuiHost::~GuiHost() = default;

Window* GuiHost::LoadWindow(WindowDesign design) {
  assert(OnGuiThread());
  windows_.push_back(std::unique_ptr<Window>(new Window(*this, std::move(design))));
  Window& window = *windows_.back();
  CreateNative(window);
  // Timers are built with period 0, so the designed period counts as a change here and reaches the
  // host, after CreateNative has run.
  for (std::size_t i = 0; i < window.timers_.size(); ++i) {
    window.timers_[i]->SetPeriod(window.design_.timers[i].period);
  }
  if (window.design_.on_created) window.design_.on_created(window);
  // The created handler may have closed the window again.
  return FindWindow(window.name()) == &window ? &window : nullptr;
}

int GuiHost::RunMessageLoop() {
  assert(OnGuiThread());
  // With no window left, nothing would be there to end the loop by being destroyed.
  if (!windows_.empty()) RunNativeLoop();
  RunCleanups();
  return 0;
}

void GuiHost::RegisterCleanup(CleanupRoutine routine, void* context) {
  assert(OnGuiThread());
  auto entry = std::make_pair(routine, context);
  // Routine and context are compared together, so one routine may be listed with several contexts.
  if (std::find(cleanups_.begin(), cleanups_.end(), entry) == cleanups_.end()) {
    cleanups_.push_back(entry);
  }
}

void GuiHost::RunCleanups() {
  if (cleaned_up_) return;
  // Set before the routines run, so that one which calls EndProgram does not start the list again.
  cleaned_up_ = true;
  for (auto& [routine, context] : cleanups_) routine(context);
}

void GuiHost::EndProgram(int exit_code) {
  if (!OnGuiThread()) {
    PostToGuiThread([this, exit_code] { EndProgram(exit_code); });
    // The process ends on the GUI thread; this thread never resumes.
    Mutex never;
    CondVar forever;
    MutexLock lock(never);
    for (;;) forever.Wait(never);
  }
  RunCleanups();
  for (auto& window : windows_) {
    // Windows destroyed earlier have left the list, so their handlers do not run a second time
    // here.
    if (window->design_.on_destroyed) window->design_.on_destroyed();
  }
  ExitProcess(exit_code);
  std::_Exit(exit_code);  // not reached: ExitProcess does not return
}

bool GuiHost::HoldOpen() {
  host::MutexLock guard(close_lock_);
  if (loop_ending_) return false;
  // Nothing clears this flag again. Whichever of held_ and loop_ending_ is set first under the
  // lock keeps the other from being set by HoldOpen or UserClose.
  held_ = true;
  return true;
}

std::vector<Window*> GuiHost::windows() const {
  std::vector<Window*> list;
  for (auto& window : windows_) list.push_back(window.get());
  return list;
}

Window* GuiHost::FindWindow(std::string_view name) const {
  for (auto& window : windows_) {
    if (window->name() == name) return window.get();
  }
  return nullptr;
}

void GuiHost::ExitProcess(int exit_code) {
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

void GuiHost::FireTimer(Timer& timer) {
  assert(OnGuiThread());
  // The period check drops a tick that arrives after the timer was stopped.
  if (timer.period_ > 0 && timer.on_tick_) timer.on_tick_(timer.window_);
}

bool GuiHost::UserClose(Window& window) {
  {
    host::MutexLock guard(close_lock_);
    if (held_) return false;
    // Closing the last window ends the loop; from here on nothing may hold
    // the windows open.
    if (windows_.size() == 1) loop_ending_ = true;
  }
  // Called with the lock released, since DestroyWindow takes close_lock_ itself for the last
  // window.
  DestroyWindow(window);
  return true;
}

void GuiHost::DestroyWindow(Window& window) {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const std::unique_ptr<Window>& w) { return w.get() == &window; });
  if (it == windows_.end()) return;
  // Stops the timers while they still exist; a host may hold pointers to them, as the console host
  // does in its map.
  for (auto& timer : window.timers_) timer->SetPeriod(0);
  if (window.design_.on_destroyed) window.design_.on_destroyed();
  DestroyNative(window);
  // Keeps the window alive until this function returns, although the list no longer shows it.
  std::unique_ptr<Window> gone = std::move(*it);
  windows_.erase(it);
  if (windows_.empty()) {
    {
      host::MutexLock guard(close_lock_);
      loop_ending_ = true;
    }
    QuitNativeLoop();
  }
}

void FatalError(const char* what) {
  std::fprintf(stderr, "selvora: fatal error: %s\n", what);
  std::fflush(nullptr);
  std::_Exit(-1);
}

}  // namespace host
