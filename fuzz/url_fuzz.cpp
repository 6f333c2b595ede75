// Fuzzes the URL path: ParseUrl, IsDottedQuad and the text utilities that handle request
// targets and names taken from URLs. The input is the URL text.
//
// Beyond crashes: the scheme, prefix, host part, path and port are compared
// with a plain model of the splitting rule; the utilities' results are checked
// for their length limits and for being what they claim (a prefix, a text
// without spaces or line breaks).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "downlib/http/socket.h"
#include "downlib/http/url.h"
#include "downlib/mystrlib.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view url) {
  std::fprintf(stderr, "URL path: %s\n  url=[%.*s]\n", what, static_cast<int>(url.size()),
               url.data());
  std::abort();
}

// Sum of the characters at 1-based positions from..to as signed 8-bit values;
// none when the URL is too short.
std::optional<int> Sum(std::string_view lower, std::size_t from, std::size_t to) {
  if (lower.size() < to) return std::nullopt;
  int sum = 0;
  for (std::size_t i = from - 1; i < to; ++i) sum += static_cast<signed char>(lower[i]);
  return sum;
}

struct Scheme {
  std::int32_t protocol = 0;
  std::uint16_t port = 65535;
  std::size_t prefix = 0;
};

Scheme ModelScheme(std::string_view url) {
  std::string lower(url);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty()) return {};
  int step;
  switch (lower[0]) {
    case 'h':
      step = 0;
      break;
    case 'f':
      step = 1;
      break;
    case 'm':
      step = 2;
      break;
    case 'r':
      step = 3;
      break;
    default:
      return {};
  }
  for (; step < 4; ++step) {
    if (step == 0 && Sum(lower, 2, 7) == 496) return {1, 80, 7};
    // The secure scheme is matched as a whole, never by its sum.
    if (step == 0 && lower.rfind("https://", 0) == 0) return {5, 443, 8};
    if (step == 1 && Sum(lower, 2, 6) == 380) return {2, 21, 6};
    if (step == 2 && Sum(lower, 2, 6) == 376) return {3, 1755, 6};
    if (step == 2 && Sum(lower, 2, 7) == 492) return {3, 1755, 7};
    if (step == 3 && Sum(lower, 2, 7) == 495) return {4, 554, 7};
  }
  return {};
}

// atoi of the text at `from`, when it is short enough not to overflow.
std::optional<int> AtoiModel(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  int digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (digits == 9) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return static_cast<int>(negative ? -value : value);
}

// IsDottedQuad where the rule is plain: four non-empty pieces between dots,
// each of one to three digits with a value up to 255. Names with an empty piece
// (two dots in a row, a dot at either end) are left to the implementation.
std::optional<bool> DottedQuadModel(std::string_view text) {
  int pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot - start);
    if (piece.empty()) return std::nullopt;
    ++pieces;
    if (piece.size() > 3) return false;
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces == 4;
}

void CheckParseUrl(std::string_view url) {
  const downlib::UrlParts parts = downlib::ParseUrl(url);
  const Scheme want = ModelScheme(url);
  if (parts.protocol != want.protocol) Fail("protocol differs from the model", url);
  if (want.protocol == 0) {
    if (parts.port != 65535 || parts.hostPart || parts.path)
      Fail("unrecognised URL has parts", url);
    return;
  }
  const std::size_t slash = url.find('/', want.prefix);
  if (slash == std::string_view::npos || slash == want.prefix) {
    if (parts.hostPart || parts.path || parts.port != want.port) Fail("URL without host", url);
    return;
  }
  const std::string_view host = url.substr(want.prefix, slash - want.prefix);
  if (!parts.hostPart || *parts.hostPart != host) Fail("host part differs from the model", url);
  if (!parts.path || *parts.path != url.substr(slash)) Fail("path differs from the model", url);

  std::optional<int> port = want.port;
  const std::size_t colon = host.find(':');
  const std::size_t at = host.find('@');
  if (colon != std::string_view::npos && at == std::string_view::npos) {
    port = AtoiModel(host.substr(colon + 1));
  } else if (colon != std::string_view::npos) {
    const std::size_t after = host.find(':', at);
    port = after == std::string_view::npos ? std::optional<int>(21)
                                           : AtoiModel(host.substr(after + 1));
  }
  if (port && parts.port != static_cast<std::uint16_t>(*port))
    Fail("port differs from the model", url);
}

