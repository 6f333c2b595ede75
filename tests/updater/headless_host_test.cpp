// The host rules every implementation shares: timer periods, the bar's
// clamping, the message loop's end, clean-up once and in order, ending the
// program from another thread, holding the windows open.
#include "tests/updater/headless_host.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace updater_test {
namespace {

// A window with one bar and one timer. The timer starts stopped and has no tick handler; a test
// that needs one sets it in the design before loading.
host::WindowDesign Design(const std::string& name) {
  host::WindowDesign design;
  design.name = name;
  design.caption = name + " caption";
  design.bars.push_back({"Bar", {}});
  design.timers.push_back({"Timer", {}, 0, nullptr});
  return design;
}

TEST(GuiHost, TimerPeriodRules) {
  HeadlessHost host;
  host::Timer* timer = host.LoadWindow(Design("W"))->timer("Timer");
  ASSERT_NE(timer, nullptr);
  struct Step {
    std::int32_t set;
    std::int32_t period;
    // The count runs on over the steps: going from 100 to 250 costs a stop and a start, so 1
    // becomes 3, and the stop at -5 makes it 4. The steps therefore depend on their order.
    int native_changes;  // stop and start calls so far
  } steps[] = {
      {100, 100, 1},  // started
      {100, 100, 1},  // the same value changes nothing
      {250, 250, 3},  // stopped and started again
      {-5, 0, 4},     // negative counts as 0: stopped
      {0, 0, 4},      // already stopped
      {1000, 1000, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.set);
    timer->SetPeriod(step.set);
    EXPECT_EQ(timer->period(), step.period);
    EXPECT_EQ(host.timer_changes(), step.native_changes);
  }
  int ticks = 0;
  host::WindowDesign design = Design("Ticking");
  design.timers[0].on_tick = [&](host::Window&) { ++ticks; };
  host::Window* window = host.LoadWindow(design);
  EXPECT_FALSE(host.Tick("Ticking", "Timer")) << "a stopped timer does not tick";
  window->timer("Timer")->SetPeriod(10);
  EXPECT_TRUE(host.Tick("Ticking", "Timer"));
  EXPECT_EQ(ticks, 1);
}

TEST(GuiHost, ProgressBarShowsTheValueClampedButKeepsIt) {
  HeadlessHost host;
  host::ProgressBar* bar = host.LoadWindow(Design("W"))->bar("Bar");
  EXPECT_EQ(bar->shown(), 0);
  // The position keeps the raw number while the shown value stays within 0 to 100: 101 is kept as
  // 101 and shown as 100. The two extremes would expose arithmetic that overflows before clamping.
  for (auto [value, shown] :
       {std::pair{-1, 0}, {0, 0}, {50, 50}, {100, 100}, {101, 100}, {INT_MIN, 0}, {INT_MAX, 100}}) {
    SCOPED_TRACE(value);
    bar->SetPosition(value);
    EXPECT_EQ(bar->position(), value);
    EXPECT_EQ(bar->shown(), shown);
  }
}

// Static functions taking a void pointer fit the plain callback that RegisterCleanup expects; the
// pointer leads back to the list that records the order.
struct Calls {
  std::vector<std::string> order;
  static void First(void* self) { static_cast<Calls*>(self)->order.push_back("first"); }
  static void Second(void* self) { static_cast<Calls*>(self)->order.push_back("second"); }
};

TEST(GuiHost, MessageLoopEndsWithTheLastWindowThenCleansUpOnceInOrder) {
  HeadlessHost host;
  Calls calls;
  host.RegisterCleanup(Calls::First, &calls);
  host.RegisterCleanup(Calls::Second, &calls);
  host.RegisterCleanup(Calls::First, &calls);  // already listed
  std::vector<std::string> gone;
  host::WindowDesign a = Design("A");
  a.on_destroyed = [&] { gone.push_back("A"); };
  host.LoadWindow(a);
  host.LoadWindow(Design("B"));

  EXPECT_TRUE(host.Close("A"));
  EXPECT_EQ(host.windows().size(), 1u);
  EXPECT_TRUE(calls.order.empty()) << "one window is left: the loop goes on";
  EXPECT_EQ(gone, std::vector<std::string>{"A"});

  // The loop runs until the other window is closed from inside it.
  host.PostToGuiThread([&] { host.Close("B"); });
  // The routine already waits in the queue, so the first round of the loop closes B. That was the
  // last window, which ends the loop and lets the call return.
  EXPECT_EQ(host.RunMessageLoop(), 0);
  // Three registrations give two calls: the repeated pair of function and pointer is dropped, and
  // the others run in the order they were registered.
  EXPECT_EQ(calls.order, (std::vector<std::string>{"first", "second"}));
  // No window is left, so this has to return without entering the native loop, which would wait
  // forever on an empty queue.
  EXPECT_EQ(host.RunMessageLoop(), 0);
  EXPECT_EQ(calls.order.size(), 2u) << "clean-up runs once";
}

TEST(GuiHost, HoldingOpenRefusesCloseAndFailsOnceTheLoopEnds) {
  {
    HeadlessHost host;
    host.LoadWindow(Design("A"));
    EXPECT_TRUE(host.HoldOpen());
    EXPECT_FALSE(host.Close("A"));
    EXPECT_EQ(host.windows().size(), 1u);
  }
  {
    HeadlessHost host;
    host.LoadWindow(Design("A"));
    EXPECT_TRUE(host.Close("A"));
    // Closing the last window settles the end even though RunMessageLoop was never called here.
    EXPECT_FALSE(host.HoldOpen()) << "the loop is ending: too late to hold";
  }
}

void CountCleanup(void*) { std::fprintf(stderr, "cleanup ran\n"); }

TEST(GuiHostDeathTest, EndProgramFromAnotherThreadEndsOnTheGuiThread) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // because the statement starts a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HeadlessHost host;
        host.RegisterCleanup(CountCleanup, nullptr);
        host.LoadWindow(Design("A"));
        std::thread engine([&] {
          // Must not come back to this thread: the line printed after it would break the expected
          // output, which is anchored at both ends. A loop that returned would show as exit code
          // 99.
          host.EndProgram(7);
          std::fprintf(stderr, "the caller resumed\n");
        });
        engine.detach();
        host.RunMessageLoop();
        std::fprintf(stderr, "the loop returned\n");
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(7), "^cleanup ran\nheadless host: exit 7\n$");
}

// Without a window the loop returns at once, having run the clean-up. EndProgram then has only the
// exit left, and the anchored pattern allows a single clean-up line.
TEST(GuiHostDeathTest, CleanUpThatRanAtTheLoopEndDoesNotRunAgainAtEndProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HeadlessHost host;
        host.RegisterCleanup(CountCleanup, nullptr);
        host.RunMessageLoop();
        host.EndProgram(0);
      },
      ::testing::ExitedWithCode(0), "^cleanup ran\nheadless host: exit 0\n$");
}

}  // namespace
}  // namespace updater_test
