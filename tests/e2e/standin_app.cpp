// A stand-in for the Selvora application, used by scripts/demo and the
// end-to-end tests. It shows which build is running: at start it writes
// "<version> <process id>" to version.txt in its own folder, then stays alive
// until it is terminated or its lifetime (first argument, in seconds; 240 by
// default) has passed, so that a forgotten copy never lingers for long.
//
// The version is compiled in (SELVORA_STANDIN_VERSION), so version 1 and
// version 2 differ byte for byte, as a real update would. One file and the
// standard library only: scripts/demo builds it with a single compiler call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#ifndef SELVORA_STANDIN_VERSION
#error "SELVORA_STANDIN_VERSION must name the version this build reports"
#endif

namespace {

// The folder of the running executable: the updater starts the application
// from its own folder, and that is where the report belongs.
std::string ProgramDirectory() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}

// /proc/self is a link named after the reader's own process id.
std::string OwnProcessId() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self", error);
  return error ? std::string("0") : self.filename().string();
}

}  // namespace

int main(int argc, char** argv) {
  long lifetime_seconds = 240;
  if (argc > 1) lifetime_seconds = std::strtol(argv[1], nullptr, 10);

  const std::string dir = ProgramDirectory();
  if (dir.empty()) return 2;
  const std::string target = dir + "/version.txt";
  // Written under a temporary name and renamed, so a reader sees either the
  // previous content or the whole new line, never a half-written one.
  const std::string temporary = target + "." + OwnProcessId() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << SELVORA_STANDIN_VERSION << ' ' << OwnProcessId() << '\n';
    if (!out.flush()) return 2;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) return 2;

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
