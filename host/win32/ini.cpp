// The INI reader of this platform. Debian builds libinih for Linux only, so
// the lines are read here by the rules the Linux build gives libinih (a UTF-8
// byte-order mark skipped, ';' and '#' starting comment lines, no inline
// comments, no continuation lines, "name = value" or "name: value", names and
// values trimmed of white space, a section's name as written between the
// brackets), and the bytes of a value are returned as they stand in the
// file, so a GBK or UTF-8 data\system.ini reads the same on either platform.
#include "host/ini.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "host/file.h"

namespace host {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view SkipLeadingControls(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) ++i;
  return text.substr(i);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the first matching pair, with one pair of quotes removed.
std::optional<std::string> Find(std::string_view text, std::string_view section,
                                std::string_view key) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string_view current;
  while (!text.empty()) {
    const std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t end = line.find(']');
      if (end != std::string_view::npos) current = line.substr(1, end - 1);
      continue;
    }
    const std::size_t split = line.find_first_of("=:");
    if (split == std::string_view::npos) continue;
    if (!EqualsIgnoringAsciiCase(current, section) ||
        !EqualsIgnoringAsciiCase(Trim(line.substr(0, split)), key)) {
      continue;
    }
    std::string_view value = Trim(line.substr(split + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value.substr(0, kIniValueLimit));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadIniText(const std::string& file, const std::string& section,
                                       const std::string& key, const std::string& default_value) {
  const std::string_view path = SkipLeadingControls(file);
  const std::string_view wanted_section = SkipLeadingControls(section);
  const std::string_view wanted_key = SkipLeadingControls(key);
  if (path.empty() || wanted_section.empty() || wanted_key.empty()) return std::string();
  const FileContents contents = ReadRegularFile(std::string(path), kIniFileLimit, Links::kFollow);
  if (contents.result == ReadResult::kMissing) return default_value;
  if (contents.result != ReadResult::kRead) return std::nullopt;
  // The text ends at its first NUL, as a profile file read by lines does.
  const std::string_view text(contents.bytes.c_str());
  std::optional<std::string> value = Find(text, wanted_section, wanted_key);
  return value ? *value : default_value;
}

}  // namespace host
