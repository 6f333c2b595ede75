/*
 * Turns the file list of an update archive into a Manifest and back into text. Reading splits the
 * text into lines and fields, converts each field strictly and collects the entries; writing
 * prints the same fields in the same order. Both directions pass through IsConsistent, which
 * judges the list as a whole: safe paths, folders ahead of their contents, and byte ranges that
 * ascend inside the archive. Reading makes that check last, on the finished list, while writing
 * makes it first, because the formatting relies on values already being in range. A failure at any
 * step yields none rather than a partial list.
 */
#include "updater/manifest.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "host/encoding.h"
#include "zip/zip_reader.h"

namespace updater {
namespace {

// The fixed part of a ZIP local file header; the entry's name follows it.
constexpr std::uint64_t kLocalHeaderSize = 30;

std::string_view KindWord(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFile:
      return "file";
    case EntryKind::kFolder:
      return "folder";
    case EntryKind::kLink:
      return "link";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// Compares against KindWord so that reading and writing share one spelling. A new kind must join
// the list here as well as the switch there.
std::optional<EntryKind> KindFromWord(std::string_view word) {
  for (EntryKind kind : {EntryKind::kFile, EntryKind::kFolder, EntryKind::kLink}) {
    if (word == KindWord(kind)) return kind;
  }
  return std::nullopt;
}

// Decimal digits without a leading zero (but "0"), within 64 bits.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the product itself could wrap. With value
    // 1844674407370955161 the digit 5 still fits and gives the largest 64-bit number; the digit 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Four octal digits, the first 0.
std::optional<std::uint32_t> ParseMode(std::string_view text) {
  if (text.size() != 4 || text[0] != '0') return std::nullopt;
  std::uint32_t mode = 0;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '7') return std::nullopt;
    // "0755" gives 7, then 7 * 8 + 5 = 61, then 61 * 8 + 5 = 493, which is octal 755.
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return mode;
}

std::string ModeText(std::uint32_t mode) {
  std::string text = "0000";
  // Fills the digits from the right: 493 leaves 5, 5 and 7, giving "0755". The leading 0 is not
  // computed, so bits above 0777 would be lost; IsConsistent has excluded them before a list is
  // written.
  for (int i = 3; i > 0; --i, mode /= 8) text[static_cast<std::size_t>(i)] = '0' + (mode % 8);
  return text;
}

// Splits off the text before the next blank; false when there is none.
bool TakeField(std::string_view& line, std::string_view& field) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  // Two blanks in a row give an empty field, which the number and mode parsers refuse.
  field = line.substr(0, blank);
  line.remove_prefix(blank + 1);
  return true;
}

// Takes six fields off the front and leaves the rest as the path, which may therefore contain
// blanks itself.
std::optional<ManifestEntry> ParseEntry(std::string_view line) {
  std::string_view kind, mode, size, hash, offset, length;
  if (!TakeField(line, kind) || !TakeField(line, mode) || !TakeField(line, size) ||
      !TakeField(line, hash) || !TakeField(line, offset) || !TakeField(line, length)) {
    return std::nullopt;
  }
  ManifestEntry entry;
  const std::optional<EntryKind> parsed_kind = KindFromWord(kind);
  const std::optional<std::uint32_t> parsed_mode = ParseMode(mode);
  const std::optional<std::uint64_t> parsed_size = ParseNumber(size);
  const std::optional<Digest256> parsed_hash = DigestFromHex<32>(hash);
  const std::optional<std::uint64_t> parsed_offset = ParseNumber(offset);
  const std::optional<std::uint64_t> parsed_length = ParseNumber(length);
  if (!parsed_kind || !parsed_mode || !parsed_size || !parsed_hash || !parsed_offset ||
      !parsed_length) {
    return std::nullopt;
  }
  entry.kind = *parsed_kind;
  entry.mode = *parsed_mode;
  entry.size = *parsed_size;
  entry.hash = *parsed_hash;
  entry.offset = *parsed_offset;
  entry.length = *parsed_length;
  entry.path = std::string(line);  // checked with the rest by IsConsistent
  return entry;
}

// The folder that holds `path`, "" at the top.
std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.size() >= 2 && path[1] == ':') return false;
  for (char c : path) {
    // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would pass
    // for control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') return false;
  }
  // For "a/b" the parts start at 0 and 2, and the next start, 4, lies past the size 3 and ends the
  // loop. "a//b" yields an empty part at 2 and is refused.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return host::IsValidUtf8(path);
}

std::string ArchiveNameOf(const ManifestEntry& entry) {
  return entry.kind == EntryKind::kFolder ? entry.path + "/" : entry.path;
}

