// The file list of an update archive, svvideo.zip.files: what the publisher's
// tool (selvora-publish) writes beside the archive and signs like it, so that
// an updater can tell which of the archive's entries differ from the files it
// has installed and fetch only their byte ranges.
//
// The list is text, one record a line, each line ending in "\n":
//
//   selvora-files 1
//   archive <size> <entries> <BLAKE2b-512 of the archive>
//   <kind> <mode> <size> <BLAKE2b-256 of the content> <offset> <length> <path>
//   ...                                                     (<entries> lines)
//
// kind is "file", "folder" or "link"; mode the permission bits as four octal
// digits ("0755"); size the content's length in bytes (a link's content is
// its target text, a folder has none); offset and length the byte range of
// the entry's local header and data in the archive. Numbers are decimal
// without leading zeros, digests lower-case hexadecimal. The path comes last
// and runs to the end of the line, "/" between components. Entries are in
// the archive's order, their ranges ascending and apart, and every entry's
// folder is listed before it.
//
// Each list has one spelling: a text that parses serialises back to exactly
// itself. Anything else (a malformed line, a path that could lead outside
// the application's folder, ranges outside the archive or overlapping, a
// folder that comes after what it holds) reads as none, and the updater then
// takes the whole archive as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/digest.h"

namespace updater {

inline constexpr const char* kManifestName = "svvideo.zip.files";
inline constexpr const char* kManifestSignatureName = "svvideo.zip.files.minisig";
inline constexpr std::string_view kManifestHeader = "selvora-files 1";
// Bounds that keep a garbled list from asking for much memory.
inline constexpr std::size_t kManifestLimit = 64 << 20;
inline constexpr std::size_t kManifestEntryLimit = 1 << 20;
// The longest link target the installation makes (as the ZIP control).
inline constexpr std::size_t kManifestLinkLimit = 4095;

enum class EntryKind { kFile, kFolder, kLink };

struct ManifestEntry {
  EntryKind kind = EntryKind::kFile;
  std::uint32_t mode = 0;  // permission bits, at most 0777
  std::uint64_t size = 0;
  Digest256 hash{};
  std::uint64_t offset = 0;  // of the local header in the archive
  std::uint64_t length = 0;  // local header and data
  std::string path;          // relative, "/" between components

  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::uint64_t archive_size = 0;
  Digest512 archive_hash{};
  std::vector<ManifestEntry> entries;

  bool operator==(const Manifest&) const = default;
};

// True for a path that names something inside a folder and nothing else:
// not empty; components between single "/", none empty, "." or ".."; no
// leading "/", no "\", no control character (NUL included), no drive letter
// (":" as second character); valid UTF-8.
[[nodiscard]] bool IsSafeRelativePath(std::string_view path);

// The name an entry has in the archive: its path, with "/" after a folder's.
std::string ArchiveNameOf(const ManifestEntry& entry);

// True when the list could describe an archive: its size above 0, at most
// kManifestEntryLimit entries, every path safe, unique and no longer than an
// archive's name may be, every entry's folder an earlier folder entry, a
// folder's size 0 and its digest that of nothing, a link's size from 1 to
// kManifestLinkLimit, modes at most 0777, and ranges that hold at least a
// local header with the entry's name, lie inside the archive, ascend and do
// not overlap.
[[nodiscard]] bool IsConsistent(const Manifest& manifest);

// The text of a consistent list; none for any other.
[[nodiscard]] std::optional<std::string> SerializeManifest(const Manifest& manifest);
// The list a text spells; none unless it is well formed, consistent and at
// most kManifestLimit bytes long.
[[nodiscard]] std::optional<Manifest> ParseManifest(std::string_view text);

}  // namespace updater
