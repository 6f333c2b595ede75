// bench-time: runs one command and appends its wall time and peak resident
// memory to a results file, for bench/run.
//
//   bench-time RESULTS PREFIX LOG -- PROGRAM ARGS...
//
// Appends "PREFIX<TAB>wall seconds<TAB>peak RSS KiB<TAB>exit status<TAB>CPU
// seconds" as one line (CPU: user and system time of the command and its
// waited-for descendants). The command's standard output and error go to LOG (appended), so a
// failing peer can be read afterwards without its output costing time on a
// terminal. The peak is the largest resident set of the command and of every
// descendant it waited for (wait4 reports both), so a shell pipeline counts
// its biggest member.
//
// This is measuring equipment, not part of the product: it talks to the
// operating system directly so that nothing stands between the clock and
// the process being timed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: bench-time RESULTS PREFIX LOG -- PROGRAM ARGS...\n");
    return 2;
  }
  const char* results = argv[1];
  const char* prefix = argv[2];
  const char* log = argv[3];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[5], &actions, nullptr, argv + 5, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "bench-time: cannot start %s: %s\n", argv[5], std::strerror(spawned));
    return 2;
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("bench-time: wait4");
      return 2;
    }
  }
  const auto end = std::chrono::steady_clock::now();

  const double seconds = std::chrono::duration<double>(end - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = std::fopen(results, "a");
  if (out == nullptr) {
    std::fprintf(stderr, "bench-time: cannot open %s\n", results);
    return 2;
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fprintf(out, "%s\t%.6f\t%ld\t%d\t%.6f\n", prefix, seconds, usage.ru_maxrss, code, cpu);
  std::fclose(out);
  return code;
}
