// Built only for the reaper's test: a program that leaves a copy of itself
// running in a session of its own, as the updater leaves the application it
// starts, and ends at once.
//
//   reaper_leaky_child PIDFILE
//
// The copy writes its process id to PIDFILE (whole, by a rename) and stays
// for two minutes at most; the program ends once the file is there.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/process.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  std::error_code error;
  if (argc == 3 && std::strcmp(argv[1], "--stay") == 0) {
    const std::string pid = fs::read_symlink("/proc/self", error).filename().string();
    const std::string temporary = std::string(argv[2]) + ".new";
    std::ofstream(temporary) << pid << "\n";
    fs::rename(temporary, argv[2], error);
    if (error) return 1;
    std::this_thread::sleep_for(120s);
    return 0;
  }
  if (argc != 2) return 2;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || !host::RunProgram({self.string(), "--stay", argv[1]}, host::kShowHidden, false)) {
    return 1;
  }
  for (int i = 0; i < 3000 && !fs::exists(argv[1]); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(argv[1]) ? 0 : 1;
}
