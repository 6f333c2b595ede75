// The Scheduler loop run on the test's own thread over a task made by hand:
// job order, the finish sequence and what is refused after it.
#include "downlib/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "downlib/events.h"
#include "downlib/task.h"

namespace downlib {
namespace {

Job Make(std::int32_t code, std::intptr_t a = 0, std::intptr_t b = 0) {
  Job job;
  job.code = code;
  job.a = a;
  job.b = b;
  return job;
}

class SchedulerLoop : public ::testing::Test {
 protected:
  SchedulerLoop() {
    task.flags = 0x1001;
    task.queue.Open();
    task.eventCallback = [this](std::int32_t event, std::intptr_t a, std::int32_t b, std::int32_t c,
                                std::intptr_t id) {
      EXPECT_EQ(id, task.Id());
      events.push_back({event, a, b, c});
      if (onEvent) onEvent(event);
      return 0;
    };
  }
  ~SchedulerLoop() override { JoinWorkerThreads(task); }

  struct Seen {
    std::int32_t event;
    std::intptr_t a;
    std::int32_t b, c;
    bool operator==(const Seen&) const = default;
  };
  Task task;
  std::vector<Seen> events;
  std::function<void(std::int32_t)> onEvent;
};

// Progress events are collected without a wake-up each: none may be left
// behind when a flood pauses or ends, and the order stays the posting order.
TEST(JobQueueProgressBatching, EveryEventArrivesInOrderAcrossPausesAndAtTheEnd) {
  JobQueue queue;
  queue.Open();
  std::mutex lock;
  std::condition_variable taken;
  std::vector<std::intptr_t> seen;
  std::thread master([&] {
    for (;;) {
      Job job = queue.WaitAndTake();
      if (job.code == kJobEndScheduler) return;
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(job.b);
      taken.notify_all();
    }
  });
  auto allTaken = [&](std::size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return taken.wait_for(guard, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  };
  std::intptr_t next = 0;
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i <= round % 4; ++i) {
      // every fifth one is another event, which always wakes the master
      std::int32_t event = next % 5 == 4 ? SegmentTaken : DataReceived;
      queue.Post(Make(kJobEvent, event, next++));
    }
    // the last of a burst arrives although nothing follows it
    ASSERT_TRUE(allTaken(static_cast<std::size_t>(next))) << "round " << round;
    if (round % 3 == 0) std::this_thread::sleep_for(JobQueue::kBatchWindow * 2);
  }
  queue.Post(Make(kJobEndScheduler));
  master.join();
  std::vector<std::intptr_t> expected(static_cast<std::size_t>(next));
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

TEST_F(SchedulerLoop, DeliversInPostingOrderAndDropsWhatFollowsTheShutdown) {
  PostEvent(task, WorkerStarted, 1, 0, 0);
  task.queue.Post(Make(kJobFinish));
  // queued after the finish job but before the kJobShutQueue it posts: still delivered
  PostEvent(task, SegmentStarted, 1, 10, 20);
  task.queue.Post(Make(kJobFinish));  // a second finish is harmless
  onEvent = [this](std::int32_t event) {
    // posted while kJobShutQueue is queued: discarded by it
    if (event == SegmentStarted) {
      EXPECT_TRUE(PostEvent(task, WorkerEnded, 1, 0, 0));
    }
  };
  Scheduler(task);
  EXPECT_EQ(events, (std::vector<Seen>{{WorkerStarted, 1, 0, 0}, {SegmentStarted, 1, 10, 20}}));
  EXPECT_FALSE(task.queue.IsOpen());
  EXPECT_FALSE(PostEvent(task, WorkerEnded, 1, 0, 0));
  EXPECT_EQ(task.finishing.load(), 1);
}

TEST_F(SchedulerLoop, JobTwoLeavesOnlyJobOneAndRefusesEverythingElse) {
  task.queue.Post(Make(kJobShutQueue));
  PostEvent(task, WorkerStarted, 1, 0, 0);
  task.queue.Post(Make(kJobEndScheduler + 1000));  // unknown codes are ignored
  Scheduler(task);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(task.queue.Post(Make(kJobFinish)));
}

TEST_F(SchedulerLoop, WithoutCallbacksJobsAreConsumedAndRecordsReleased) {
  task.eventCallback = nullptr;
  EXPECT_TRUE(ReportStatus(task, nullptr, std::string(700, 'x'), Info));
  EXPECT_TRUE(ReportStatus(task, nullptr, "short", Info));
  EXPECT_TRUE(PostEvent(task, WorkerStarted, 1, 0, 0));
  task.queue.Post(Make(kJobFinish));
  Scheduler(task);  // the leak checker of the asan build sees any record kept
  EXPECT_FALSE(task.queue.IsOpen());
}

TEST_F(SchedulerLoop, MessagesReachTheCallbackWithWorkerTimeTextAndKind) {
  std::vector<std::string> texts;
  task.messageCallback = [&](std::intptr_t worker, const char* time, const char* text,
                             std::int32_t kind, std::intptr_t id) {
    EXPECT_EQ(worker, 42);
    EXPECT_NE(std::string(time).find("日"), std::string::npos);
    EXPECT_EQ(kind, Received);
    EXPECT_EQ(id, task.Id());
    texts.push_back(text);
    return 0;
  };
  ASSERT_TRUE(ReportStatus(task, reinterpret_cast<Worker*>(42), std::string(513, 'z'), Received));
  ASSERT_TRUE(ReportStatus(task, reinterpret_cast<Worker*>(42), "HTTP/1.1 200 OK", Received));
  task.queue.Post(Make(kJobFinish));
  Scheduler(task);
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(513, 'z'), "HTTP/1.1 200 OK"}));
}

