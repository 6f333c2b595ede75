// Reading one value from an INI file, the way the application's own
// configuration (data/system.ini) is read during an update. Section and key are
// matched without regard to ASCII case, the value is trimmed and one pair of
// surrounding quotes is removed. Safe to call from any thread.
#pragma once

#include <string>

namespace host {

// The longest value returned; longer values are cut to this many bytes.
inline constexpr std::size_t kIniValueLimit = 10239;

// Returns the value of `key` in `section` of `file`. `default_value` stands in
// when the file, the section or the key is missing; a key that is present with
// an empty value gives an empty text. Leading characters with codes up to 32
// are ignored in file, section and key; when one of them is empty after that,
// the result is empty. The first occurrence of a key wins.
std::string ReadIniText(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& default_value);

}  // namespace host
