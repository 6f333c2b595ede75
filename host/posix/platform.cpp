/*
 * Reads two facts from Linux's /proc, the directory that holds the running executable and the
 * kernel's boot id, and gives an empty string when one can't be read.
 */
#include "host/platform.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>

namespace host {

std::string ProgramDirectory() {
  char buffer[PATH_MAX];
  // readlink adds no terminating NUL, so its returned length bounds the string.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // "/tool" has its only slash at 0.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

const std::string& BootIdentity() {
  // Read once: it cannot change while the process runs.
  static const std::string identity = [] {
    std::string text;
    if (FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, file) != nullptr) text = line;
      std::fclose(file);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return identity;
}

}  // namespace host
