/*
 * Reads a version and a signing time from text, decides how an offered release stands to the
 * installed one, and keeps the installed one on disk. Signature comments and records both pass
 * through ReadPairs, which cuts the text into keys and values and lets an Item reject
 * contradictions. They differ in what a conflict does: a comment merely loses that item, a record
 * counts as damaged as a whole. RecordText and ReleaseFromRecordText are the two halves of one
 * format and have to change together.
 */
#include "updater/release.h"

#include <algorithm>
#include <charconv>

#include "host/durable.h"
#include "host/file.h"
#include "host/platform.h"

namespace updater {
namespace {

constexpr std::size_t kMaxComponents = 16;
// Eighteen nines are below 2^63 (about 9.22e18), so a number that passes this limit fits both
// integer types used here, and the result of from_chars needs no check.
constexpr std::size_t kMaxDigits = 18;

// An empty text is refused too, which is what makes "2..3" fail. Signs are no digits, so a parsed
// time is never negative.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> ParseTime(std::string_view text) {
  if (!AllDigits(text) || text.size() > kMaxDigits) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Not the vectors' own ==, which would call {3, 0} and {3, 0, 0} different.
bool SameVersion(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  return CompareVersions(a, b) == 0;
}
bool SameTime(const std::int64_t& a, const std::int64_t& b) { return a == b; }

// One item read from several words: absent once two words disagree, or once
// one of them is malformed; the first of equal values is kept.
template <typename T>
struct Item {
  explicit Item(bool (*equal)(const T&, const T&)) : same(equal) {}
  bool (*same)(const T&, const T&);
  std::optional<T> value;
  bool conflicting = false;
  void Offer(const std::optional<T>& candidate) {
    // A conflict is final. In "version=2.0 version=x version=2.0" the second word clears the
    // value; without this line the third would bring it back.
    if (conflicting) return;
    if (!candidate || (value && !same(*value, *candidate))) {
      conflicting = true;
      value.reset();
      return;
    }
    if (!value) value = candidate;
  }
};

// Calls `visit` with the lowercased key and the value of each word, cut at its first ":" or "=",
// so "a=b:c" gives "a" and "b:c". Words without a mark, such as "hashed" or the empty word between
// two separators, are skipped. The value is a view into `text`.
template <typename Visit>
void ForEachPair(std::string_view text, std::string_view separators, Visit visit) {
  while (!text.empty()) {
    std::size_t cut = text.find_first_of(separators);
    std::string_view word = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    std::size_t mark = word.find_first_of(":=");
    if (mark == std::string_view::npos) continue;
    visit(Lower(word.substr(0, mark)), word.substr(mark + 1));
  }
}

struct Pairs {
  Release release;
  bool conflicting = false;  // an item malformed or given twice differently
};

// Keys arrive in lower case, so `time_key` must be given in lower case to match.
Pairs ReadPairs(std::string_view text, std::string_view separators, std::string_view time_key) {
  Item<std::vector<std::uint64_t>> version(&SameVersion);
  Item<std::int64_t> signed_time(&SameTime);
  ForEachPair(text, separators, [&](const std::string& key, std::string_view value) {
    if (key == "version") version.Offer(ParseVersion(value));
    if (key == time_key) signed_time.Offer(ParseTime(value));
  });
  return Pairs{Release{version.value, signed_time.value},
               version.conflicting || signed_time.conflicting};
}

// Compares the offered release with the installed one, in that order: installed 2.3 and offered
// 2.4 give 1, thus kInstall.
template <typename T>
Verdict Order(const T& installed, const T& offered, int (*compare)(const T&, const T&)) {
  int order = compare(offered, installed);
  if (order < 0) return Verdict::kOlder;
  return order == 0 ? Verdict::kInstalled : Verdict::kInstall;
}

// A difference of two times may not fit an int, so only the sign is returned.
int CompareTimes(const std::int64_t& a, const std::int64_t& b) { return a < b ? -1 : (a > b); }

}  // namespace

std::optional<std::vector<std::uint64_t>> ParseVersion(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    std::size_t cut = text.find('.');
    std::string_view part = text.substr(0, cut);
    // Applies to the last part as well: "2." fails at its empty second part, and a 17th component
    // fails before it is stored.
    if (!AllDigits(part) || part.size() > kMaxDigits || parts.size() == kMaxComponents) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    parts.push_back(value);
    if (cut == std::string_view::npos) return parts;
    text = text.substr(cut + 1);
  }
}

