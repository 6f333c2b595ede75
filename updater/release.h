// What an update archive is, as its publisher signed it, and what this folder
// has installed: the release of an archive comes from the trusted comment of
// its signature (covered by the global signature, so only read after that
// signature held). The publisher's default comment carries the signing time
// ("timestamp:1703123456\tfile:svvideo.zip\thashed"); a comment signed with
// -t "version=2.3.1" carries a version; both may stand together.
//
// After an installation the updater records the release in {dir}/data, and
// judges every later archive against that record, so that an older signed
// archive (a replay from an attacker or a stale mirror) never installs, and
// the release already installed is not downloaded again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

inline constexpr const char* kRecordFolder = "data";
inline constexpr const char* kRecordName = "selvora-installed.txt";

struct Release {
  std::optional<std::vector<std::uint64_t>> version;  // numeric components, as signed
  std::optional<std::int64_t> signed_time;            // seconds since 1970, as signed
  bool operator==(const Release&) const = default;
};

// "2.3.1" as {2, 3, 1}; none unless one to 16 dot-separated runs of at most
// 18 decimal digits.
std::optional<std::vector<std::uint64_t>> ParseVersion(std::string_view text);
// Component by component, numerically; missing components count as 0, so
// 2.3 and 2.3.0 are the same version. Negative, 0 or positive.
int CompareVersions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);
std::string VersionText(const std::vector<std::uint64_t>& version);

// The release a trusted comment names. The comment is split into words at
// blanks, tabs, commas and semicolons; "timestamp" and "version" are read
// from words "key:value" or "key=value" (key without regard to case). A value
// that is malformed, or a key given twice with different values, counts as
// absent: the comment then does not carry it. Values differ as releases do:
// "version=3.0 version=3.0.0" is one version.
Release ReleaseFromComment(std::string_view trusted_comment);

enum class Verdict {
  kInstall,    // newer than the record, or no record yet
  kInstalled,  // the release on record: nothing to do
  kOlder,      // older than the record: refused
  kUnknown,    // cannot be placed against the record: refused
  kUnnamed,    // the archive names no release (neither version nor time): refused
};

// An archive whose comment names neither a version nor a signing time is
// refused, with or without a record: nothing could be recorded of it, so
// it would install again on every run, and a replay of it could never be
// told. With a record: both versions decide when the record has one (an
// archive without a version is then refused); otherwise both signed times
// decide (an archive without one is refused). Without a record every other
// archive installs.
Verdict Judge(const std::optional<Release>& installed, const Release& offered);

std::string RecordText(const Release& release);
// The record's text read back, one item a line (LF or CR LF); none when it is
// damaged: nothing readable in it, or an item malformed or given twice with
// different values.
std::optional<Release> ReleaseFromRecordText(std::string_view text);

// {dir}/data/selvora-installed.txt.
std::string RecordPath(const std::string& dir);

// What the folder's record says. A damaged record refuses every archive (a
// record must never be taken for its absence), and the user is told which
// file it is: deleting it lets the next update through.
struct InstalledRecord {
  enum class State { kAbsent, kRead, kDamaged };
  State state = State::kAbsent;
  Release release;  // when kRead
  // What Judge weighs: none when there is no record.
  std::optional<Release> installed() const {
    return state == State::kRead ? std::optional<Release>(release) : std::nullopt;
  }
};
// Reads the record, a regular file (a link to one is followed, a FIFO is
// never waited on). Damaged: anything else at its name (a folder, a link
// leading nowhere), a file that cannot be read, or a damaged text.
InstalledRecord ReadRecord(const std::string& dir);

// Writes the record durably (a temporary file, flushed, renamed into place)
// into `root`/data, creating that folder when missing: {dir} itself, or the
// staging folder whose tree replaces it. False for a release carrying
// neither item (Judge never lets one through): such a record could not be
// read back.
[[nodiscard]] bool WriteRecord(const std::string& root, const Release& release);

}  // namespace updater
