// The status-text path: ReportStatus on a worker's thread to the
// MessageCallback on the master thread (time stamp, record, queue, wake-up,
// delivery). Latency is one text at a time; throughput is a burst, as a
// connect, request and header produce them. The same for events (PostEvent to
// EventCallback), which a worker raises once per read step.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "downlib/events.h"
#include "downlib/scheduler.h"
#include "downlib/task.h"

namespace {

// A task whose master thread runs the Scheduler and counts delivered texts.
class MessagePath {
 public:
  MessagePath() {
    task_.queue.Open();
    master_ = std::thread([this] { downlib::Scheduler(task_); });
  }
  ~MessagePath() {
    downlib::Job end;
    end.code = downlib::kJobEndScheduler;
    task_.queue.Post(std::move(end));
    master_.join();
  }
  MessagePath(const MessagePath&) = delete;
  MessagePath& operator=(const MessagePath&) = delete;

  downlib::Task& task() { return task_; }
  void WaitFor(std::int64_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return delivered_ >= count; });
  }

 private:
  void Delivered() {
    std::lock_guard<std::mutex> guard(lock_);
    ++delivered_;
    changed_.notify_one();
  }

  downlib::TaskDescription Settings() {
    downlib::TaskDescription settings;
    settings.Flags = downlib::kKindDownload << 8 | 1;
    settings.MessageCallback = [this](std::intptr_t, const char*, const char* text, std::int32_t,
                                      std::intptr_t) -> std::int32_t {
      benchmark::DoNotOptimize(text);
      Delivered();
      return 0;
    };
    settings.EventCallback = [this](std::int32_t, std::intptr_t, std::int32_t, std::int32_t,
                                    std::intptr_t) -> std::int32_t {
      Delivered();
      return 0;
    };
    return settings;
  }

  downlib::Task task_{Settings()};
  std::mutex lock_;
  std::condition_variable changed_;
  std::int64_t delivered_ = 0;
  std::thread master_;
};

constexpr const char* kText = "正在连接 [127.0.0.1:8088]";

void BM_StatusTextLatency(benchmark::State& state) {
  MessagePath path;
  std::int64_t sent = 0;
  for (auto _ : state) {
    (void)downlib::ReportStatus(path.task(), nullptr, kText, downlib::Info);
    path.WaitFor(++sent);
  }
}
BENCHMARK(BM_StatusTextLatency)->Unit(benchmark::kMicrosecond);

void BM_StatusTextBurst(benchmark::State& state) {
  MessagePath path;
  const std::int64_t burst = state.range(0);
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < burst; ++i) {
      (void)downlib::ReportStatus(path.task(), nullptr, kText, downlib::Info);
    }
    sent += burst;
    path.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_StatusTextBurst)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_EventLatency(benchmark::State& state) {
  MessagePath path;
  std::int64_t sent = 0;
  for (auto _ : state) {
    (void)downlib::PostEvent(path.task(), downlib::DataReceived, 0, 20480, 0);
    path.WaitFor(++sent);
  }
}
BENCHMARK(BM_EventLatency)->Unit(benchmark::kMicrosecond);

void BM_EventBurst(benchmark::State& state) {
  MessagePath path;
  const std::int64_t burst = state.range(0);
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < burst; ++i) {
      (void)downlib::PostEvent(path.task(), downlib::DataReceived, 0, 20480, 0);
    }
    sent += burst;
    path.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_EventBurst)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The time stamp alone: every text pays for one.
void BM_FormatTimeStamp(benchmark::State& state) {
  char buffer[128];
  for (auto _ : state) {
    downlib::FormatTimeStamp(buffer);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_FormatTimeStamp);

}  // namespace
