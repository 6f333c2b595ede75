// Reading one value from an INI file, the way the application's own
// configuration (data/system.ini) is read during an update. Section and key are
// matched without regard to ASCII case, the value is trimmed and one pair of
// surrounding quotes is removed. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace host {

// The longest value returned; longer values are cut to this many bytes.
inline constexpr std::size_t kIniValueLimit = 10239;
// The longest file read; a longer one is no configuration.
inline constexpr std::size_t kIniFileLimit = 16 * 1024 * 1024;

// Returns the value of `key` in `section` of `file`. `default_value` stands in
// when the file, the section or the key is missing; a key that is present with
// an empty value gives an empty text. Leading characters with codes up to 32
// are ignored in file, section and key; when one of them is empty after that,
// the result is empty. The first occurrence of a key wins.
//
// The file is opened without blocking and must be a regular file (a link to
// one is followed): none when something else stands at its name (a folder,
// a FIFO, a link leading nowhere) or the file cannot be read, so that the
// caller never mistakes a file it cannot read for a missing one.
std::optional<std::string> ReadIniText(const std::string& file, const std::string& section,
                                       const std::string& key, const std::string& default_value);

}  // namespace host
