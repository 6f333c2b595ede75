// Whole tasks through the public interface, with stand-in worker procedures
// installed through the worker seam: they post events and status texts the
// way real workers do, and end.
#include "downlib/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downlib/events.h"
#include "downlib/task.h"
#include "downlib/worker.h"

namespace downlib {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;  // generous: nothing here should take more than milliseconds

std::intptr_t IdOf(const Worker& worker) { return reinterpret_cast<std::intptr_t>(&worker); }

bool StopRequested(const Worker& worker) {
  return worker.runFlag.load() == 0 || worker.task->stopping.load() != 0;
}

// The end of a worker as the real one does it: counted down, the finish job from the
// last one, then its closing event.
void EndWorker(Worker& worker, std::int32_t event) {
  Task& task = *worker.task;
  bool last = false;
  {
    host::MutexLock guard(task.workerCountLock);
    --task.activeWorkers;
    last = NoWorkerLeft(task);
  }
  if (last) PostFinishJob(task);
  PostEvent(task, event, IdOf(worker), 0, 0);
  worker.runFlag.store(-1);
}

void AddDone(Task& task, std::int32_t bytes) {
  host::MutexLock guard(task.progressLock);
  task.doneCounter.store(task.doneCounter.load() + bytes);
}

// A latch that tests and stand-in workers wait on with a bound.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Everything the callbacks saw, in order, with the thread they ran on.
class Recorder {
 public:
  struct Call {
    bool isEvent;
    std::int32_t code;  // event, or message kind
    std::intptr_t a;    // a, or the worker of a message
    std::int32_t b, c;
    std::string text;
    std::intptr_t task;
    std::thread::id thread;
  };

  EventHandler EventSink() {
    return [this](std::int32_t event, std::intptr_t a, std::int32_t b, std::int32_t c,
                  std::intptr_t task) {
      if (onEvent) onEvent(event);
      Add({true, event, a, b, c, {}, task, std::this_thread::get_id()});
      return 0;
    };
  }
  MessageHandler MessageSink() {
    return [this](std::intptr_t worker, const char* time, const char* text, std::int32_t kind,
                  std::intptr_t task) {
      EXPECT_NE(std::string(time).find("日"), std::string::npos);
      Add({false, kind, worker, 0, 0, text, task, std::this_thread::get_id()});
      return 0;
    };
  }
  bool WaitForEvent(std::int32_t event, int times = 1) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, kBound, [&] { return CountLocked(event) >= times; });
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  // Event codes in order; with messages, each text as -1.
  std::vector<std::int32_t> Sequence(bool withMessages = false) {
    std::vector<std::int32_t> codes;
    for (const Call& call : Calls()) {
      if (call.isEvent) codes.push_back(call.code);
      if (!call.isEvent && withMessages) codes.push_back(-1);
    }
    return codes;
  }
  std::function<void(std::int32_t)> onEvent;  // runs before the call is recorded

 private:
  void Add(Call call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  int CountLocked(std::int32_t event) const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
      return call.isEvent && call.code == event;
    }));
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

class WholeTask : public ::testing::Test {
 protected:
  WholeTask() {
    param.Url = "http://127.0.0.1:9/file.zip";
    param.EventCallback = recorder.EventSink();
    param.MessageCallback = recorder.MessageSink();
  }
  ~WholeTask() override {
    // Every task has ended and freed itself before the next test (and before
    // the leak checker looks).
    EXPECT_TRUE(WaitUntilNoLiveTasks(kBound));
    SetWorkerProcedureForTesting(nullptr);
  }
  void Install(WorkerProcedure procedure) { SetWorkerProcedureForTesting(std::move(procedure)); }

  TaskParam param;
  Recorder recorder;
};

