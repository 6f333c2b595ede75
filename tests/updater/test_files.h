// Small helpers for the updater's tests: temporary folders, whole-file reads
// and writes, shell commands for tools such as minisign and zip.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "tests/support/shell.h"

namespace updater_test {

namespace fs = std::filesystem;
using testsupport::ShellQuote;

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = fs::temp_directory_path() /
            ("selvora-updater-test-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The version a stand-in copy carries (the text after its last "version="),
// so that failures print a word instead of an executable.
inline std::string VersionOf(const std::string& path) {
  if (!fs::exists(path)) return "(no file)";
  std::string bytes = ReadFile(path);
  std::size_t at = bytes.rfind("version=");
  if (at == std::string::npos) return "(no version)";
  std::string version = bytes.substr(at + 8);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  return version;
}

// Runs a command through the shell; true when it exited with 0.
inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// An unencrypted minisign key pair in `dir`, named `name`.pub / `name`.key.
struct MinisignKey {
  std::string public_file;
  std::string secret_file;

  static MinisignKey Generate(const TempDir& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    Shell("minisign -G -W -f -p " + ShellQuote(key.public_file) + " -s " +
          ShellQuote(key.secret_file) + " >/dev/null 2>&1 </dev/null");
    return key;
  }
  // The base64 line of the public key, as the build setting holds it.
  std::string Line() const {
    std::string text = ReadFile(public_file);
    std::size_t start = text.find('\n');
    if (start == std::string::npos) return {};
    std::string line = text.substr(start + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // Signs `file` into `signature` ("" for file.minisig). `extra` adds flags.
  bool Sign(const std::string& file, const std::string& signature,
            const std::string& extra = "") const {
    std::string out = signature.empty() ? file + ".minisig" : signature;
    return Shell("minisign -S " + extra + " -s " + ShellQuote(secret_file) + " -m " +
                 ShellQuote(file) + " -x " + ShellQuote(out) + " >/dev/null 2>&1 </dev/null");
  }
};

// Everything below `root` (links not followed), by relative path: "folder",
// "link TARGET", or "file MODE SIZE:HASH" for a file's permission bits and
// content; so that two trees compare in one expectation that names what
// differs.
inline std::map<std::string, std::string> DescribeTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  if (!fs::is_directory(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = fs::relative(it->path(), root).string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[path] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[path] = "folder";
    } else {
      const std::string content = ReadFile(it->path().string());
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.permissions()) & 0777);
      std::size_t digest = std::hash<std::string>{}(content);
      tree[path] = std::string("file ") + mode + " " + std::to_string(content.size()) + ":" +
                   std::to_string(digest);
    }
  }
  return tree;
}

}  // namespace updater_test
