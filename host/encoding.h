// Text encodings met in file names from other systems. Names in this program
// are UTF-8; archives made on a Chinese Windows system carry GBK bytes, which
// are converted before the names are used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequence.
bool IsValidUtf8(std::string_view text);

// `text` converted from GBK (code page 936) to UTF-8 with iconv; none when it
// holds a byte sequence that is not GBK.
std::optional<std::string> GbkToUtf8(std::string_view text);

}  // namespace host
