// The GUI host: windows with their labels, progress bars and timers, the
// message loop, clean-up at the end, ending the program and the message box.
// The updater describes each window as a WindowDesign and loads it; a host
// implementation (GTK, the console, or a test host) realises it.
//
// Threads. The GUI thread is the thread that created the host. Loading
// windows, timers, progress bars, RegisterCleanup and RunMessageLoop belong to
// it. EndProgram, ShowMessage, HoldOpen and PostToGuiThread may be called from
// any thread: EndProgram hands the request to the GUI thread, and ShowMessage
// blocks only its caller while the GUI keeps running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/mutex.h"

namespace host {

class GuiHost;
class Window;

// Left and top as designed, then the outer width and height, in pixels.
struct Place {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Character set of a label's font, with the numbers Windows gives them.
enum class Charset : std::int32_t { Default = 1, GB2312 = 134 };

struct LabelDesign {
  std::string name;
  Place place;
  std::string text;              // lines separated by "\r\n" or "\n"
  std::int32_t font_height = 0;  // character height in pixels, normal weight, default face
  Charset charset = Charset::Default;
};

// A progress bar with the range 0 to 100 that starts at 0.
struct ProgressBarDesign {
  std::string name;
  Place place;
};

// A timer has no visible presence; its place is kept for the record only.
struct TimerDesign {
  std::string name;
  Place place;
  std::int32_t period = 0;  // milliseconds from creation; 0 stopped
  std::function<void(Window&)> on_tick;
};

struct WindowDesign {
  std::string name;
  std::string caption;
  Place place;
  std::vector<LabelDesign> labels;
  std::vector<ProgressBarDesign> bars;
  std::vector<TimerDesign> timers;
  // Runs inside LoadWindow, once the controls exist.
  std::function<void(Window&)> on_created;
  // Runs when the window is destroyed, and at the end of the program for a
  // window that still exists: components on the window learn that it is gone.
  std::function<void()> on_destroyed;
};

class Timer {
 public:
  const std::string& name() const { return name_; }
  std::int32_t period() const { return period_; }
  // A negative value counts as 0; the value the timer already has changes
  // nothing; otherwise the timer stops and, above 0, starts with the period.
  void SetPeriod(std::int32_t milliseconds);

 private:
  friend class GuiHost;
  friend class Window;
  Timer(Window& window, const TimerDesign& design);
  Window& window_;
  std::string name_;
  std::int32_t period_ = 0;
  std::function<void(Window&)> on_tick_;
};

class ProgressBar {
 public:
  const std::string& name() const { return name_; }
  // Stores the value; the bar shows it clamped into 0..100.
  void SetPosition(std::int32_t value);
  std::int32_t position() const { return position_.load(); }
  std::int32_t shown() const;

 private:
  friend class Window;
  ProgressBar(Window& window, std::string name) : window_(window), name_(std::move(name)) {}
  Window& window_;
  std::string name_;
  std::atomic<std::int32_t> position_{0};
};

// A label whose text the program may change after the window was loaded.
class Label {
 public:
  const std::string& name() const { return name_; }
  // GUI thread. Replaces the text; the host shows it at once.
  void SetText(const std::string& text);
  const std::string& text() const { return text_; }

 private:
  friend class Window;
  Label(Window& window, const LabelDesign& design)
      : window_(window), name_(design.name), text_(design.text) {}
  Window& window_;
  std::string name_;
  std::string text_;
};

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const WindowDesign& design() const { return design_; }
  const std::string& name() const { return design_.name; }
  GuiHost& host() const { return host_; }
  // The control of that name, or none.
  Timer* timer(std::string_view name);
  ProgressBar* bar(std::string_view name);
  Label* label(std::string_view name);
  const std::vector<std::unique_ptr<Timer>>& timers() const { return timers_; }
  const std::vector<std::unique_ptr<Label>>& labels() const { return labels_; }
  const std::vector<std::unique_ptr<ProgressBar>>& bars() const { return bars_; }

