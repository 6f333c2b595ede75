#include "downlib/worker.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "downlib/events.h"
#include "downlib/task.h"

namespace downlib {
namespace {

WorkerProcedure& InstalledProcedure() {
  static WorkerProcedure procedure = WorkerThread;
  return procedure;
}

}  // namespace

void SetWorkerProcedureForTesting(WorkerProcedure procedure) {
  InstalledProcedure() = procedure ? std::move(procedure) : WorkerProcedure(WorkerThread);
}

const WorkerProcedure& CurrentWorkerProcedure() { return InstalledProcedure(); }

// Stand-in until the transfer code lands: the worker behaves like one that
// never reaches its server, waiting (in 10 ms steps) until it is asked to
// stop, and then ends as a stopped worker, finishing the task when it is the
// last one.
std::int32_t WorkerThread(Worker& worker) {
  Task& task = *worker.task;
  PostEvent(task, WorkerStarted, reinterpret_cast<std::intptr_t>(&worker), 0, 0);
  while (worker.runFlag.load() != 0 && task.stopping.load() == 0 && task.queue.IsOpen()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(task.workerCountLock);
    last = --task.activeWorkers == 0;
  }
  if (last) {
    Job finish;
    finish.code = kJobFinish;
    task.queue.Post(std::move(finish));
  }
  std::int32_t position = 0;
  const std::int32_t index = worker.segmentIndex.load();
  if (index < task.segments.Count()) {
    const Segment& segment = task.segments.At(index);
    position = segment.start.load() + segment.written.load();
  }
  PostEvent(task, WorkerEnded, reinterpret_cast<std::intptr_t>(&worker), position, 0);
  worker.runFlag.store(-1);
  return 0;
}

}  // namespace downlib