bool IsConsistent(const Manifest& manifest) {
  if (manifest.archive_size == 0 || manifest.entries.size() > kManifestEntryLimit) return false;
  static const Digest256 kNothing = Blake2b256("");
  // The keys are views into the entries' own path strings, valid because the manifest does not
  // change during the check.
  std::unordered_map<std::string_view, EntryKind> seen;
  seen.reserve(manifest.entries.size());
  std::uint64_t end_of_last = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    if (!IsSafeRelativePath(entry.path) || entry.mode > 0777) return false;
    // Counts the "/" a folder's name carries in the archive, so a folder "a" needs a range of at
    // least 32 bytes and a file "a" 31.
    const std::uint64_t name_size = ArchiveNameOf(entry).size();
    if (name_size > zip::kMaxNameBytes) return false;
    switch (entry.kind) {
      case EntryKind::kFolder:
        if (entry.size != 0 || entry.hash != kNothing) return false;
        break;
      case EntryKind::kLink:
        if (entry.size == 0 || entry.size > kManifestLinkLimit) return false;
        break;
      case EntryKind::kFile:
        break;
    }
    // The offset is compared with the archive size before the subtraction, which therefore cannot
    // wrap, and the sum below cannot overflow. In an archive of 100 bytes, offset 90 with length
    // 20 fails because only 10 remain. Gaps between ranges are allowed.
    if (entry.length < kLocalHeaderSize + name_size || entry.offset < end_of_last ||
        entry.offset > manifest.archive_size ||
        entry.length > manifest.archive_size - entry.offset) {
      return false;
    }
    end_of_last = entry.offset + entry.length;
    // Checking the direct parent is enough: "a/b/c" needs the folder "a/b", which was itself
    // accepted only after the folder "a". A file or link as parent is refused, so no entry lies
    // beneath a link.
    const std::string_view parent = ParentOf(entry.path);
    if (!parent.empty()) {
      const auto folder = seen.find(parent);
      if (folder == seen.end() || folder->second != EntryKind::kFolder) return false;
    }
    // Paths are stored without the folder's "/", so a file and a folder of the same name count as
    // duplicates.
    if (!seen.emplace(entry.path, entry.kind).second) return false;
  }
  return true;
}

std::optional<std::string> SerializeManifest(const Manifest& manifest) {
  if (!IsConsistent(manifest)) return std::nullopt;
  std::string text(kManifestHeader);
  text += "\narchive " + std::to_string(manifest.archive_size) + " " +
          std::to_string(manifest.entries.size()) + " " + HexOf(manifest.archive_hash) + "\n";
  for (const ManifestEntry& entry : manifest.entries) {
    text += KindWord(entry.kind);
    text += " " + ModeText(entry.mode) + " " + std::to_string(entry.size) + " " +
            HexOf(entry.hash) + " " + std::to_string(entry.offset) + " " +
            std::to_string(entry.length) + " " + entry.path + "\n";
  }
  return text;
}

std::optional<Manifest> ParseManifest(std::string_view text) {
  if (text.size() > kManifestLimit || text.empty() || text.back() != '\n') return std::nullopt;
  std::size_t next = 0;
  // The next line, without its "\n"; the text ends with one, so every line has it.
  const auto take_line = [&](std::string_view& line) {
    if (next >= text.size()) return false;
    const std::size_t end = text.find('\n', next);
    line = text.substr(next, end - next);
    next = end + 1;
    return true;
  };
  std::string_view line;
  // On success, line already holds the second line, the archive record.
  if (!take_line(line) || line != kManifestHeader || !take_line(line)) return std::nullopt;
  std::string_view word, size, count;
  if (!TakeField(line, word) || word != "archive" || !TakeField(line, size) ||
      !TakeField(line, count)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> archive_size = ParseNumber(size);
  const std::optional<std::uint64_t> entry_count = ParseNumber(count);
  // The digest is what remains of the line after the three fields.
  const std::optional<Digest512> archive_hash = DigestFromHex<64>(line);
  if (!archive_size || !entry_count || !archive_hash || *entry_count > kManifestEntryLimit) {
    return std::nullopt;
  }
  Manifest manifest;
  manifest.archive_size = *archive_size;
  manifest.archive_hash = *archive_hash;
  // Each entry's line is longer than 64 bytes: a count the text cannot hold
  // reserves nothing it would not use.
  manifest.entries.reserve(std::min<std::uint64_t>(*entry_count, text.size() / 64));
  while (take_line(line)) {
    std::optional<ManifestEntry> entry = ParseEntry(line);
    // Stops at the first surplus line: with a count of 2, the third entry is refused before it is
    // stored. Too few lines show only after the loop.
    if (!entry || manifest.entries.size() == *entry_count) return std::nullopt;
    manifest.entries.push_back(std::move(*entry));
  }
  if (manifest.entries.size() != *entry_count || !IsConsistent(manifest)) return std::nullopt;
  return manifest;
}

}  // namespace updater
