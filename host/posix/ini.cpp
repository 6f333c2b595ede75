#include "host/ini.h"

#include <ini.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "host/file.h"
#include "host/mutex.h"

namespace host {
namespace {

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

struct Lookup {
  std::string_view section;
  std::string_view key;
  std::optional<std::string> value;
};

int OnPair(void* user, const char* section, const char* name, const char* value) {
  auto* lookup = static_cast<Lookup*>(user);
  if (lookup->value || !EqualsIgnoringAsciiCase(section, lookup->section) ||
      !EqualsIgnoringAsciiCase(name, lookup->key)) {
    return 1;
  }
  std::string_view text = value != nullptr ? value : "";
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  lookup->value = std::string(text.substr(0, kIniValueLimit));
  return 1;
}

// libinih keeps its parsing options in process-wide variables; they are set
// once and every parse runs under this lock, so no two parses overlap.
Mutex& ParseLock() {
  static Mutex lock;
  return lock;
}

void ConfigureParser() REQUIRES(ParseLock()) {
  // Windows profile files know neither inline comments nor continuation
  // lines, and a value may be far longer than libinih's default line of 200.
  ini_allow_inline_comments = false;
  ini_allow_multiline = false;
  ini_allow_bom = true;
  ini_use_stack = false;
  ini_allow_realloc = true;
  ini_initial_alloc = 256;
  ini_max_line = static_cast<int>(kIniValueLimit) * 4 + 1024;
  ini_stop_on_first_error = false;
}

}  // namespace

std::optional<std::string> ReadIniText(const std::string& file, const std::string& section,
                                       const std::string& key, const std::string& default_value) {
  std::string_view path = SkipLeadingControls(file);
  Lookup lookup{SkipLeadingControls(section), SkipLeadingControls(key), std::nullopt};
  if (path.empty() || lookup.section.empty() || lookup.key.empty()) return std::string();

  const FileContents contents = ReadRegularFile(std::string(path), kIniFileLimit, Links::kFollow);
  if (contents.result == ReadResult::kMissing) return default_value;
  if (contents.result != ReadResult::kRead) return std::nullopt;
  MutexLock guard(ParseLock());
  static std::once_flag configured;
  std::call_once(configured, ConfigureParser);
  // The text ends at its first NUL, as a profile file read by lines does.
  (void)ini_parse_string(contents.bytes.c_str(), OnPair, &lookup);
  if (lookup.value) return *lookup.value;
  return default_value;
}

}  // namespace host
