// What the HTTP layer may see of the transfer it works for, and nothing more:
// the connection, the two stop flags, where status texts and received byte
// counts go, the time-outs, the task's shared HTTP state with the lock that
// guards it, and a record the opens fill for the caller. The layer never sees
// a task or a worker; what an answer means for the task (its size, its file
// name, the version it fetches) it leaves in the record, and the caller
// decides. A worker builds one exchange for its run (MakeExchange in
// worker.h) and passes it to every open and receive; tests build one the
// same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "downlib/http/http.h"
#include "downlib/http/socket.h"
#include "host/mutex.h"

namespace downlib {

// Tells a trickling connection from a slow one: a window of windowMs that
// brings some bytes, but fewer than limitBytes, is a trickle, and the receive
// that meets its end fails as a time-out (the caller counts it as a cut, see
// TakeCut). A byte every few seconds never trips the receive time-out, which
// counts only time without any byte, yet would hold a worker for ever. A
// window without any byte is silence, left to the receive time-out. Set up
// by the worker from its task's limits; started for each response header
// (ReadHttpHeader) and again for each body; used on the worker's own thread
// only (the receive runs there).
class LowSpeedGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // The limit; limitBytes 0 means none (nothing is ever cut).
  void Configure(std::int64_t limitBytes, std::int32_t windowMs) {
    limitBytes_ = limitBytes;
    windowMs_ = windowMs;
    armed_ = false;
  }
  // A new window from now, watched from now on (when there is a limit).
  void Start() {
    armed_ = limitBytes_ > 0;
    bytes_ = 0;
    windowStart_ = Clock::now();
  }
  // Nothing is watched until the next Start.
  void Stop() { armed_ = false; }
  // Counts bytes that arrived; true when a window has ended as a trickle.
  [[nodiscard]] bool Stalled(std::int32_t arrived) {
    if (!armed_) return false;
    bytes_ += arrived;
    const Clock::time_point now = Clock::now();
    if (now - windowStart_ < std::chrono::milliseconds(windowMs_)) return false;
    if (bytes_ > 0 && bytes_ < limitBytes_) {
      cut_ = true;
      return true;
    }
    bytes_ = 0;
    windowStart_ = now;
    return false;
  }
  // A trickle found elsewhere (a header that does not arrive in time).
  void MarkCut() {
    if (limitBytes_ > 0) cut_ = true;
  }
  // Whether a trickle was cut since the last call.
  [[nodiscard]] bool TakeCut() { return std::exchange(cut_, false); }
  [[nodiscard]] std::int64_t LimitBytes() const { return limitBytes_; }

 private:
  std::int64_t limitBytes_ = 0;  // 0: no limit
  std::int32_t windowMs_ = 0;
  bool armed_ = false;
  bool cut_ = false;
  std::int64_t bytes_ = 0;
  Clock::time_point windowStart_;
};

// The HTTP state every open of one task shares, all of it guarded by lock:
// the request slots and the connect target, written by the probe (and its
// redirects) while it runs alone and read by the segment opens, which also
// drop extraHeader; the validators of the version being fetched (set by the
// caller from the probe's answer) and the If-Range validator of a resumed
// file, which the segment opens only read; the range of a resumed probe.
struct SharedHttp {
  host::Mutex& lock;
  HttpSettings& settings GUARDED_BY(lock);
  std::string& connectAddress GUARDED_BY(lock);  // the address a probe connected to
  std::uint16_t& connectPort GUARDED_BY(lock);
  const std::optional<std::string>& etag GUARDED_BY(lock);
  const std::optional<std::string>& lastModified GUARDED_BY(lock);
  const std::optional<std::string>& ifRange GUARDED_BY(lock);
  // The Range and If-Range lines of a probe that resumes a file (each with
  // its CR LF): the probe, and every redirect it follows, asks with them.
  const std::optional<std::string>& probeRange GUARDED_BY(lock);
};

// What the opens found besides their result, for the caller to act on.
struct OpenRecord {
  // The last response header the probe read (the final answer, or the
  // redirect or refusal it ended with). Segment opens leave it alone.
  HttpResponseInfo response;
  // The file name of the first answer of the last open that named one in
  // Content-Disposition; none when none did.
  std::optional<std::string> serverFileName;
  // Set by a successful probe: the size the answer gives the file (0 when
  // its length is unusable, -1 when it names none), whether the length was
  // unusable, and how its body is delimited.
  std::int64_t totalSize = 0;
  bool sizeUnusable = false;
  BodyFraming framing = BodyFraming::Length;
};

struct HttpExchange {
  // The connection the opens and receives use.
  Connection& connection;
  // A stop request: runFlag 0 (this transfer) or stopping 1 (the whole task).
  // Connects and handshakes watch both; a receive ends with what it has.
  const std::atomic<std::int32_t>& runFlag;
  const std::atomic<std::int32_t>& stopping;
  // Posts a status text of a kind (MessageKind) for this transfer.
  std::function<void(std::string_view text, std::int32_t kind)> post = {};
  // Takes the byte count of each read of a counting receive.
  std::function<void(std::int32_t bytes)> progress = {};
  // Watched by every receive when given.
  LowSpeedGuard* lowSpeed = nullptr;
  std::int32_t connectTimeout = 20000;
  std::int32_t sendTimeout = 20000;
  std::int32_t receiveTimeout = 20000;
  // The URL's port: where the probe connects until some probe has connected.
  std::uint16_t urlPort = 0;
  SharedHttp shared;
  OpenRecord record = {};

  [[nodiscard]] bool StopRequested() const { return runFlag.load() == 0 || stopping.load() == 1; }
  void Post(std::string_view text, std::int32_t kind) const {
    if (post) post(text, kind);
  }
};

}  // namespace downlib
