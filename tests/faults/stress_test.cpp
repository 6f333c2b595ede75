// Load on the engine's lifetimes: many tasks started and destroyed at random
// moments (before the connect, during the transfer, during a retry wait) with
// 1 to 8 threads from several callers at once, and a long run of downloads by
// one Download object. Meant for the asan (leaks included) and tsan presets;
// a crash, leak or race is the failure. Destruction times are measured and
// printed; only a generous bound on them is asserted.
//
// CTest runs a short form. SELVORA_STRESS_TASKS (default 160) and
// SELVORA_STRESS_DOWNLOADS (default 200) set the sizes; the full form is
// SELVORA_STRESS_TASKS=1000.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "downlib/download.h"
#include "tests/faults/fault_support.h"
#include "tests/support/http_test_server.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Delivery;
using testsupport::HttpTestServer;

int FromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// What the callbacks of one task touch. Shared with them, since a stopped
// task may still report after its Download object is gone.
struct TaskLog {
  std::atomic<int> ends{0};
  std::atomic<int> events{0};
  std::atomic<bool> sawData{false};       // DataReceived delivered
  std::atomic<bool> sawRetryWait{false};  // the retry text delivered
  std::atomic<Clock::rep> endedAt{0};     // when TaskEnded came
  std::mutex lock;
  std::condition_variable changed;

  void Mark(std::atomic<bool>& flag) {
    std::lock_guard hold(lock);
    flag.store(true);
    changed.notify_all();
  }
  // Waits until flag is set; false after the bound.
  bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds bound) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, bound, [&] { return flag.load(); });
  }
};

enum class Moment { kBeforeConnect, kDuringTransfer, kDuringRetryWait };

struct Destruction {
  Moment moment;
  int stopWait;
  double milliseconds;
  bool inPhase;  // the task had shown the phase aimed at when it was destroyed
  Clock::time_point at;
  std::shared_ptr<TaskLog> log;
};

