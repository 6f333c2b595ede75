// Fuzzes the whole ZIP control: each input is written as an archive and
// extracted into a fresh destination twelve folders deep inside a private
// sandbox. After each input the sandbox is walked: apart from the archive and
// the folders leading to the destination, everything must lie inside the
// destination, and every link must lead inside it, by its text and when
// followed. An escape by ".." therefore shows up at its first step out of the
// destination. Result codes and progress values
// are checked too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "zip/zip_control.h"

namespace fs = std::filesystem;

namespace {

struct Sandbox {
  fs::path root;
  fs::path archive;
  fs::path destination;
  Sandbox() {
    std::random_device seed;
    root = fs::temp_directory_path() / ("selvora-zipfuzz-" + std::to_string(seed()));
    fs::path dir = root;
    for (int i = 0; i < 12; ++i) dir /= "d" + std::to_string(i);
    fs::create_directories(dir);
    archive = root / "archive.zip";
    destination = dir / "dest";
  }
  ~Sandbox() { Clear(root); }

  // Removes p, first giving back write and search rights that an extracted
  // read-only folder or file may lack.
  static void Clear(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(p, ec))) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
      for (const auto& entry : fs::directory_iterator(p, ec)) Clear(entry.path());
    }
    fs::remove(p, ec);
  }
};

Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ZIP extraction: %s\n", what.c_str());
  std::abort();
}

bool Inside(const fs::path& p, const fs::path& folder) {
  const std::string s = p.string();
  const std::string f = folder.string() + "/";
  return s.compare(0, f.size(), f) == 0;
}

// Links that an archive carries are extracted when they stay inside the
// destination: by their text, and when followed (through other links too).
void CheckLink(const Sandbox& box, const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.is_absolute())
    Fail("a link to an absolute or unreadable target: " + link.string());
  const fs::path lexical = (link.parent_path() / target).lexically_normal();
  const fs::path followed = fs::weakly_canonical(link, ec);
  const fs::path inside = fs::weakly_canonical(box.destination);
  for (const fs::path& resolved : {lexical, followed}) {
    const fs::path normal = resolved.lexically_normal();
    if (normal != inside && !Inside(normal, inside) && normal != box.destination &&
        !Inside(normal, box.destination)) {
      Fail("a link leads outside the destination: " + link.string() + " -> " + target.string());
    }
  }
}

void CheckSandbox(const Sandbox& box) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(box.root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) Fail("cannot walk the sandbox: " + ec.message());
    const fs::path& p = it->path();
    if (fs::is_symlink(it->symlink_status())) CheckLink(box, p);
    if (p == box.archive || p == box.destination || Inside(p, box.destination)) continue;
    if (Inside(box.destination, p)) continue;  // a folder on the way to the destination
    Fail("written outside the destination: " + p.string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sandbox& box = TheSandbox();
  {
    std::ofstream out(box.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  int last = -1;
  zip::ZIP control;
  control.ExtractProgress = [&last](std::int32_t percent) {
    if (percent < 0 || percent > 100) Fail("progress out of range: " + std::to_string(percent));
    if (percent < last) {
      Fail("progress went back from " + std::to_string(last) + " to " + std::to_string(percent));
    }
    last = percent;
    return true;
  };
  const std::int32_t result = control.Decompress(box.archive.string(), box.destination.string());
  if (result < -1 || result > 1) Fail("result " + std::to_string(result));
  CheckSandbox(box);
  Sandbox::Clear(box.destination);
  return 0;
}