int CompareVersions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Leading zeros are gone, as "2.03" was parsed to {2, 3}; the text parses back to the same
// components.
std::string VersionText(const std::vector<std::uint64_t>& version) {
  std::string text;
  for (std::uint64_t part : version) {
    if (!text.empty()) text += '.';
    text += std::to_string(part);
  }
  return text;
}

// The conflict flag is dropped on purpose of the format: "version=2.0 version=2.1 timestamp:5"
// still yields the time 5, without a version.
Release ReleaseFromComment(std::string_view trusted_comment) {
  return ReadPairs(trusted_comment, " \t,;", "timestamp").release;
}

Verdict Judge(const std::optional<Release>& installed, const Release& offered) {
  if (!offered.version && !offered.signed_time) return Verdict::kUnnamed;
  if (!installed) return Verdict::kInstall;
  if (installed->version) {
    // No falling back to the times, even when both sides have one: a version on record can only be
    // answered by a version.
    if (!offered.version) return Verdict::kUnknown;
    return Order(*installed->version, *offered.version, &CompareVersions);
  }
  if (!installed->signed_time || !offered.signed_time) return Verdict::kUnknown;
  return Order(*installed->signed_time, *offered.signed_time, &CompareTimes);
}

// The time's key is "signed" here, not the comment's "timestamp", and must equal the one
// ReleaseFromRecordText passes to ReadPairs.
std::string RecordText(const Release& release) {
  std::string text;
  if (release.version) text += "version=" + VersionText(*release.version) + "\n";
  if (release.signed_time) text += "signed=" + std::to_string(*release.signed_time) + "\n";
  return text;
}

std::optional<Release> ReleaseFromRecordText(std::string_view text) {
  // A record edited on Windows ends its lines with CR LF: the CR is a line
  // end too, never part of a value.
  const Pairs pairs = ReadPairs(text, "\r\n", "signed");
  // Stricter than for a comment: one bad item spoils the record, even if the other could be read.
  if (pairs.conflicting || (!pairs.release.version && !pairs.release.signed_time)) {
    return std::nullopt;
  }
  return pairs.release;
}

std::string RecordPath(const std::string& dir) {
  return dir + host::kPathSeparator + kRecordFolder + host::kPathSeparator + kRecordName;
}

InstalledRecord ReadRecord(const std::string& dir) {
  InstalledRecord record;
  // Far more than a record ever holds; a longer file is not one.
  const host::FileContents contents =
      host::ReadRegularFile(RecordPath(dir), 4096, host::Links::kFollow);
  // Only a missing file leaves the state at kAbsent. Each other result but kRead skips the parsing
  // and ends as kDamaged, so a record that cannot be read does not look like a first installation.
  if (contents.result == host::ReadResult::kMissing) return record;
  std::optional<Release> release;
  if (contents.result == host::ReadResult::kRead) release = ReleaseFromRecordText(contents.bytes);
  record.state = release ? InstalledRecord::State::kRead : InstalledRecord::State::kDamaged;
  record.release = release.value_or(Release{});
  return record;
}

bool WriteRecord(const std::string& root, const Release& release) {
  if (!release.version && !release.signed_time) return false;
  const std::string folder = root + host::kPathSeparator + kRecordFolder;
  if (host::KindOf(folder) != host::FileKind::kFolder && !host::MakeFolder(folder)) return false;
  return host::WriteFileDurably(folder, kRecordName, RecordText(release));
}

}  // namespace updater