// Worker creation: the probe first, then one worker per picked segment.
TEST_F(SchedulerLoop, StartJobsCreateTheProbeThenSegmentWorkers) {
  struct Made {
    std::int64_t startOffset, parameter;
    std::int32_t segment, ordinal;
    bool operator==(const Made&) const = default;
  };
  std::mutex lock;
  std::vector<Made> made;
  std::condition_variable ended;
  task.speedLimit = 30000;
  task.workerProcedure = [&](Worker& worker) {
    {
      std::lock_guard<std::mutex> guard(lock);
      made.push_back(
          {worker.startOffset, worker.parameter, worker.segmentIndex.load(), worker.ordinal});
      EXPECT_NE(worker.runFlag.load(), -1);  // running, or already asked to stop
      EXPECT_EQ(worker.task, &task);
    }
    return 0;
  };
  ASSERT_TRUE(task.segments.Make(100000, 3));
  task.segments.At(0).state.store(1);
  task.queue.Post(Make(kJobStartWorker, task.Id(), 3));
  task.queue.Post(Make(kJobStartWorker, task.Id(), 1));
  task.queue.Post(Make(kJobStartWorker, task.Id(), 1));
  task.queue.Post(Make(kJobStartWorker, task.Id(), 1));  // nothing left to give
  task.queue.Post(Make(kJobFinish));
  Scheduler(task);
  JoinWorkerThreads(task);
  std::sort(made.begin(), made.end(),
            [](const Made& x, const Made& y) { return x.ordinal < y.ordinal; });
  EXPECT_EQ(made, (std::vector<Made>{{-1, 2, 0, 1}, {33333, 33333, 1, 2}, {66666, 33334, 2, 3}}))
      << made.size();
  EXPECT_EQ(task.workerShare.load(), 10000);  // SpeedLimit over the three active workers

  // a limit below the worker count still lets each worker read
  Task small;
  small.speedLimit = 2;
  small.workerProcedure = [](Worker&) { return 0; };
  small.queue.Open();
  for (int i = 0; i < 3; ++i) small.queue.Post(Make(kJobStartWorker, small.Id(), 1));
  small.queue.Post(Make(kJobFinish));
  ASSERT_TRUE(small.segments.Make(100000, 3));
  small.segments.At(0).state.store(1);
  Scheduler(small);
  JoinWorkerThreads(small);
  EXPECT_EQ(small.workers.size(), 3u);
  EXPECT_EQ(small.workerShare.load(), 1);
  {
    host::MutexLock guard(task.workerCountLock);
    EXPECT_EQ(task.workersCreated, 3);
  }
  ASSERT_EQ(task.workers.size(), 3u);
  EXPECT_EQ(task.workers.front()->startOffset, 66666);  // newest first
  EXPECT_EQ(task.segments.At(1).worker.load(), task.workers[1].get());
}

TEST_F(SchedulerLoop, NoWorkerStartsWhileStoppingOrAfterTheFinishJob) {
  std::atomic<int> started{0};
  task.workerProcedure = [&](Worker&) { return ++started, 0; };
  task.stopping.store(1);
  task.queue.Post(Make(kJobStartWorker, task.Id(), 1));
  task.queue.Post(Make(kJobFinish));
  Scheduler(task);
  EXPECT_EQ(started.load(), 0);

  Task late;
  late.flags = 0x1001;
  late.workerProcedure = task.workerProcedure;
  late.queue.Open();
  late.queue.Post(Make(kJobFinish));
  late.queue.Post(Make(kJobStartWorker, late.Id(), 1));
  Scheduler(late);
  EXPECT_EQ(started.load(), 0);
  EXPECT_TRUE(late.workers.empty());
}

}  // namespace
}  // namespace downlib
