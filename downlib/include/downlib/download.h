// The download engine's public face. A caller fills a TaskParam record and hands
// it to Download::AddTask; the object then owns one transfer task that runs on
// threads of its own (a master thread and one worker per segment) and reports
// through the two callbacks of the record. GetDoneLength polls progress from any
// time; destroying the object stops its task, waiting at most StopWait.
//
// Callbacks are never called on the caller's thread and never with an engine
// lock held: queued events and every status text arrive on the task's master
// thread in posting order, SameNameFile on the worker that is about to create
// the output file, and TaskEnded last of all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace downlib {

enum Event : std::int32_t {
  SizeKnown = 3,
  TaskEnded = 4,
  WorkerStarted = 5,
  SegmentStarted = 6,
  SegmentTaken = 7,
  WorkerEnded = 8,
  WorkerFailed = 9,
  DataReceived = 16,
  SameNameFile = 18
};

enum MessageKind : std::int32_t { Info = 0, Sent = 1, Received = 2, Error = 3 };

using EventHandler = std::function<std::int32_t(std::int32_t event, std::intptr_t a, std::int32_t b,
                                                std::int32_t c, std::intptr_t task)>;
using MessageHandler =
    std::function<std::int32_t(std::intptr_t worker, const char* time, const char* text,
                               std::int32_t kind, std::intptr_t task)>;

// The default FTP password is a build setting (SELVORA_FTP_DEFAULT_PASSWORD).
inline constexpr const char* kDefaultFtpPassword = DOWNLIB_DEFAULT_FTP_PASSWORD;

struct TaskParam {
  std::int32_t Flags = 1;
  std::optional<std::string> Url = "";
  std::optional<std::string> SavePath = "";
  std::optional<std::string> FtpUser = "anonymous";
  std::optional<std::string> FtpPassword = kDefaultFtpPassword;
  std::int32_t ThreadCount = 1;
  std::int32_t SpeedLimit = 0;
  std::int32_t ConnectTimeout = 20000;
  std::int32_t SendTimeout = 20000;
  std::int32_t ReceiveTimeout = 20000;
  std::int32_t StopWait = 1000;
  std::int32_t BlockSize = 20480;
  std::int32_t UploadBlockSize = 1024;
  MessageHandler MessageCallback;
  EventHandler EventCallback;
  std::optional<std::string> UploadName = "";
  std::int32_t FtpTransferMode = 1;
  std::optional<std::string> BinaryExtensions = ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm";
  std::optional<std::string> Proxy;
  std::optional<std::string> Referer;
};

// Limits on a transfer beyond the TaskParam record, for this build's own
// callers; AddTask without them takes these defaults. A connection whose
// response header or body brings some bytes, but fewer than LowSpeedBytes,
// within a window of LowSpeedWindowMs is cut (a trickle never trips the
// receive time-out, which counts only silence) and retried like a time-out;
// a body without a length, which cannot be asked for again, ends there.
// After CutLimit such cuts in a row with no new byte range gained between
// them (no connection that brought at least LowSpeedBytes, no segment
// completed), the worker gives up ("下载速度持续过低, 下载终止", and
// GaveUpAsTooSlow). LowSpeedBytes 0: no low-speed limit; CutLimit 0: no
// bound but the retry limit.
struct TransferLimits {
  std::int64_t LowSpeedBytes = 1024;
  std::int32_t LowSpeedWindowMs = 30000;
  std::int32_t CutLimit = 3;
};

class TaskSlot;

class Download {
 public:
  Download();
  ~Download();  // stops a running task, waiting at most StopWait
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  bool AddTask(const TaskParam& param);
  bool AddTask(const TaskParam& param, const TransferLimits& limits);
  // Bytes received so far; at and above 2 GiB it reads 2147483647, and
  // GetDoneLength64 gives the exact figure. 0 when the object holds no task.
  std::int32_t GetDoneLength() const;
  [[nodiscard]] std::int64_t GetDoneLength64() const;
  // The task's total size as the server announced it, or -1 while it is not
  // known (no task, not learned yet, or a body without a length that has not
  // ended yet: its size is what arrived once it has, as SizeKnown tells).
  [[nodiscard]] std::int64_t GetTotalLength64() const;
  // Whether a worker of the task gave up on a server that stayed below the
  // low-speed limit (see TransferLimits): a download that did not complete
  // ended for that reason. Read it during TaskEnded at the latest; false
  // when the object holds no task.
  [[nodiscard]] bool GaveUpAsTooSlow() const;

 private:
  // Shared with the task, which clears it when it releases itself.
  std::shared_ptr<TaskSlot> slot_;
};

// For an EventCallback that answers SameNameFile (a file of that name exists) with
// 2: gives the task the other save path it is to write to. Only valid during
// that event-18 call, on the thread making it, for the task it names; false at
// any other time and for a path of more than 259 bytes. The new path is not
// checked for an existing file: creating the file fails if one is there.
bool SetSavePathForSameName(std::intptr_t task, const std::string& path);

// The path of the control file kept beside an output file while its download
// can be resumed (savePath + a suffix). A caller that deletes a download's
// file deletes this one too, or the next task at that path resumes from it.
[[nodiscard]] std::string ControlFilePath(const std::string& savePath);
// Whether a task for url at savePath would take up the file that stands
// there: a regular file whose control file reads as a record of that URL
// (the task then goes on with it, or, when the server's answer no longer
// fits it, starts over in its place). Any other file at savePath meets the
// same-name policy, its control file left alone: one that is damaged, of
// another layout or of another URL is not this download's. A caller that
// keeps a partial file only for the engine to go on with removes it (and
// its control file) when this is false.
[[nodiscard]] bool CanGoOnWith(const std::string& url, const std::string& savePath);
// Whether such a task would start over in place rather than ask for the
// missing bytes: CanGoOnWith holds, but the server named no version to ask
// for the rest by (no ETag but a weak one, and no Last-Modified at least a
// second older than its Date). A caller that stops a download tells its
// user so.
[[nodiscard]] bool ResumeStartsOver(const std::string& url, const std::string& savePath);

// Tasks not yet released. A task finishes on its own thread after its
// Download object is gone, so a program (or a test) that must not end while
// one still runs waits for them.
std::int32_t LiveTaskCount();
// Waits until no task is alive; false when the time ran out first.
bool WaitUntilNoLiveTasks(std::chrono::milliseconds timeout);

}  // namespace downlib
