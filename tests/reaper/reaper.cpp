// suite-reaper: runs one step of the test run (ctest over a preset, the
// fuzzers) and, when it has ended, names every process the step left
// running, ends it, and fails.
//
//   suite-reaper COMMAND [ARGS...]
//
// It makes itself the child subreaper of what it starts: a process whose
// parent ends is handed to it rather than to init, whatever session or
// process group it moved to (the updater starts the application in a session
// of its own, servers daemonise), so every process the step started stays
// its descendant. When COMMAND has ended, a descendant still running after a
// short settling time (a process already being killed needs a moment to go)
// is a leftover: each is named on standard error with its process id and
// command line, all of them are killed (SIGKILL) and reaped. Nothing is let
// off: a persistent server a step starts (wineserver -p for the Wine tests)
// is that step's to end before it returns.
//
// The exit status is COMMAND's (128 + the signal's number when a signal
// ended it), or 1 when COMMAND succeeded but left something running. SIGINT,
// SIGTERM and SIGHUP are passed on to COMMAND; the sweep still follows.
//
// This is equipment of the test run, not part of the product: it talks to
// the operating system directly.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t command_pid = 0;

void PassOn(int number) {
  if (command_pid > 0) kill(command_pid, number);
}

// A file of /proc, or empty. Read with read(2): a process that ends while its
// files are read fails the read (ESRCH), which a stream would throw.
std::string Contents(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

struct Process {
  pid_t pid;
  pid_t parent;
  char state;
};

// Every process of the machine with its parent and state, from /proc/PID/stat
// (the fields after the command's name, which may hold anything, ")" too).
std::vector<Process> AllProcesses() {
  std::vector<Process> all;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return all;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = Contents(std::string("/proc/") + entry->d_name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    all.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent), state});
  }
  closedir(proc);
  return all;
}

// The descendants of this process that still run (zombies are not counted:
// they go when their parent is reaped or reaps them).
std::vector<pid_t> RunningDescendants() {
  const std::vector<Process> all = AllProcesses();
  std::map<pid_t, pid_t> parents;
  for (const Process& p : all) parents[p.pid] = p.parent;
  const pid_t self = getpid();
  std::vector<pid_t> found;
  for (const Process& p : all) {
    if (p.pid == self || p.state == 'Z' || p.state == 'X') continue;
    // A chain of parents ends at 0 (init's parent) or at a process that has
    // just gone; the bound guards against a loop read across changes.
    pid_t at = p.parent;
    for (int steps = 0; at > 0 && at != self && steps < 4096; ++steps) {
      const auto next = parents.find(at);
      at = next == parents.end() ? 0 : next->second;
    }
    if (at == self) found.push_back(p.pid);
  }
  return found;
}

void ReapEnded() {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

std::string CommandLine(pid_t pid) {
  std::string line = Contents("/proc/" + std::to_string(pid) + "/cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line) {
    if (c == '\0' || c == '\n') c = ' ';
  }
  if (line.empty()) line = "[" + Contents("/proc/" + std::to_string(pid) + "/comm") + "]";
  if (line.size() > 300) line = line.substr(0, 300) + "...";
  return line;
}

// Kills every running descendant until none is left (a process may start
// another while the first round goes out); false when some survive.
bool KillAll() {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    ReapEnded();
    const std::vector<pid_t> left = RunningDescendants();
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: suite-reaper COMMAND [ARGS...]\n");
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "suite-reaper: cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &pass, nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ);
  if (spawned != 0) {
    std::fprintf(stderr, "suite-reaper: cannot run %s: %s\n", argv[1], std::strerror(spawned));
    return 127;
  }
  command_pid = pid;

  // Orphans of the step become children here while it runs: each is reaped
  // as it ends, and the wait goes on until the command itself has ended.
  int code = 1;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ended == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
  }
  command_pid = 0;

  std::vector<pid_t> left;
  const auto settled = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    ReapEnded();
    left = RunningDescendants();
    if (left.empty() || std::chrono::steady_clock::now() > settled) break;
    std::this_thread::sleep_for(20ms);
  }
  if (left.empty()) return code;

  std::string command;
  for (int i = 1; i < argc; ++i) command += std::string(i > 1 ? " " : "") + argv[i];
  std::fprintf(stderr, "suite-reaper: %zu %s left running by \"%s\":\n", left.size(),
               left.size() == 1 ? "process" : "processes", command.c_str());
  for (pid_t p : left)
    std::fprintf(stderr, "  %d  %s\n", static_cast<int>(p), CommandLine(p).c_str());
  if (KillAll()) {
    std::fprintf(stderr, "suite-reaper: ended them\n");
  } else {
    std::fprintf(stderr, "suite-reaper: some could not be ended\n");
  }
  return code != 0 ? code : 1;
}
