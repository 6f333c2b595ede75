#include "updater/release.h"

#include <algorithm>
#include <charconv>

#include "host/durable.h"
#include "host/file.h"
#include "host/platform.h"

namespace updater {
namespace {

constexpr std::size_t kMaxComponents = 16;
constexpr std::size_t kMaxDigits = 18;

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

// One item read from several words: absent once two words disagree.
template <typename T>
struct Item {
  std::optional<T> value;
  bool conflicting = false;
  void Offer(const std::optional<T>& candidate) {
    if (conflicting) return;
    if (!candidate || (value && !(*value == *candidate))) {
      conflicting = true;
      value.reset();
      return;
    }
    value = candidate;
  }
};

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

Release ReadPairs(std::string_view text, std::string_view separators, std::string_view time_key) {
  Item<std::vector<std::uint64_t>> version;
  Item<std::int64_t> signed_time;
  ForEachPair(text, separators, [&](const std::string& key, std::string_view value) {
    if (key == "version") version.Offer(ParseVersion(value));
    if (key == time_key) signed_time.Offer(ParseTime(value));
  });
  return Release{version.value, signed_time.value};
}

template <typename T>
Verdict Order(const T& installed, const T& offered, int (*compare)(const T&, const T&)) {
  int order = compare(offered, installed);
  if (order < 0) return Verdict::kOlder;
  return order == 0 ? Verdict::kInstalled : Verdict::kInstall;
}

int CompareTimes(const std::int64_t& a, const std::int64_t& b) { return a < b ? -1 : (a > b); }

}  // namespace

std::optional<std::vector<std::uint64_t>> ParseVersion(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    std::size_t cut = text.find('.');
    std::string_view part = text.substr(0, cut);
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

std::string VersionText(const std::vector<std::uint64_t>& version) {
  std::string text;
  for (std::uint64_t part : version) {
    if (!text.empty()) text += '.';
    text += std::to_string(part);
  }
  return text;
}

Release ReleaseFromComment(std::string_view trusted_comment) {
  return ReadPairs(trusted_comment, " \t,;", "timestamp");
}

Verdict Judge(const std::optional<Release>& installed, const Release& offered) {
  if (!installed) return Verdict::kInstall;
  if (installed->version) {
    if (!offered.version) return Verdict::kUnknown;
    return Order(*installed->version, *offered.version, &CompareVersions);
  }
  if (!installed->signed_time || !offered.signed_time) return Verdict::kUnknown;
  return Order(*installed->signed_time, *offered.signed_time, &CompareTimes);
}

std::string RecordText(const Release& release) {
  std::string text;
  if (release.version) text += "version=" + VersionText(*release.version) + "\n";
  if (release.signed_time) text += "signed=" + std::to_string(*release.signed_time) + "\n";
  return text;
}

Release ReleaseFromRecordText(std::string_view text) { return ReadPairs(text, "\n", "signed"); }

std::optional<Release> ReadRecord(const std::string& dir) {
  const std::string path =
      dir + host::kPathSeparator + kRecordFolder + host::kPathSeparator + kRecordName;
  if (host::LinkStatus(path).kind == host::FileKind::kNone) return std::nullopt;
  // Far more than a record ever holds; a longer file is not one.
  std::optional<std::string> text = host::ReadFilePrefix(path, 4096);
  return ReleaseFromRecordText(text.value_or(""));
}

bool WriteRecord(const std::string& root, const Release& release) {
  if (!release.version && !release.signed_time) return true;
  const std::string folder = root + host::kPathSeparator + kRecordFolder;
  if (host::KindOf(folder) != host::FileKind::kFolder && !host::MakeFolder(folder)) return false;
  return host::WriteFileDurably(folder, kRecordName, RecordText(release));
}

}  // namespace updater