// A good one-thread download: the probe learns the size, makes the table,
// reports and ends.
WorkerProcedure GoodDownload(std::int32_t total) {
  return [total](Worker& worker) {
    Task& task = *worker.task;
    PostEvent(task, WorkerStarted, IdOf(worker), 0, 0);
    ReportStatus(task, &worker, "正在连接 [127.0.0.1:9]", Info);
    task.totalSize.store(total);
    EXPECT_TRUE(task.segments.Make(total, worker.parameter + 1));
    PostEvent(task, SegmentStarted, IdOf(worker), 0, total);
    PostEvent(task, SizeKnown, IdOf(worker), total, 0);
    task.segments.At(0).written.store(total);
    AddDone(task, total);
    PostEvent(task, DataReceived, IdOf(worker), total, 0);
    EndWorker(worker, WorkerEnded);
    return 0;
  };
}

TEST_F(WholeTask, NormalEndDeliversEverythingOnTheMasterThreadThenTaskEndedOnce) {
  Install(GoodDownload(5000));
  Download download;
  ASSERT_TRUE(download.AddTask(param));
  ASSERT_TRUE(recorder.WaitForEvent(TaskEnded));
  ASSERT_TRUE(WaitUntilNoLiveTasks(kBound));

  const std::vector<Recorder::Call> calls = recorder.Calls();
  ASSERT_GE(calls.size(), 6u);
  // WorkerStarted, the text, SegmentStarted, SizeKnown, DataReceived in posting
  // order; WorkerEnded may fall behind kJobShutQueue; TaskEnded last
  const std::vector<std::int32_t> first = {WorkerStarted, -1, SegmentStarted, SizeKnown,
                                           DataReceived};
  const std::vector<std::int32_t> seen = recorder.Sequence(true);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), seen.begin()));
  EXPECT_EQ(seen.back(), TaskEnded);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), TaskEnded), 1);
  EXPECT_EQ(calls.back().b, 5000);  // the total size
  EXPECT_EQ(calls.back().a, 0);
  EXPECT_EQ(calls[1].text, "正在连接 [127.0.0.1:9]");
  EXPECT_EQ(calls[1].code, Info);
  for (const Recorder::Call& call : calls) {
    EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_EQ(call.thread, calls.front().thread);  // all on the master thread
    EXPECT_EQ(call.task, calls.front().task);
  }
  // the finished task's slot is empty: no done length, room for a new task
  EXPECT_EQ(download.GetDoneLength(), 0);
  ASSERT_TRUE(download.AddTask(param));
  EXPECT_TRUE(WaitUntilNoLiveTasks(kBound));
}

TEST_F(WholeTask, SeveralWorkersShareTheFileAndTheLastOneFinishes) {
  std::mutex lock;
  std::vector<std::int32_t> starts;
  Install([&](Worker& worker) {
    Task& task = *worker.task;
    PostEvent(task, WorkerStarted, IdOf(worker), 0, 0);
    if (worker.startOffset == -1) {
      task.totalSize.store(100000);
      EXPECT_TRUE(task.segments.Make(100000, worker.parameter + 1));
      task.segments.At(0).state.store(1);  // the probe serves segment 0
      task.segments.At(0).worker.store(&worker);
      for (std::int32_t i = 1; i < task.segments.Count(); ++i) {
        Job start;
        start.code = kJobStartWorker;
        start.a = task.Id();
        start.b = 1;
        task.queue.Post(std::move(start));
      }
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      starts.push_back(worker.startOffset);
    }
    const std::int32_t index = worker.segmentIndex.load();
    task.segments.At(index).written.store(task.segments.At(index).length.load());
    EndWorker(worker, WorkerEnded);
    return 0;
  });
  param.ThreadCount = 3;
  Download download;
  ASSERT_TRUE(download.AddTask(param));
  ASSERT_TRUE(recorder.WaitForEvent(TaskEnded));
  EXPECT_TRUE(WaitUntilNoLiveTasks(kBound));
  std::sort(starts.begin(), starts.end());
  // the probe ends at once, so the finish may come before the other start
  // jobs; whatever ran, it ran on its own segment
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front(), -1);
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i], 33333 * static_cast<int>(i));
  EXPECT_EQ(recorder.Calls().back().b, 100000);
}

