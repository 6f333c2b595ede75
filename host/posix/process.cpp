#include "host/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace host {
namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The processes whose /proc/PID/exe names `executable`. The kernel appends
// " (deleted)" to the link of an executable that was unlinked while running;
// such a process still runs the old program and counts as well.
std::vector<pid_t> ProcessesOf(const std::string& executable) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
  if (!proc) return found;
  const std::string deleted = executable + " (deleted)";
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc.get())) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9' ||
        !std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string link = std::string("/proc/") + name + "/exe";
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) continue;  // gone, zombie or foreign
    std::string_view path(target, static_cast<std::size_t>(n));
    if (path != executable && path != deleted) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    if (pid != self) found.push_back(pid);
  }
  return found;
}

}  // namespace

bool RunProgram(const std::vector<std::string>& argv, std::int32_t show_mode, bool wait) {
  if (argv.empty() || argv[0].empty()) return false;
  show_mode = std::clamp<std::int32_t>(show_mode, kShowHidden, kShowMinimisedNoActivate);

  SpawnActions actions;
  // A started program never reads the updater's input: it outlives the
  // updater and its terminal or pipe.
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  // Nor does it write to the updater's output unless the updater waits for
  // it: a program left running would hold a pipe the updater writes to open
  // (`selvora-updater | cat` would wait for the application to end).
  if (show_mode == kShowHidden || !wait) {
    posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // No handle of the updater (sockets, the archive) is inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), &actions.actions, &attributes.attributes, args.data(),
                  environ) != 0) {
    return false;
  }
  if (wait) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return true;
}

bool KillProcessesOf(const std::string& executable, std::chrono::milliseconds wait) {
  if (executable.empty() || executable.front() != '/') return true;
  for (pid_t pid : ProcessesOf(executable)) kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<pid_t> left = ProcessesOf(executable);
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A process started meanwhile is ended as well.
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool IsProgramRunning(const std::string& executable) { return !ProcessesOf(executable).empty(); }

bool DeleteFile(const std::string& path) { return !path.empty() && unlink(path.c_str()) == 0; }

std::optional<int> RunInProcessCopy(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) std::_Exit(body());
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace host
