// A Task is one transfer in progress: the settings copied from the TaskParam
// record, the progress counters, the job queue and segment table, the workers,
// the HTTP settings, the output file and the master thread. AddTask creates and
// starts it; it releases itself on its master thread after event 4.
//
// Locks of one task, none of which is held while another is taken, and none
// while a callback runs: progressLock (done counter and the workers' bytes
// received), workerCountLock (active workers, workers created), workerListLock
// (the worker list and run flags set from outside), the job-queue lock (inside
// JobQueue), httpLock (dropping extraHeader between segment opens).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downlib/download.h"
#include "downlib/http/http.h"
#include "downlib/output_file.h"
#include "downlib/scheduler.h"
#include "downlib/worker.h"

namespace downlib {

inline constexpr std::int32_t kReceiveBufferSize = 20480;
inline constexpr std::int32_t kRetryLimit = 999;
inline constexpr std::int32_t kRetryWaitMs = 5000;
inline constexpr std::size_t kSavePathField = 260;  // at most 259 bytes of text
inline constexpr std::size_t kFtpField = 256;       // at most 255 bytes of text

// Task kinds, bits 8 to 15 of the flags.
inline constexpr std::int32_t kKindDownload = 0x10;
inline constexpr std::int32_t kKindPrepared = 0x30;

struct Task {
  Task();
  ~Task();

  std::atomic<std::int32_t> state{1};  // 1 alive, 0 being released
  std::atomic<std::int32_t> stopping{0};
  std::int32_t protocol = 0;

  std::mutex progressLock;
  std::atomic<std::int32_t> totalSize{0};  // 0 unknown, -1 none announced
  // Set by the probe when the server's length cannot be used (negative or
  // beyond 32 bits); the download then ends with the create-file text.
  std::atomic<std::int32_t> sizeUnusable{0};
  std::atomic<std::int32_t> doneCounter{0};

  std::mutex workerCountLock;
  std::int32_t workersCreated = 0;
  std::atomic<std::int32_t> activeWorkers{0};
  std::atomic<std::int32_t> sizeReported{0};
  std::atomic<std::int32_t> workerShare{0};

  std::int32_t connectTimeout = 20000;
  std::int32_t sendTimeout = 20000;
  std::int32_t receiveTimeout = 20000;
  std::int32_t stopWait = 1000;
  std::int32_t speedLimit = 0;
  std::int32_t blockSize = 20480;
  std::int32_t uploadBlockSize = 1024;
  std::int32_t threadCount = 1;
  MessageHandler messageCallback;
  EventHandler eventCallback;

  std::unique_ptr<OutputFile, OutputFileDeleter> output;  // the mapped output file, none until created

  JobQueue queue;
  SegmentTable segments;

  std::mutex workerListLock;
  std::vector<std::unique_ptr<Worker>> workers;  // newest first

  HttpSettings http;
  std::mutex httpLock;
  std::string connectAddress;  // dotted IPv4 text, set by the probe
  std::uint16_t connectPort = 0;
  std::int32_t scheme = 0;
  std::uint16_t port = 0;

  std::string savePath;  // at most 259 bytes
  std::int32_t flags = 0;

  // Where the owning Download object keeps this task; cleared by the object
  // when it detaches the task (see download.cpp).
  std::shared_ptr<TaskSlot> slot;

  std::thread master;

  [[nodiscard]] std::int32_t Kind() const { return (flags >> 8) & 0xFF; }
  [[nodiscard]] std::intptr_t Id() const { return reinterpret_cast<std::intptr_t>(this); }
};

}  // namespace downlib
