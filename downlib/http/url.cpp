#include "downlib/http/url.h"

#include <string>

namespace downlib {
namespace {

struct Scheme {
  std::int32_t protocol;
  std::uint16_t port;
  std::size_t prefixLength;
};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sum of the characters [first, first + count) as signed 8-bit values; none
// when the text is too short to hold them.
std::optional<int> SumOf(const std::string& text, std::size_t first, std::size_t count) {
  if (text.size() < first + count) return std::nullopt;
  int sum = 0;
  for (std::size_t i = first; i < first + count; ++i) sum += static_cast<signed char>(text[i]);
  return sum;
}

bool SumIs(const std::string& text, std::size_t first, std::size_t count, int expected) {
  const std::optional<int> sum = SumOf(text, first, count);
  return sum && *sum == expected;
}

// The scheme test chain: the first character picks where the chain starts and
// a failed test hands on to the next one. The sums are those of "ttp://",
// "tp://", "ms://", "mst://" and "tsp://".
std::optional<Scheme> RecogniseScheme(const std::string& lower) {
  if (lower.empty()) return std::nullopt;
  enum Step { kHttp, kFtp, kMms, kRtsp, kNone };
  Step step = kNone;
  switch (lower[0]) {
    case 'h':
      step = kHttp;
      break;
    case 'f':
      step = kFtp;
      break;
    case 'm':
      step = kMms;
      break;
    case 'r':
      step = kRtsp;
      break;
    default:
      return std::nullopt;
  }
  switch (step) {
    case kHttp:
      if (SumIs(lower, 1, 6, 496)) return Scheme{kProtocolHttp, 80, 7};
      // The secure scheme is compared as a whole: no other prefix may pass
      // for it by an equal sum.
      if (lower.compare(0, 8, "https://") == 0) return Scheme{kProtocolHttps, 443, 8};
      [[fallthrough]];
    case kFtp:
      if (SumIs(lower, 1, 5, 380)) return Scheme{kProtocolFtp, 21, 6};
      [[fallthrough]];
    case kMms:
      if (SumIs(lower, 1, 5, 376)) return Scheme{kProtocolMms, 1755, 6};
      if (SumIs(lower, 1, 6, 492)) return Scheme{kProtocolMms, 1755, 7};
      [[fallthrough]];
    case kRtsp:
      if (SumIs(lower, 1, 6, 495)) return Scheme{kProtocolRtsp, 554, 7};
      [[fallthrough]];
    case kNone:
      break;
  }
  return std::nullopt;
}

// atoi's reading (white space, sign, digits up to the first non-digit, 0 when
// there are none) reduced modulo 65536. Unsigned arithmetic wraps, so the low
// 16 bits stay right however long the number is.
std::uint16_t PortNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<std::uint16_t>(value & 0xFFFFu);
}

bool IsRegNameCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

bool IsIpv6LiteralCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

}  // namespace

std::optional<Authority> SplitAuthority(std::string_view authority) {
  Authority out;
  const std::size_t at = authority.rfind('@');
  std::string_view rest = authority;
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    // User information may hold ':' and (before the last one) '@', but no
    // bracket: "[a@b::1]" is a broken literal, not a user "[a".
    for (char c : userInfo) {
      if (c != ':' && c != '@' && !IsRegNameCharacter(c)) return std::nullopt;
    }
    out.userInfo = std::string(userInfo);
    rest = authority.substr(at + 1);
  }
  out.hostAndPort = std::string(rest);
  std::string_view portText;
  bool hasPort = false;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view literal = rest.substr(1, close - 1);
    if (literal.find(':') == std::string_view::npos) return std::nullopt;
    for (char c : literal) {
      if (!IsIpv6LiteralCharacter(c)) return std::nullopt;
    }
    out.host = std::string(literal);
    out.ipv6 = true;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const std::size_t colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsRegNameCharacter(c)) return std::nullopt;
    }
    out.host = std::string(host);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = rest.substr(colon + 1);
    }
  }
  if (hasPort) out.port = PortNumber(portText);
  return out;
}

std::uint16_t DefaultPort(std::int32_t protocol) {
  switch (protocol) {
    case kProtocolHttp:
      return 80;
    case kProtocolHttps:
      return 443;
    case kProtocolFtp:
      return 21;
    case kProtocolMms:
      return 1755;
    case kProtocolRtsp:
      return 554;
    default:
      return kNoPort;
  }
}

std::uint16_t PortOf(const Authority& authority, std::int32_t protocol) {
  return authority.port.value_or(DefaultPort(protocol));
}

UrlParts ParseUrl(std::optional<std::string_view> url) {
  UrlParts parts;
  if (!url) return parts;
  std::string lower(*url);
  for (char& c : lower) c = AsciiLower(c);
  const std::optional<Scheme> scheme = RecogniseScheme(lower);
  if (!scheme) return parts;

  parts.protocol = scheme->protocol;
  parts.port = scheme->port;
  const std::string_view text = *url;
  const std::size_t slash = text.find('/', scheme->prefixLength);
  if (slash == std::string_view::npos || slash == scheme->prefixLength) return parts;

  const std::string_view host = text.substr(scheme->prefixLength, slash - scheme->prefixLength);
  parts.hostPart = std::string(host);
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    const std::size_t at = host.find('@');
    if (at == std::string_view::npos) {
      parts.port = PortNumber(host.substr(colon + 1));
    } else {
      const std::size_t portColon = host.find(':', at + 1);
      parts.port =
          portColon == std::string_view::npos ? 21 : PortNumber(host.substr(portColon + 1));
    }
  }
  parts.path = std::string(text.substr(slash));
  return parts;
}

}  // namespace downlib