// "%XX" as the byte it names, everything else as it is: what a server
// makes of a request target.
std::string DecodeEscapes(std::string_view text) {
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  static const bool none = [] {
    const downlib::UrlParts parts = downlib::ParseUrl(std::nullopt);
    return parts.protocol == 0 && parts.port == 65535 && !parts.hostPart && !parts.path &&
           !downlib::PercentDecode(std::nullopt);
  }();
  if (!none) Fail("no URL gives parts", "");
  CheckParseUrl(url);
  const bool dotted = downlib::IsDottedQuad(url);
  if (const auto want = DottedQuadModel(url); want && *want != dotted) {
    Fail(dotted ? "IsDottedQuad took a non-address" : "IsDottedQuad refused an address", url);
  }

  const std::string encoded = downlib::EncodeSpaces(url);
  if (encoded.size() > downlib::kUtilityTextLimit) Fail("EncodeSpaces result too long", url);
  if (encoded.find(' ') != std::string::npos) Fail("EncodeSpaces left a space", url);
  if (url.find(' ') == std::string_view::npos && url.size() <= downlib::kUtilityTextLimit &&
      encoded != url) {
    Fail("EncodeSpaces changed a text without spaces", url);
  }

  // Escaping keeps every byte a URL may carry, escapes included, and is
  // done once: a second pass changes nothing, and what goes out holds no
  // byte that could end or split a request line.
  const std::string escaped = downlib::EncodeUnsafeBytes(url);
  if (escaped.size() > downlib::kUtilityTextLimit) Fail("EncodeUnsafeBytes result too long", url);
  if (downlib::EncodeUnsafeBytes(escaped) != escaped) Fail("EncodeUnsafeBytes not idempotent", url);
  for (char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) Fail("EncodeUnsafeBytes left an unsafe byte", url);
  }
  // Not cut, it names the same bytes: no escape is made or broken by the
  // ones added (a server decoding both sees one text).
  if (escaped.size() < downlib::kUtilityTextLimit && DecodeEscapes(escaped) != DecodeEscapes(url)) {
    Fail("EncodeUnsafeBytes changed what the text names", url);
  }

  const auto decoded = downlib::PercentDecode(url);
  if (url.size() > 2048 && decoded) Fail("PercentDecode took an over-long text", url);
  if (url.size() <= 2048 && !decoded) Fail("PercentDecode gave no result", url);
  if (decoded && decoded->size() > downlib::kUtilityTextLimit) Fail("PercentDecode too long", url);

  if (const auto directory = downlib::UrlDirectory(url)) {
    if (directory->empty() || directory->size() > 1023 || directory->size() >= url.size() ||
        url.substr(0, directory->size()) != *directory || url[directory->size()] != '/') {
      Fail("UrlDirectory is not the text before a \"/\"", url);
    }
    if (url.find('/', directory->size() + 1) != std::string_view::npos) {
      Fail("UrlDirectory did not cut at the last \"/\"", url);
    }
  } else if (const std::size_t last = url.rfind('/');
             last != std::string_view::npos && last > 0 && last <= 1023) {
    Fail("UrlDirectory gave no result", url);
  }

  const std::string stripped = downlib::StripLineBreaks(url);
  if (stripped.find_first_of("\r\n") != std::string::npos) Fail("line break kept", url);

  const std::int32_t last = downlib::LastPositionOf(url, '/');
  const std::size_t want = url.rfind('/');
  if (last != (want == std::string_view::npos ? -1 : static_cast<std::int32_t>(want + 1))) {
    Fail("LastPositionOf", url);
  }
  return 0;
}
