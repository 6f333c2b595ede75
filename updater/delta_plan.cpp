/*
 * Sorts the listed files and links into held and to-fetch in one pass. PlanDelta asks HoldsEntry
 * about each, then flags its index or appends a range. StageDelta later runs HoldsEntry on the
 * extracted entries, so both steps judge content alike.
 */
#include "updater/delta_plan.h"

#include <optional>

#include "host/file.h"
#include "host/platform.h"

namespace updater {

bool HoldsEntry(const std::string& path, const ManifestEntry& entry) {
  switch (entry.kind) {
    case EntryKind::kFolder:
      return false;
    case EntryKind::kLink: {
      if (host::LinkStatus(path).kind != host::FileKind::kLink) return false;
      const std::optional<std::string> target = host::ReadLink(path);
      // A link's content is its target text, so size and digest are taken from that string and the
      // link is not followed.
      return target && target->size() == entry.size && Blake2b256(*target) == entry.hash;
    }
    case EntryKind::kFile: {
      // The size first: most changed files show it without a read.
      const std::optional<host::InputFile> file = host::InputFile::OpenRegular(path);
      if (!file || file->Size() != entry.size) return false;
      const std::optional<Digest256> digest = HashFile256(*file);
      return digest && *digest == entry.hash;
    }
  }
  return false;
}

DeltaPlan PlanDelta(const std::string& dir, const Manifest& manifest) {
  DeltaPlan plan;
  plan.installed.resize(manifest.entries.size(), false);
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& entry = manifest.entries[i];
    if (entry.kind == EntryKind::kFolder) continue;
    if (HoldsEntry(dir + host::kPathSeparator + entry.path, entry)) {
      plan.installed[i] = true;
      continue;
    }
    // With lengths 100, 50 and 30 to fetch, `at` becomes 0, 100 and 150 and travel ends at 180;
    // StageDelta refuses a plan with gaps.
    plan.ranges.push_back({i, entry.offset, entry.length, plan.travel});
    plan.travel += entry.length;
  }
  plan.take_whole_archive = plan.travel > manifest.archive_size / 2;
  return plan;
}

}  // namespace updater
