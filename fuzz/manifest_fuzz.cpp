// Fuzzes the reading of an archive's file list. Whatever the bytes, parsing
// must not crash, and a list it accepts must be consistent (every path safe,
// ranges inside the archive) and must serialise back to exactly the input:
// the format has one spelling per list, so an accepted text that reads
// differently from what it says would be a fault of the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<updater::Manifest> manifest = updater::ParseManifest(text);
  if (!manifest) return 0;
  for (const updater::ManifestEntry& entry : manifest->entries) {
    if (!updater::IsSafeRelativePath(entry.path) ||
        entry.offset + entry.length > manifest->archive_size) {
      std::fprintf(stderr, "ParseManifest accepted an entry it must refuse\n");
      std::abort();
    }
  }
  const std::optional<std::string> again = updater::SerializeManifest(*manifest);
  if (!again || *again != text) {
    std::fprintf(stderr, "an accepted list does not serialise back to its text\n");
    std::abort();
  }
  return 0;
}