 private:
  friend class GuiHost;
  Window(GuiHost& host, WindowDesign design);
  GuiHost& host_;
  WindowDesign design_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<ProgressBar>> bars_;
  std::vector<std::unique_ptr<Label>> labels_;
};

using CleanupRoutine = void (*)(void* context);

class GuiHost {
 public:
  GuiHost();
  virtual ~GuiHost();
  GuiHost(const GuiHost&) = delete;
  GuiHost& operator=(const GuiHost&) = delete;

  // GUI thread. Creates the window and its controls, runs its created
  // handler, shows it without owner and returns at once. The pointer stays
  // valid until the window is destroyed.
  Window* LoadWindow(WindowDesign design);
  // GUI thread. Runs until the last loaded window is destroyed, then runs the
  // clean-up routines and returns 0.
  int RunMessageLoop();
  // GUI thread. Adds the routine unless that routine with that context is
  // already listed; the list runs once, in order, at a normal end.
  void RegisterCleanup(CleanupRoutine routine, void* context);

  // Any thread. On the GUI thread: runs the clean-up routines (once), tells
  // every window's components that it is gone, and ends the process with the
  // code. On another thread the request goes to the GUI thread and the caller
  // waits for good.
  [[noreturn]] void EndProgram(int exit_code);
  // Any thread. Shows a message with an OK button and no owner, disabling no
  // window, and returns when the user has closed it.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
  // Any thread. From now on the user cannot close the windows: the program
  // ends only through EndProgram. False, and nothing held, when the message
  // loop is already ending.
  [[nodiscard]] bool HoldOpen();
  // Any thread. Runs the routine on the GUI thread soon.
  virtual void PostToGuiThread(std::function<void()> routine) = 0;

  bool OnGuiThread() const { return std::this_thread::get_id() == gui_thread_; }
  // The windows that exist, in the order they were loaded.
  std::vector<Window*> windows() const;
  Window* FindWindow(std::string_view name) const;

 protected:
  // Implementations realise windows and controls through these, on the GUI
  // thread. The window and its controls exist in the host's list already.
  virtual void CreateNative(Window& window) = 0;
  virtual void DestroyNative(Window& window) = 0;
  // Starts (period above 0) or stops (0) the native timer.
  virtual void SetNativeTimer(Timer& timer, std::int32_t period) = 0;
  virtual void ShowNativePosition(ProgressBar& bar, std::int32_t clamped) = 0;
  virtual void ShowNativeText(Label& label, const std::string& text) = 0;
  // Runs native events until QuitNativeLoop.
  virtual void RunNativeLoop() = 0;
  virtual void QuitNativeLoop() = 0;
  // Ends the process; the default flushes the standard streams and leaves
  // without running static destructors, since engine threads may still run.
  [[noreturn]] virtual void ExitProcess(int exit_code);

  // Called by implementations on the GUI thread.
  void FireTimer(Timer& timer);
  // The user asks to close the window. False when it stays open (held).
  bool UserClose(Window& window);
  void DestroyWindow(Window& window);

 private:
  friend class Timer;
  friend class ProgressBar;
  friend class Label;
  void RunCleanups();

  const std::thread::id gui_thread_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<std::pair<CleanupRoutine, void*>> cleanups_;
  bool cleaned_up_ = false;
  // Guards the two flags: closing the last window and holding the windows
  // open exclude each other.
  Mutex close_lock_;
  bool held_ GUARDED_BY(close_lock_) = false;
  bool loop_ending_ GUARDED_BY(close_lock_) = false;
};

// Ends the process after a failure of the host itself (exit code -1), with a
// message on standard error; no clean-up runs.
[[noreturn]] void FatalError(const char* what);

// The console host of platform.md: prints windows and messages, draws the bar
// on one terminal line, treats SIGINT and SIGTERM as closing every window.
std::unique_ptr<GuiHost> CreateConsoleHost();

// The GTK host; none when no display can be opened. Defined in hostgtk.
std::unique_ptr<GuiHost> CreateGtkHost();

// GTK when a display can be opened, otherwise the console; SELVORA_HOST=gtk
// or SELVORA_HOST=console forces one (gtk without a display is fatal).
// Defined in hostgtk.
std::unique_ptr<GuiHost> CreateGuiHost();

}  // namespace host