TEST_F(WholeTask, ThreadCountBelowOneMakesOneProbe) {
  std::atomic<std::int32_t> parameter{-99};
  Install([&](Worker& worker) {
    parameter.store(worker.parameter);
    EndWorker(worker, WorkerFailed);
    return 0;
  });
  param.ThreadCount = 0;
  Download download;
  ASSERT_TRUE(download.AddTask(param));
  ASSERT_TRUE(recorder.WaitForEvent(TaskEnded));
  EXPECT_EQ(parameter.load(), 0);           // ThreadCount - 1 with ThreadCount taken as 1
  EXPECT_EQ(recorder.Calls().back().b, 0);  // size never learned
}

// The owner polls and destroys at any moment while tasks end by themselves:
// the sanitizer builds catch any touch of a released task.
TEST_F(WholeTask, PollingAndDestructionRaceTheTasksOwnRelease) {
  Install(GoodDownload(3000));
  param.StopWait = 0;
  for (int round = 0; round < 200; ++round) {
    Download download;
    ASSERT_TRUE(download.AddTask(param));
    for (int i = 0; i < round % 7; ++i) {
      const std::int32_t done = download.GetDoneLength();
      EXPECT_TRUE(done == 0 || done == 3000) << done;
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(WaitUntilNoLiveTasks(kBound));
  const std::vector<std::int32_t> seen = recorder.Sequence();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), TaskEnded), 200);
}

// No engine lock is held during a callback: calling back into the object and
// posting to the task from inside one would otherwise deadlock.
TEST_F(WholeTask, CallbacksMayCallBackIntoTheEngine) {
  Task* task = nullptr;
  Install([&](Worker& worker) {
    task = worker.task;
    return GoodDownload(6000)(worker);
  });
  auto download = std::make_unique<Download>();
  std::atomic<int> polls{0};
  recorder.onEvent = [&](std::int32_t event) {
    EXPECT_GE(download->GetDoneLength(), 0);
    ++polls;
    if (event == WorkerStarted) {
      EXPECT_TRUE(PostEvent(*task, 99, 0, 1, 2));
    }
  };
  ASSERT_TRUE(download->AddTask(param));
  ASSERT_TRUE(recorder.WaitForEvent(TaskEnded));
  ASSERT_TRUE(WaitUntilNoLiveTasks(kBound));
  download.reset();
  const std::vector<std::int32_t> seen = recorder.Sequence();
  EXPECT_NE(std::find(seen.begin(), seen.end(), 99), seen.end());
  EXPECT_EQ(polls.load(), static_cast<int>(seen.size()));
}

TEST_F(WholeTask, SecondAddTaskIsRefusedAndTheFirstGoesOn) {
  Gate release;
  std::atomic<int> workers{0};
  Install([&](Worker& worker) {
    ++workers;
    AddDone(*worker.task, 777);
    PostEvent(*worker.task, DataReceived, IdOf(worker), 777, 0);
    release.Wait();
    EndWorker(worker, WorkerEnded);
    return 0;
  });
  Download download;
  ASSERT_TRUE(download.AddTask(param));
  ASSERT_TRUE(recorder.WaitForEvent(DataReceived));
  EXPECT_EQ(download.GetDoneLength(), 777);
  EXPECT_FALSE(download.AddTask(param));
  EXPECT_EQ(download.GetDoneLength(), 777);
  release.Open();
  ASSERT_TRUE(recorder.WaitForEvent(TaskEnded));
  EXPECT_EQ(workers.load(), 1);
}

// A worker that has written part of its segment and ends when asked to stop.
WorkerProcedure PartlyWritten(std::int32_t written, Gate& running) {
  return [written, &running](Worker& worker) {
    Task& task = *worker.task;
    task.totalSize.store(100000);
    EXPECT_TRUE(task.segments.Make(100000, 1));
    task.segments.At(0).written.store(written);
    AddDone(task, written + 500);  // received, not all written yet
    running.Open();
    while (!StopRequested(worker)) std::this_thread::sleep_for(1ms);
    EndWorker(worker, WorkerEnded);
    return 0;
  };
}

