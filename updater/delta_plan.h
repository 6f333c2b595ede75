// The plan of a delta update: which entries of the new release's file list
// (updater/manifest.h) the installed application in {dir} already holds, and
// so which byte ranges of the archive must travel. A file or link counts as
// held when what stands at its path in {dir} is of its kind, of its size and
// has its BLAKE2b-256 digest; anything else (missing, another kind, other
// bytes) travels. Folders never travel: the list says all there is to them.
//
// The ranges that travel are fetched into one file, one after another in the
// archive's order (FetchRange::at), which the stager (updater/delta_stage.h)
// reads them from. When they would come to more than half of the archive the
// plan says to take the whole archive instead.
//
// Reads {dir} only; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/manifest.h"

namespace updater {

struct FetchRange {
  std::size_t entry = 0;     // in the list's entries
  std::uint64_t offset = 0;  // in the archive
  std::uint64_t length = 0;
  std::uint64_t at = 0;  // in the file of fetched ranges
};

struct DeltaPlan {
  // Per entry of the list: a file or link that {dir} holds as listed.
  std::vector<bool> installed;
  // The other files' and links' ranges, in the archive's order.
  std::vector<FetchRange> ranges;
  // Their lengths summed: the size of the file of fetched ranges.
  std::uint64_t travel = 0;
  // More than half of the archive would travel: the whole archive is better.
  bool take_whole_archive = false;
};

[[nodiscard]] DeltaPlan PlanDelta(const std::string& dir, const Manifest& manifest);

// True when the file or link at `path` is the listed entry's content (see
// above); always false for a folder entry.
[[nodiscard]] bool HoldsEntry(const std::string& path, const ManifestEntry& entry);

}  // namespace updater
