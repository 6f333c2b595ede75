// A stand-in for the application the updater replaces. When started it
// appends "started <version>" to standin.log beside itself, where the version
// is the text after the last "version=" in its own file (tests append it to
// tell copies apart). While standin.stay exists beside it, it keeps running.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

int main(int, char** argv) {
  namespace fs = std::filesystem;
  std::error_code error;
#if defined(_WIN32)
  // Started by its full path, which Windows hands on as the first argument.
  fs::path self = fs::absolute(argv[0], error);
#else
  (void)argv;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
#endif
  if (error) return 2;
  std::ifstream in(self, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string version = "none";
  if (std::size_t at = bytes.rfind("version="); at != std::string::npos) {
    version = bytes.substr(at + 8);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\0'))
      version.pop_back();
  }
  {
    std::ofstream log(self.parent_path() / "standin.log", std::ios::app);
    log << "started " << version << "\n";
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(self.parent_path() / "standin.stay") &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
