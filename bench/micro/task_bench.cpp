// From AddTask to TaskEnded for a small file: the fixed cost of one download
// (thread start, probe, file creation, the end of the task), with the server
// on loopback so that the network adds almost nothing.
//
// The server comes from SELVORA_BENCH_URL (bench/run points it at nginx
// serving a 1 KiB file); without it the benchmark is skipped. Files go to
// SELVORA_BENCH_DIR, or the system's temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "downlib/download.h"
#include "downlib/task.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TaskEnd {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::int32_t size = 0;
  Clock::time_point at;
};

void BM_AddTaskToTaskEnded(benchmark::State& state) {
  const char* url = std::getenv("SELVORA_BENCH_URL");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("SELVORA_BENCH_URL is not set (bench/run sets it)");
    return;
  }
  const char* dir = std::getenv("SELVORA_BENCH_DIR");
  const std::filesystem::path folder = dir != nullptr && *dir != '\0'
                                           ? std::filesystem::path(dir)
                                           : std::filesystem::temp_directory_path();
  const std::filesystem::path file = folder / "selvora-bench-small.bin";
  std::int32_t failures = 0;

  for (auto _ : state) {
    std::filesystem::remove(file);
    TaskEnd end;
    downlib::TaskParam param;
    param.Url = url;
    param.SavePath = file.string();
    param.ThreadCount = static_cast<std::int32_t>(state.range(0));
    param.EventCallback = [&end](std::int32_t event, std::intptr_t, std::int32_t b, std::int32_t,
                                 std::intptr_t) -> std::int32_t {
      if (event == downlib::TaskEnded) {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> guard(end.lock);
        end.at = now;
        end.size = b;
        end.done = true;
        end.ended.notify_one();
      }
      return 0;
    };
    {
      downlib::Download download;
      const Clock::time_point start = Clock::now();
      if (!download.AddTask(param)) {
        state.SkipWithError("AddTask refused the task");
        return;
      }
      std::unique_lock<std::mutex> guard(end.lock);
      if (!end.ended.wait_for(guard, std::chrono::seconds(30), [&end] { return end.done; })) {
        state.SkipWithError("no TaskEnded within 30 s");
        return;
      }
      state.SetIterationTime(std::chrono::duration<double>(end.at - start).count());
      if (end.size <= 0) ++failures;
      guard.unlock();
      // Let the task release itself before the object goes, so that the
      // destructor never has to stop it.
      (void)downlib::WaitUntilNoLiveTasks(std::chrono::seconds(5));
    }
  }
  std::filesystem::remove(file);
  if (failures != 0) state.SkipWithError("some downloads did not complete (TaskEnded with b <= 0)");
}
BENCHMARK(BM_AddTaskToTaskEnded)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