TEST_F(WholeTask, DestroyingStopsTheTaskAndTaskEndedCarriesTheBytesWritten) {
  Gate running;
  Install(PartlyWritten(12345, running));
  {
    Download download;
    ASSERT_TRUE(download.AddTask(param));
    ASSERT_TRUE(running.Wait());
    EXPECT_EQ(download.GetDoneLength(), 12845);
  }
  ASSERT_TRUE(recorder.WaitForEvent(TaskEnded));
  const std::vector<Recorder::Call> calls = recorder.Calls();
  EXPECT_EQ(calls.back().code, TaskEnded);
  EXPECT_EQ(calls.back().b, 12345);
}

TEST_F(WholeTask, StopWaitBoundsTheDestructionWhenAWorkerDoesNotEnd) {
  // StopWait 0 does not wait at all; the default waits its 50 steps of 20 ms.
  for (std::int32_t stopWait : {0, 1000}) {
    Gate running;
    Gate release;
    Install([&](Worker& worker) {
      running.Open();
      release.Wait();  // ignores the stop request until the test lets it go
      EndWorker(worker, WorkerEnded);
      return 0;
    });
    param.StopWait = stopWait;
    auto download = std::make_unique<Download>();
    ASSERT_TRUE(download->AddTask(param));
    ASSERT_TRUE(running.Wait());
    const auto before = std::chrono::steady_clock::now();
    download.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    if (stopWait == 0) {
      EXPECT_LT(took, 900ms);
    } else {
      EXPECT_GE(took, 1000ms);
      EXPECT_LT(took, 5s);
    }
    release.Open();
    EXPECT_TRUE(WaitUntilNoLiveTasks(kBound)) << stopWait;
  }
}

TEST_F(WholeTask, DestructionReturnsWhileTaskEndedIsStillRunning) {
  Gate inTaskEnded;
  Gate leaveTaskEnded;
  Install(GoodDownload(3000));
  recorder.onEvent = [&](std::int32_t event) {
    if (event != TaskEnded) return;
    inTaskEnded.Open();
    leaveTaskEnded.Wait();  // as the updater's installation does
  };
  auto download = std::make_unique<Download>();
  ASSERT_TRUE(download->AddTask(param));
  ASSERT_TRUE(inTaskEnded.Wait());
  const auto before = std::chrono::steady_clock::now();
  download.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(LiveTaskCount(), 1);  // still finishing on its own thread
  leaveTaskEnded.Open();
  ASSERT_TRUE(WaitUntilNoLiveTasks(kBound));
  EXPECT_EQ(recorder.Sequence().back(), TaskEnded);
}

TEST_F(WholeTask, AfterJobTwoNothingMoreIsDelivered) {
  std::atomic<bool> refusedInTaskEnded{false};
  Task* seenTask = nullptr;
  Install([&](Worker& worker) {
    seenTask = worker.task;
    EndWorker(worker, WorkerEnded);
    return 0;
  });
  recorder.onEvent = [&](std::int32_t event) {
    if (event == TaskEnded) {
      refusedInTaskEnded = !PostEvent(*seenTask, DataReceived, 0, 1, 0);
      ReportStatus(*seenTask, nullptr, "late", Info);  // built, refused, released
    }
  };
  Download download;
  ASSERT_TRUE(download.AddTask(param));
  ASSERT_TRUE(recorder.WaitForEvent(TaskEnded));
  ASSERT_TRUE(WaitUntilNoLiveTasks(kBound));
  EXPECT_TRUE(refusedInTaskEnded.load());
  EXPECT_EQ(recorder.Sequence(true).back(), TaskEnded);
}

