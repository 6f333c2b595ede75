// A Worker moves the bytes of one segment at a time from the server into the
// task's output file, on a thread of its own. The Scheduler creates workers
// (the StartWorker job) and starts their threads with StartWorkerThread; the worker thread
// ends by itself when its work is done, when it is asked to stop (run flag 0),
// or when the task's queue is no longer open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "downlib/http/exchange.h"
#include "downlib/http/http.h"

namespace downlib {

struct Task;

struct Worker {
  std::atomic<std::int32_t> threadId{0};
  std::int32_t ordinal = 0;  // active count right after this worker was counted
  // The Scheduler sets 1 before it starts the thread, so a stop request made
  // meanwhile is not lost: the thread must not store 1 itself, only -1 at its
  // end. Stop requests change 1 to 0.
  std::atomic<std::int32_t> runFlag{-1};  // -1 not running, 1 running, 0 stop requested
  Connection connection;                  // socket (and TLS stream) of the current connection
  std::int32_t secondConnection = -1;     // other protocols
  Task* task = nullptr;
  std::atomic<std::int32_t> segmentIndex{0};
  std::int64_t startOffset = -1;               // -1 marks the probe worker
  std::int64_t parameter = 0;                  // probe: ThreadCount - 1; else the segment's length
  std::atomic<std::int64_t> bytesReceived{0};  // changed under the task's progress lock
  std::unique_ptr<char[]> buffer;              // kReceiveBufferSize bytes while running
  std::atomic<std::int32_t> closingEvent{8};   // 9 once a write was refused
  LowSpeedGuard lowSpeed;
  std::thread thread;
};

// The worker thread procedure. Returns 0.
std::int32_t WorkerThread(Worker& worker);

// What the worker lends the HTTP layer: its connection, run flag and
// low-speed guard, the task's stop flag and time-outs, status texts posted for
// it, counting receives added to the task's done counter and its bytes
// received (under the progress lock), and the task's shared HTTP state under
// httpLock. The worker and its task outlive the exchange.
[[nodiscard]] HttpExchange MakeExchange(Worker& worker);
// The opens as a worker runs them: the HTTP layer's open through the
// exchange, then its findings given to the task. The probe gives it the size,
// its usability and framing, and the validators of the version, all after
// success, and the server's file name to a folder save path whatever the
// result; the segment open asks for the worker's segment from its first
// missing byte (Retry without a valid segment) and gives it the file name.
[[nodiscard]] OpenResult OpenProbe(Worker& worker, HttpExchange& exchange, char* body,
                                   std::int32_t* bodyCount);
[[nodiscard]] OpenResult OpenSegment(Worker& worker, HttpExchange& exchange, char* body,
                                     std::int32_t* bodyCount);

// What the Scheduler runs on a new worker's thread: WorkerThread, unless a test
// has installed a stand-in. Tests set it before adding a task (a task takes the
// procedure when it is added, on the caller's thread).
using WorkerProcedure = std::function<std::int32_t(Worker&)>;
void SetWorkerProcedureForTesting(WorkerProcedure procedure);  // empty restores WorkerThread
const WorkerProcedure& CurrentWorkerProcedure();

// The pacing of every worker: the wait before a retry (RetryWait, 5000 ms), the
// retries one worker may make in its life (RetryLimit, 999) and the least
// length of a read step under a speed limit (1000 ms). Tests shorten them; a
// default-made WorkerTiming restores the engine's values. Read by a worker
// when it starts (the limit) and at each use (the others). The low-speed
// limit is the task's own (TransferLimits).
struct WorkerTiming {
  std::int32_t retryWaitMs = 5000;
  std::int32_t retryLimit = 999;
  std::int32_t speedStepMs = 1000;
};
void SetWorkerTimingForTesting(const WorkerTiming& timing);

}  // namespace downlib
