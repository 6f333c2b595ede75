#include "host/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace host {
namespace {

int SignalNumber(ChildSignal signal) {
  switch (signal) {
    case ChildSignal::kInterrupt:
      return SIGINT;
    case ChildSignal::kTerminate:
      return SIGTERM;
    case ChildSignal::kKill:
      break;
  }
  return SIGKILL;
}

// The caller's environment with `overrides` ("NAME=VALUE") set over it.
std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& override : overrides) {
      replaced = replaced || std::string_view(override).substr(0, override.find('=')) == name;
    }
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, between fork and exec: only async-signal-safe calls. Puts
// `path` (opened with `flags`) at descriptor `target`.
bool OpenAt(const char* path, int flags, int target) {
  const int fd = open(path, flags, 0644);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool moved = dup2(fd, target) == target;
  close(fd);
  return moved;
}

// The child's side of Start; never returns. A failure before the exec is
// reported as its errno through `report`, whose end closes at the exec.
[[noreturn]] void BecomeChild(const std::vector<char*>& args, const std::vector<char*>& envp,
                              const ChildOptions& options, pid_t owner, int report) {
  auto fail = [report] {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  };
  // A group of its own, so that its end takes along what it started there.
  if (setpgid(0, 0) != 0) fail();
  // Killed with its owner's thread; an owner gone before this call would
  // leave it running with nobody to end it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (getppid() != owner) _exit(127);
  // Default dispositions and an empty mask, whatever the owner's thread had:
  // ignored signals stay ignored across exec.
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
    signal(number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) fail();
  if (!OpenAt("/dev/null", O_RDONLY, 0)) fail();
  const int created = O_WRONLY | O_CREAT | O_TRUNC;
  if (!options.output.empty() && !OpenAt(options.output.c_str(), created, 1)) fail();
  if (!options.error.empty()) {
    if (options.error == options.output) {
      if (dup2(1, 2) != 2) fail();
    } else if (!OpenAt(options.error.c_str(), created, 2)) {
      fail();
    }
  }
  // Nothing of the owner's beyond the standard three (its sockets, the
  // files of other tests); the report's end closes at the exec.
  close_range(3, static_cast<unsigned>(report) - 1, 0);
  close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  execvpe(args[0], args.data(), envp.data());
  fail();
  _exit(127);
}

}  // namespace

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  // Everything the child needs is made before the fork.
  const std::vector<char*> args = Pointers(argv);
  const std::vector<std::string> environment = Environment(options.environment);
  const std::vector<char*> envp = Pointers(environment);

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  // Above the standard three, so that setting those up cannot overwrite it.
  int report = fcntl(pipe_ends[1], F_DUPFD_CLOEXEC, 3);
  close(pipe_ends[1]);
  if (report < 0) {
    close(pipe_ends[0]);
    return std::nullopt;
  }
  const pid_t owner = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    BecomeChild(args, envp, options, owner, report);
  }
  close(report);
  if (pid < 0) {
    close(pipe_ends[0]);
    return std::nullopt;
  }
  // Nothing to read: the exec closed the child's end. An errno: it failed.
  int error = 0;
  ssize_t n = 0;
  do {
    n = read(pipe_ends[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(pipe_ends[0]);
  ChildProcess child(pid);
  if (n != 0) {
    child.End();
    return std::nullopt;
  }
  return child;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) End();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) End();
}

bool ChildProcess::Signal(ChildSignal signal) {
  if (pid_ <= 0 || status_) return false;
  return kill(pid_, SignalNumber(signal)) == 0;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0 || status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // WNOWAIT: the ended program stays a zombie, which keeps its process
    // group's number from being given out again until the group is killed.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid_) {
        Reap();
        return status_;
      }
    } else if (errno != EINTR) {
      status_ = -1;  // reaped elsewhere (SIGCHLD ignored): nothing left to wait for
      return status_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(5)));
  }
}

std::optional<int> ChildProcess::End() {
  if (pid_ <= 0 || status_) return status_;
  // The program itself too, should it have moved to another group.
  kill(pid_, SIGKILL);
  Reap();
  return status_;
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return status_;
  kill(pid_, SIGTERM);
  if (Wait(grace)) return status_;
  return End();
}

void ChildProcess::Reap() {
  // Its number still stands for its group here: the program is not reaped yet.
  killpg(pid_, SIGKILL);
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid_) {
    status_ = -1;
  } else if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    status_ = 128 + WTERMSIG(status);
  } else {
    status_ = -1;
  }
}

}  // namespace host
