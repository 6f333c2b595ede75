/*
 * Stateless text helpers that read their input through views and build a fresh string, so calls
 * can come in any order and from several threads. Both encoders run one shared loop and differ
 * only in the predicate that picks the bytes to escape. The decoder walks the text once under
 * separate input and output limits, and the remaining helpers search for a position or marker,
 * then copy or count from it.
 */
#include "downlib/mystrlib.h"

namespace downlib {
namespace {

constexpr std::size_t kPercentDecodeInputLimit = 2048;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

bool IsSpace(unsigned char c) { return c == ' '; }

// What a URL may not carry as it is: the controls, the space, every byte
// above 0x7E and the characters the URL standards keep out of a path.
bool IsUnsafeInUrl(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// Each byte that escape() names as "%XX" (upper-case hexadecimal), the rest
// as it is, cut to limit characters.
template <typename Escape>
std::string EscapeBytes(std::string_view text, std::size_t limit, Escape escape) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size() + 8);
  for (char c : text) {
    // Where plain char is signed, a byte such as 0xE4 would be negative and the shift below would
    // index outside kHex. As unsigned it gives 14 and 4, hence "%E4".
    const auto byte = static_cast<unsigned char>(c);
    if (escape(byte)) {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    } else {
      result += c;
    }
    // The cut counts characters, not escapes, so it can split one: "ab " with limit 4 grows to
    // "ab%20" and is returned as "ab%2".
    if (result.size() >= limit + 1) {
      result.resize(limit);
      break;
    }
  }
  return result;
}

}  // namespace

std::string EncodeSpaces(std::string_view text, std::size_t limit) {
  return EscapeBytes(text, limit, IsSpace);
}

std::string EncodeUnsafeBytes(std::string_view text, std::size_t limit) {
  return EscapeBytes(text, limit, IsUnsafeInUrl);
}

std::optional<std::string> PercentDecode(std::optional<std::string_view> text) {
  if (!text || text->size() > kPercentDecodeInputLimit) return std::nullopt;
  const std::string_view in = *text;
  std::string result;
  result.reserve(in.size());
  for (std::size_t i = 0; i < in.size() && result.size() < kUtilityTextLimit; ++i) {
    const char c = in[i];
    if (c == '+') {
      result += ' ';
    } else if (c == '%') {
      // Since i is below the size, the subtraction can't wrap, and passing this test makes both
      // digit reads valid.
      if (in.size() - i < 3) break;  // a cut-off escape ends the text
      const int high = HexValue(in[i + 1]);
      const int low = HexValue(in[i + 2]);
      if (high < 0 || low < 0) {
        // Only the "%" is consumed, so "%%41" becomes "%A".
        result += '%';  // not an escape: keep it and decode what follows
      } else {
        result += static_cast<char>(high * 16 + low);
        i += 2;
      }
    } else {
      result += c;
    }
  }
  return result;
}

std::optional<std::string> UrlDirectory(std::string_view url, std::size_t limit) {
  if (url.size() < 2) return std::nullopt;
  const std::size_t slash = url.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  // A zero limit is tested first because limit - 1 would wrap. The slash's index is also the
  // result's length.
  if (limit == 0 || slash > limit - 1) return std::nullopt;
  return std::string(url.substr(0, slash));
}

std::string StripLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') result += c;
  }
  return result;
}

std::optional<std::string> TextBetween(std::string_view text, std::string_view startMarker,
                                       std::string_view endMarker) {
  const std::size_t start = text.find(startMarker);
  if (start == std::string_view::npos) return std::nullopt;
  // Searching past the start marker lets both markers be the same text; adjacent markers give an
  // empty string, not nullopt.
  const std::size_t from = start + startMarker.size();
  const std::size_t end = text.find(endMarker, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

std::int32_t LastPositionOf(std::string_view text, char c) {
  const std::size_t at = text.rfind(c);
  if (at == std::string_view::npos) return -1;
  return static_cast<std::int32_t>(at + 1);
}

}  // namespace downlib
