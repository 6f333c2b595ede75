// Small text utilities of the engine's HTTP path: escaping what a request
// target or a Referer may not carry as it is, percent-decoding a file name
// taken from a URL, the "directory" of a URL (the default Referer), removing
// line breaks from settings, and cutting a value out of a header text.
//
// Every function returns a new text that the caller owns; std::nullopt stands
// for "no result" (input missing or too long, marker not found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace downlib {

// Longest text the request-target and file-name utilities produce: they were
// written for 1024-byte result buffers, and callers still size fields by it.
inline constexpr std::size_t kUtilityTextLimit = 1023;

// Each space becomes "%20"; nothing else is escaped. A result that would be
// longer than limit characters (1023 unless given) is cut to its first limit.
std::string EncodeSpaces(std::string_view text, std::size_t limit = kUtilityTextLimit);

// Each byte that a URL may not carry as it is becomes "%XX" (upper-case
// hexadecimal): the controls, the space, every byte above 0x7E (so UTF-8
// goes out escaped) and the characters " < > \ ^ ` { | }. Everything else
// stays, "%" included: an escape already there is kept as written, and a
// text passes a second time unchanged. A plain URL is not changed at all.
// A result that would be longer than limit characters is cut to its first
// limit, as by EncodeSpaces.
std::string EncodeUnsafeBytes(std::string_view text, std::size_t limit = kUtilityTextLimit);

// "+" becomes a space and "%" with two hexadecimal digits the byte they name.
// A "%" that is not followed by two hexadecimal digits is copied as it is,
// except at the very end of the text (fewer than two characters left), where
// the text ends before it. No result for no text or a text of more than 2048
// characters; the result holds at most 1023 characters.
std::optional<std::string> PercentDecode(std::optional<std::string_view> text);

// The URL up to, not including, its last "/" found after the first character.
// No result without such a "/" or when that text would not fit in limit bytes
// with its terminator (callers pass 1024).
std::optional<std::string> UrlDirectory(std::string_view url, std::size_t limit = 1024);

// A copy without any carriage return or line feed.
std::string StripLineBreaks(std::string_view text);

// The characters between the first start marker and the first end marker
// after it; no result when either is missing.
std::optional<std::string> TextBetween(std::string_view text, std::string_view startMarker,
                                       std::string_view endMarker);

// 1-based position of the last occurrence of c, or -1.
std::int32_t LastPositionOf(std::string_view text, char c);

}  // namespace downlib
