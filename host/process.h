// Processes and files for the installation: starting a program, ending every
// running instance of an executable, deleting a file (sizes: host/output_file.h). Every call
// is safe from any thread; none goes through a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

// How a started program is shown. Values outside 1..6 are clamped into it.
enum ShowMode : std::int32_t {
  kShowHidden = 1,
  kShowNormal = 2,
  kShowMinimised = 3,
  kShowMaximised = 4,
  kShowNoActivate = 5,
  kShowMinimisedNoActivate = 6
};

// Starts argv[0] (a path, not searched for) with the given arguments, with the
// caller's environment and current folder and no descriptor beyond the three
// standard ones. The program runs in a session of its own, so it keeps running
// when the caller ends. Its standard input is /dev/null; so are its standard
// output and error when it is hidden or not waited for (it must not keep the
// caller's pipes open), otherwise they are the caller's.
// With `wait` the call returns when the program has ended. True when started.
[[nodiscard]] bool RunProgram(const std::vector<std::string>& argv, std::int32_t show_mode,
                              bool wait);

// Sends SIGKILL to every process whose executable is `executable` (an absolute
// path; also when that file has since been deleted or replaced), except the
// calling process, then waits until all of them are gone, at most `wait`.
// True when none is left.
bool KillProcessesOf(const std::string& executable, std::chrono::milliseconds wait);

// True when `executable` is the executable of some running process.
bool IsProgramRunning(const std::string& executable);

// Deletes a file (not a folder). True when it was deleted.
bool DeleteFile(const std::string& path);

// Runs body in a copy of the calling process (only the calling thread is
// copied) and waits for the copy to end. The copy leaves with body's result,
// or earlier through std::_Exit, as a crash would leave a procedure midway:
// no destructor and no clean-up runs in it. The exit code, or none when the
// copy could not be made or was ended by a signal. For tests.
[[nodiscard]] std::optional<int> RunInProcessCopy(const std::function<int()>& body);

}  // namespace host