TEST(Stress, TasksDestroyedAtRandomMomentsEndCleanly) {
  const int tasks = FromEnvironment("SELVORA_STRESS_TASKS", 160);
  constexpr int kCallers = 4;

  HttpTestServer server;
  // A transfer that lasts long enough to be cut: 2 MiB in 16 KiB pieces.
  server.AddFile("/big.bin", Pattern(2 * 1024 * 1024));
  Delivery paced;
  paced.pieceSize = 16 * 1024;
  paced.pieceDelay = 2ms;
  server.SetDefault(testsupport::Serve(paced));
  std::uint16_t closed;
  {
    HttpTestServer gone;
    closed = gone.Port();
  }
  ScratchFolder folder("stress");

  std::mutex lock;
  std::vector<Destruction> destructions;
  std::atomic<int> refused{0};

  auto caller = [&](int index) {
    std::mt19937 random(1000 + index);
    for (int i = index; i < tasks; i += kCallers) {
      const auto moment = static_cast<Moment>(random() % 3);
      downlib::TaskParam param;
      param.Url = moment == Moment::kDuringRetryWait
                      ? "http://127.0.0.1:" + std::to_string(closed) + "/big.bin"
                      : server.Url("/big.bin");
      param.SavePath = (folder.Path() / ("t" + std::to_string(i))).string();
      param.ThreadCount = 1 + static_cast<int>(random() % 8);
      param.StopWait = std::vector<int>{0, 20, 100, 300}[random() % 4];
      param.ConnectTimeout = 2000;
      param.ReceiveTimeout = 2000;
      auto log = std::make_shared<TaskLog>();
      param.EventCallback = [log](std::int32_t code, std::intptr_t, std::int32_t, std::int32_t,
                                  std::intptr_t) {
        log->events.fetch_add(1);
        if (code == downlib::TaskEnded) {
          log->endedAt.store(Clock::now().time_since_epoch().count());
          log->ends.fetch_add(1);
        }
        if (code == downlib::DataReceived) log->Mark(log->sawData);
        return 0;
      };
      param.MessageCallback = [log](std::intptr_t, const char*, const char* text, std::int32_t,
                                    std::intptr_t) {
        if (std::string_view(text).rfind("等待", 0) == 0) log->Mark(log->sawRetryWait);
        return 0;
      };

      auto download = std::make_unique<downlib::Download>();
      if (!download->AddTask(param)) {
        refused.fetch_add(1);
        continue;
      }
      // Into the phase (the first bytes, or the first retry text), then a
      // random while further; the transfer lasts about 300 ms, the wait 5 s.
      if (moment != Moment::kBeforeConnect) {
        log->WaitFor(moment == Moment::kDuringTransfer ? log->sawData : log->sawRetryWait, 10s);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
      }
      const bool inPhase = moment == Moment::kBeforeConnect    ? log->events.load() == 0
                           : moment == Moment::kDuringTransfer ? log->sawData.load()
                                                               : log->sawRetryWait.load();
      const auto start = Clock::now();
      download.reset();
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::lock_guard hold(lock);
      destructions.push_back({moment, param.StopWait, took, inPhase, start, log});
    }
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) callers.emplace_back(caller, c);
  for (auto& t : callers) t.join();

  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(120s)) << downlib::LiveTaskCount() << " tasks alive";
  for (const auto& d : destructions) {
    EXPECT_EQ(d.log->ends.load(), 1) << "TaskEnded not exactly once";
  }

  // Destruction waits at most StopWait, plus a step of the stop wait and the
  // scheduling of a loaded (and sanitized) machine: only a generous bound.
  double worstOver = -1e9;
  const char* names[] = {"before connect", "during transfer", "during retry wait"};
  for (int m = 0; m < 3; ++m) {
    double worst = 0;
    double sum = 0;
    int n = 0;
    int inPhase = 0;
    double worstEnd = 0;  // from the start of destruction to TaskEnded
    for (const auto& d : destructions) {
      if (static_cast<int>(d.moment) != m) continue;
      EXPECT_LT(d.milliseconds, d.stopWait + 5000.0) << names[m];
      worst = std::max(worst, d.milliseconds);
      worstOver = std::max(worstOver, d.milliseconds - d.stopWait);
      sum += d.milliseconds;
      inPhase += d.inPhase;
      const Clock::time_point ended{Clock::duration{d.log->endedAt.load()}};
      const double end = std::chrono::duration<double, std::milli>(ended - d.at).count();
      EXPECT_LT(end, d.stopWait + 15000.0) << names[m] << ": TaskEnded came late";
      worstEnd = std::max(worstEnd, end);
      ++n;
    }
    std::printf(
        "stress: %-18s %4d tasks (%d seen in that phase), destruction mean %.1f ms, "
        "worst %.1f ms; TaskEnded at most %.1f ms after destruction began\n",
        names[m], n, inPhase, n ? sum / n : 0.0, worst, worstEnd);
  }
  std::printf("stress: %zu tasks, worst destruction beyond StopWait %.1f ms\n", destructions.size(),
              worstOver);
}

TEST(Stress, OneDownloadObjectDownloadsManyFilesInARowByteForByte) {
  const int downloads = FromEnvironment("SELVORA_STRESS_DOWNLOADS", 200);
  HttpTestServer server;
  ScratchFolder folder("stress-row");
  std::mt19937 random(42);

  downlib::Download download;
  for (int i = 0; i < downloads; ++i) {
    const std::size_t size = 1 + random() % 200000;
    const std::string name = "/f" + std::to_string(i);
    const std::string body = Pattern(size);
    server.AddFile(name, body);

    Recorder recorder;
    downlib::TaskParam param;
    param.Url = server.Url(name);
    param.SavePath = (folder.Path() / ("f" + std::to_string(i))).string();
    param.ThreadCount = 1 + static_cast<int>(random() % 8);
    recorder.Attach(param);
    // The slot is free once the previous task has released itself.
    ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
    ASSERT_TRUE(download.AddTask(param)) << "download " << i;
    ASSERT_TRUE(recorder.WaitForEnd()) << "download " << i << "\n" << recorder.Transcript();
    ASSERT_TRUE(downlib::WaitUntilNoLiveTasks(30s));
    ASSERT_EQ(recorder.EndBytes(), static_cast<std::int32_t>(size))
        << "download " << i << " of " << size << " bytes, " << param.ThreadCount << " threads\n"
        << recorder.Transcript();
    const std::string got = Contents(param.SavePath.value());
    ASSERT_TRUE(got == body) << "download " << i << ": " << Difference(got, body);
    EXPECT_EQ(download.GetDoneLength(), 0) << "a finished task's done length";
    fs::remove(param.SavePath.value());
  }
}

}  // namespace
}  // namespace faults
