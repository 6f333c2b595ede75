// A program started and owned by its caller, for the tests and tools that run
// servers and the project's own programs: unlike RunProgram (host/process.h),
// whose programs live on by design, a ChildProcess ends with its owner on
// every way out.
//
//   std::optional<host::ChildProcess> fetch =
//       host::ChildProcess::Start({DOWNLIB_FETCH, url, path}, {.error = dir + "/stderr"});
//   ASSERT_TRUE(fetch);
//   ... fetch->Signal(host::ChildSignal::kInterrupt);
//   EXPECT_EQ(fetch->Wait(30s), 130);
//
// The program runs in a process group of its own. When the object goes, that
// group is killed and the program reaped; when the program ends (as Wait sees
// it), what it left running in its group is killed with it. Should the owner
// die without running its destructors (SIGKILL, a crash, a test runner's
// time-out), the kernel kills the program: the death signal follows the
// thread that called Start, so start it from a thread that lives as long as
// the object. What the program starts in a session or group of its own is
// not covered: run servers in the foreground, not as daemons.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

enum class ChildSignal { kInterrupt, kTerminate, kKill };

struct ChildOptions {
  std::string folder{};                    // its current folder; empty: the caller's
  std::vector<std::string> environment{};  // "NAME=VALUE", set over the caller's environment
  // Standard output and error: files, created or truncated; empty: the
  // caller's. An error path equal to the output path shares its file (2>&1).
  // Standard input is always /dev/null.
  std::string output = "/dev/null";
  std::string error = "/dev/null";
};

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with the arguments,
  // inheriting no descriptor beyond the three standard ones. None when it
  // could not be started (no such program, a file that cannot be made, a
  // folder that is missing); nothing runs then.
  [[nodiscard]] static std::optional<ChildProcess> Start(const std::vector<std::string>& argv,
                                                         const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Sends the signal to the program alone (not its group). False once it
  // has ended.
  bool Signal(ChildSignal signal);

  // Waits until the program has ended, at most `bound` (zero: a look). Its
  // exit status, or 128 + the signal's number when a signal ended it (as a
  // shell tells it); none while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds bound);

  // Kills the program and its group now and reaps it; its status as Wait
  // tells it.
  std::optional<int> End();

  // Asks the program to end (SIGTERM), gives it `grace` to do so, then ends
  // it as End does.
  std::optional<int> Stop(std::chrono::milliseconds grace);

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  void Reap();

  int pid_ = -1;
  std::optional<int> status_;  // set once reaped
};

}  // namespace host
