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

#include "downlib/http/http.h"

namespace downlib {

struct Task;

// Tells a trickling connection from a slow one: a body that brings fewer than
// limitBytes in a window of windowMs is stalled, and its receive fails as a
// time-out (then retried like one). A byte every few seconds never trips the
// receive time-out, which counts only time without any byte, yet would hold
// a worker for ever. Armed by the worker while it reads a segment's body;
// used on the worker's own thread only (the receive runs there).
class LowSpeedGuard {
 public:
  using Clock = std::chrono::steady_clock;
  void Arm(std::int32_t limitBytes, std::int32_t windowMs) {
    limitBytes_ = limitBytes;
    windowMs_ = windowMs;
    bytes_ = 0;
    windowStart_ = Clock::now();
  }
  void Disarm() { limitBytes_ = 0; }
  // Counts bytes that arrived; true when a window has ended below the limit.
  [[nodiscard]] bool Stalled(std::int32_t arrived) {
    if (limitBytes_ <= 0) return false;
    bytes_ += arrived;
    const Clock::time_point now = Clock::now();
    if (now - windowStart_ < std::chrono::milliseconds(windowMs_)) return false;
    if (bytes_ < limitBytes_) return true;
    bytes_ = 0;
    windowStart_ = now;
    return false;
  }

 private:
  std::int32_t limitBytes_ = 0;  // 0: not armed
  std::int32_t windowMs_ = 0;
  std::int64_t bytes_ = 0;
  Clock::time_point windowStart_;
};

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
  HttpResponseInfo response;
  std::atomic<std::int32_t> closingEvent{8};  // 9 once a write was refused
  LowSpeedGuard lowSpeed;
  std::thread thread;
};

// The worker thread procedure. Returns 0.
std::int32_t WorkerThread(Worker& worker);

// What the Scheduler runs on a new worker's thread: WorkerThread, unless a test
// has installed a stand-in. Tests set it before adding a task (a task takes the
// procedure when it is added, on the caller's thread).
using WorkerProcedure = std::function<std::int32_t(Worker&)>;
void SetWorkerProcedureForTesting(WorkerProcedure procedure);  // empty restores WorkerThread
const WorkerProcedure& CurrentWorkerProcedure();

// The pacing of every worker: the wait before a retry (RetryWait, 5000 ms), the
// retries one worker may make in its life (RetryLimit, 999), the least
// length of a read step under a speed limit (1000 ms) and the low-speed
// limit of a body (fewer than 1024 bytes in 30 s is a stall). Tests shorten
// them; a default-made WorkerTiming restores the engine's values. Read by a
// worker when it starts (the limit) and at each use (the others).
struct WorkerTiming {
  std::int32_t retryWaitMs = 5000;
  std::int32_t retryLimit = 999;
  std::int32_t speedStepMs = 1000;
  std::int32_t lowSpeedBytes = 1024;
  std::int32_t lowSpeedWindowMs = 30000;
};
void SetWorkerTimingForTesting(const WorkerTiming& timing);

}  // namespace downlib