TEST_F(WholeTask, WithoutCallbacksTheTaskRunsTheSame) {
  Gate done;
  Install([&](Worker& worker) {
    GoodDownload(4000)(worker);
    done.Open();
    return 0;
  });
  param.EventCallback = nullptr;
  param.MessageCallback = nullptr;
  Download download;
  ASSERT_TRUE(download.AddTask(param));
  ASSERT_TRUE(done.Wait());
  ASSERT_TRUE(WaitUntilNoLiveTasks(kBound));
  EXPECT_EQ(download.GetDoneLength(), 0);
  EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(WholeTask, TaskKindsFromFlags) {
  std::atomic<int> workers{0};
  Install([&](Worker& worker) {
    ++workers;
    EndWorker(worker, WorkerFailed);
    return 0;
  });

  // 8192: prepared only; nothing runs, nothing is ever called
  param.Flags = 8192;
  {
    Download download;
    ASSERT_TRUE(download.AddTask(param));
    EXPECT_EQ(download.GetDoneLength(), 0);
    EXPECT_FALSE(download.AddTask(param));
  }
  EXPECT_TRUE(WaitUntilNoLiveTasks(kBound));
  EXPECT_TRUE(recorder.Calls().empty());
  EXPECT_EQ(workers.load(), 0);

  // 256: an idle task; only its end on destruction, with b = 0
  param.Flags = 256;
  {
    Download download;
    ASSERT_TRUE(download.AddTask(param));
  }
  ASSERT_TRUE(recorder.WaitForEvent(TaskEnded));
  EXPECT_TRUE(WaitUntilNoLiveTasks(kBound));
  EXPECT_EQ(recorder.Sequence(true), std::vector<std::int32_t>{TaskEnded});
  EXPECT_EQ(recorder.Calls().back().b, 0);
  EXPECT_EQ(workers.load(), 0);

  // 4096: the download kind, like the default
  param.Flags = 4096;
  {
    Download download;
    ASSERT_TRUE(download.AddTask(param));
    // the worker's own WorkerFailed may fall behind the finish: only TaskEnded is sure
    ASSERT_TRUE(recorder.WaitForEvent(TaskEnded, 2));
  }
  EXPECT_TRUE(WaitUntilNoLiveTasks(kBound));
  EXPECT_EQ(workers.load(), 1);
}

TEST_F(WholeTask, TheTaskKeepsItsOwnCopiesOfTheRecord) {
  struct Seen {
    std::string savePath, host, target, referer, ftpUser, ftpPassword;
    bool proxy = true;
    std::int32_t port = 0, blockSize = 0;
  } seen;
  Gate done;
  Install([&](Worker& worker) {
    Task& task = *worker.task;
    seen = {task.savePath,
            task.http.host,
            task.http.target,
            task.http.referer.value_or("(none)"),
            task.ftpUser,
            task.ftpPassword,
            task.http.proxy.has_value(),
            task.port,
            task.blockSize};
    done.Open();
    EndWorker(worker, WorkerFailed);
    return 0;
  });
  {
    auto mine = std::make_unique<TaskParam>();
    mine->Url = "http://Host:8088/dir/a%20b.zip\r\n";
    mine->SavePath = "/tmp/x\n/";
    mine->FtpUser = std::nullopt;
    mine->FtpPassword = std::nullopt;
    mine->Proxy = "";
    mine->BlockSize = 65536;
    Download download;
    ASSERT_TRUE(download.AddTask(*mine));
    mine.reset();  // the caller may free its record at once
    ASSERT_TRUE(done.Wait());
  }
  EXPECT_EQ(seen.savePath, "/tmp/x/");
  EXPECT_EQ(seen.host, "Host:8088");
  EXPECT_EQ(seen.target, "/dir/a%20b.zip");
  EXPECT_EQ(seen.referer, "http://Host:8088/dir");
  EXPECT_EQ(seen.ftpUser, "anonymous");
  EXPECT_EQ(seen.ftpPassword, kDefaultFtpPassword);
  EXPECT_EQ(std::string(kDefaultFtpPassword).size(), 17u);
  EXPECT_FALSE(seen.proxy);  // an empty proxy is none
  EXPECT_EQ(seen.port, 8088);
  EXPECT_EQ(seen.blockSize, 20480);  // never above the receive buffer
}

TEST_F(WholeTask, SettingsThatWouldStallAReadAreNormalised) {
  struct Case {
    std::int32_t blockSize, speedLimit, wantBlock, wantLimit;
  };
  for (const Case& c : {Case{0, -5, 20480, 0}, Case{-1, 0, 20480, 0}, Case{10240, 7, 10240, 7}}) {
    std::int32_t block = -1, limit = -1;
    Gate done;
    Install([&](Worker& worker) {
      block = worker.task->blockSize;
      limit = worker.task->speedLimit;
      done.Open();
      EndWorker(worker, WorkerFailed);
      return 0;
    });
    param.BlockSize = c.blockSize;
    param.SpeedLimit = c.speedLimit;
    Download download;
    ASSERT_TRUE(download.AddTask(param));
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(block, c.wantBlock) << c.blockSize;
    EXPECT_EQ(limit, c.wantLimit) << c.speedLimit;
  }
}

TEST_F(WholeTask, AProxyTakesTheFullUrlAsTarget) {
  std::string target, proxy, referer;
  Gate done;
  Install([&](Worker& worker) {
    target = worker.task->http.target;
    proxy = worker.task->http.proxy.value_or("");
    referer = worker.task->http.referer.value_or("");
    done.Open();
    EndWorker(worker, WorkerFailed);
    return 0;
  });
  param.Proxy = "127.0.0.1:3128";
  param.Referer = "http://elsewhere/";
  Download download;
  ASSERT_TRUE(download.AddTask(param));
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(target, "http://127.0.0.1:9/file.zip");
  EXPECT_EQ(proxy, "127.0.0.1:3128");
  EXPECT_EQ(referer, "http://elsewhere/");
}

struct Refusal {
  const char* what;
  std::function<void(TaskParam&)> change;
  bool accepted;
};

TEST_F(WholeTask, AddTaskChecks) {
  const Refusal cases[] = {
      {"no host", [](TaskParam& p) { p.Url = "http://server"; }, false},
      {"empty authority", [](TaskParam& p) { p.Url = "http:///file"; }, false},
      {"unknown scheme", [](TaskParam& p) { p.Url = "gopher://server/x"; }, false},
      {"https accepted", [](TaskParam& p) { p.Url = "https://server/x"; }, true},
      {"user information and host", [](TaskParam& p) { p.Url = "http://u:p@server:81/x"; }, true},
      {"empty host after user information", [](TaskParam& p) { p.Url = "http://u@/x"; }, false},
      {"empty host before a port", [](TaskParam& p) { p.Url = "http://:81/x"; }, false},
      {"space in the host", [](TaskParam& p) { p.Url = "http://ser ver/x"; }, false},
      {"unclosed IPv6 literal", [](TaskParam& p) { p.Url = "http://[::1/x"; }, false},
      {"no URL", [](TaskParam& p) { p.Url = std::nullopt; }, false},
      {"FTP accepted", [](TaskParam& p) { p.Url = "ftp://server/x"; }, true},
      {"SavePath 259", [](TaskParam& p) { p.SavePath = std::string(259, 'p'); }, true},
      {"SavePath 260", [](TaskParam& p) { p.SavePath = std::string(260, 'p'); }, false},
      {"SavePath 259 after line breaks",
       [](TaskParam& p) { p.SavePath = std::string(259, 'p') + "\r\n"; }, true},
      {"FtpUser 255", [](TaskParam& p) { p.FtpUser = std::string(255, 'u'); }, true},
      {"FtpUser 256", [](TaskParam& p) { p.FtpUser = std::string(256, 'u'); }, false},
      {"FtpPassword 255", [](TaskParam& p) { p.FtpPassword = std::string(255, 'w'); }, true},
      {"FtpPassword 256", [](TaskParam& p) { p.FtpPassword = std::string(256, 'w'); }, false},
  };
  for (const Refusal& c : cases) {
    TaskParam p;
    p.Url = "http://server/x";
    p.Flags = 8192;  // prepared only: an accepted task runs nothing
    c.change(p);
    Download download;
    EXPECT_EQ(download.AddTask(p), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(LiveTaskCount(), 0) << c.what;  // nothing left behind
    }
    // a refused record leaves the object empty: a good one is taken next
    TaskParam good;
    good.Url = "http://server/x";
    good.Flags = 8192;
    EXPECT_EQ(download.AddTask(good), !c.accepted) << c.what;
  }
}

}  // namespace
}  // namespace downlib
