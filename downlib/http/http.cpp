#include "downlib/http/http.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "downlib/download.h"
#include "downlib/events.h"
#include "downlib/http/exchange.h"
#include "downlib/http/socket.h"
#include "downlib/http/url.h"
#include "downlib/mystrlib.h"

namespace downlib {
namespace {

constexpr std::size_t kProxyHostLimit = 255;
constexpr std::size_t kRefererLimit = 1024;

// Fills the %s and %d of a status text in order with the given values.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 's' || pattern[i + 1] == 'd') && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

void Post(const HttpExchange& exchange, std::string_view text, std::int32_t kind) {
  exchange.Post(text, kind);
}

bool StopRequested(const HttpExchange& exchange) { return exchange.StopRequested(); }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string SchemePrefix(bool tls) { return tls ? "https://" : "http://"; }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number read like atoi (leading white space and one sign allowed,
// reading stops at the first non-digit), but without overflow: a value past
// the 64-bit range is only marked.
struct Decimal {
  bool digits = false;
  bool negative = false;
  bool tooLarge = false;
  std::int64_t magnitude = 0;
  std::size_t end = 0;  // offset just after the last character read
};

Decimal ReadDecimal(std::string_view text, std::size_t from = 0) {
  Decimal d;
  std::size_t i = from;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    d.negative = text[i] == '-';
    ++i;
  }
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    d.digits = true;
    if (d.magnitude > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      d.tooLarge = true;
    } else {
      d.magnitude = d.magnitude * 10 + (text[i] - '0');
    }
  }
  d.end = i;
  return d;
}

// A byte count or offset that fits the engine's signed 64-bit sizes, or -1.
std::int64_t SizeValue(const Decimal& d) {
  if (!d.digits || d.tooLarge) return -1;
  if (d.negative) return d.magnitude == 0 ? 0 : -1;
  return d.magnitude;
}

// A port number as atoi reads it, taken modulo 65536 (as URL ports are).
std::uint16_t PortValue(std::string_view text) {
  Decimal d = ReadDecimal(text);
  std::uint64_t value = static_cast<std::uint64_t>(d.magnitude) % 65536;
  if (d.negative) value = (65536 - value) % 65536;
  return static_cast<std::uint16_t>(value);
}

// Calls visit with the value of every header line called name. Names are
// compared without regard to ASCII case and only at the start of a line, so
// "Location" never matches inside "Content-Location"; the blanks after the
// colon are not part of the value. A value runs to the next CR LF, or with
// untilLineFeed to the next LF (CR kept).
template <typename Visit>
void ForEachHeader(std::string_view header, std::string_view name, bool untilLineFeed,
                   Visit visit) {
  for (std::size_t at = header.find("\r\n"); at != std::string_view::npos;
       at = header.find("\r\n", at + 2)) {
    const std::size_t lineStart = at + 2;
    const std::size_t colon = lineStart + name.size();
    if (colon >= header.size() || header[colon] != ':' ||
        !StartsWithNoCase(header.substr(lineStart), name)) {
      continue;
    }
    std::size_t start = colon + 1;
    while (start < header.size() && (header[start] == ' ' || header[start] == '\t')) ++start;
    const std::size_t end = untilLineFeed ? header.find('\n', start) : header.find("\r\n", start);
    if (end == std::string_view::npos) return;
    visit(header.substr(start, end - start));
  }
}

std::optional<std::string> HeaderValue(std::string_view header, std::string_view name,
                                       bool untilLineFeed = false) {
  std::optional<std::string> value;
  ForEachHeader(header, name, untilLineFeed, [&](std::string_view found) {
    if (!value) value = std::string(found);
  });
  return value;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls visit with every non-empty element of a comma-separated list value.
template <typename Visit>
void ForEachListElement(std::string_view value, Visit visit) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view element = TrimBlanks(value.substr(0, comma));
    if (!element.empty()) visit(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Content-Length into the record. A value is one or more digits, or a list
// of such values that are all equal (the same length repeated, "5, 5");
// anything else (a sign, a hex or decimal point, a blank inside, an empty
// element, a word after the digits) is malformed, and values that differ
// conflict: neither can frame a body. Digits beyond the signed 64-bit range
// are a length, but not one a file can have.
void ReadContentLength(std::string_view header, HttpResponseInfo& info) {
  bool seen = false;
  std::string_view first;
  ForEachHeader(header, "Content-Length", false, [&](std::string_view value) {
    for (;;) {
      const std::size_t comma = value.find(',');
      std::string_view element = TrimBlanks(value.substr(0, comma));
      if (element.empty() || !std::all_of(element.begin(), element.end(), IsDigit)) {
        info.lengthMalformed = true;
      }
      // Leading zeros name the same length.
      while (element.size() > 1 && element.front() == '0') element.remove_prefix(1);
      if (!seen) {
        first = element;
        seen = true;
      } else if (element != first) {
        info.lengthConflict = true;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  });
  // A malformed value is that, whatever else it differs from.
  if (info.lengthMalformed) info.lengthConflict = false;
  if (!seen || info.lengthMalformed || info.lengthConflict) return;
  info.contentLength = SizeValue(ReadDecimal(first));
  info.lengthUnusable = info.contentLength < 0;
}

// Transfer-Encoding decides the framing when present; otherwise Content-Length
// does. The one coding read is chunked, alone: any other coding, or chunked
// beside another, would put encoded bytes into the file, so such a body is
// not read at all.
void ReadFraming(std::string_view header, HttpResponseInfo& info) {
  bool present = false;
  std::size_t codings = 0;
  bool chunked = false;
  ForEachHeader(header, "Transfer-Encoding", false, [&](std::string_view value) {
    // Several lines are one list, as if joined.
    info.transferEncoding =
        present ? *info.transferEncoding + ", " + std::string(value) : std::string(value);
    present = true;
    ForEachListElement(value, [&](std::string_view coding) {
      ++codings;
      chunked = coding.size() == 7 && StartsWithNoCase(coding, "chunked");
    });
  });
  if (present) {
    info.chunked = codings == 1 && chunked;
    info.codingUnsupported = !info.chunked;
    return;
  }
  ReadContentLength(header, info);
}

// "bytes 500-999/1000": the first byte and the complete length. Servers write
// the unit in front; a bare "500-999/1000" is read the same way.
void ReadContentRange(std::string_view value, HttpResponseInfo& info) {
  std::size_t i = 0;
  while (i < value.size() && IsSpace(value[i])) ++i;
  if (StartsWithNoCase(value.substr(i), "bytes")) {
    i += 5;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '=')) ++i;
  }
  Decimal first = ReadDecimal(value, i);
  if (!first.digits || first.negative) return;
  info.contentRangeStart = SizeValue(first);
  std::size_t slash = value.find('/', first.end);
  if (slash == std::string_view::npos) return;
  Decimal total = ReadDecimal(value, slash + 1);
  if (total.digits && !total.negative) info.contentRangeTotal = SizeValue(total);
}

// The status code: exactly three digits after "HTTP/1.x " and before the
// blank or line end that follows them; kMalformedStatus for anything else
// ("HTTP/1.1 2000", "HTTP/1.1 20", "HTTP/1.1 +20").
std::int32_t StatusValue(std::string_view header) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  if (header.size() < 13 || header[8] != ' ' || !blank(header[12])) return kMalformedStatus;
  std::int32_t status = 0;
  for (char c : header.substr(9, 3)) {
    if (!IsDigit(c)) return kMalformedStatus;
    status = status * 10 + (c - '0');
  }
  return status;
}

// The server's file name, for the caller to complete a folder save path
// with. The path grows once, so only the first name of an open counts.
void RecordServerFileName(HttpExchange& exchange, const HttpResponseInfo& info) {
  if (exchange.record.serverFileName) return;
  exchange.record.serverFileName = FileNameFromDisposition(info.contentDisposition);
}

// A status the open cannot use: 400, 403 and 404 are the server's refusals,
// anything else is unsupported. Refused (not retried).
OpenResult RefuseStatus(HttpExchange& exchange, std::int32_t status) {
  if (status == kMalformedStatus) {
    Post(exchange, text::kStatusMalformed, MessageKind::Error);
  } else if (status == 400 || status == 403 || status == 404) {
    Post(exchange, text::kServerError, MessageKind::Error);
  } else {
    Post(exchange, Fill(text::kUnsupportedStatus, {std::to_string(status)}), MessageKind::Error);
  }
  return OpenResult::Refused;
}

// A 200 or 206 whose body cannot be delimited or would be stored encoded:
// refused with the text of its fault. None for a body that can be read.
std::optional<OpenResult> RefuseFraming(HttpExchange& exchange, const HttpResponseInfo& info) {
  if (info.codingUnsupported) {
    Post(exchange, Fill(text::kTransferCodingUnsupported, {info.transferEncoding.value_or("")}),
         MessageKind::Error);
  } else if (info.lengthMalformed) {
    Post(exchange, text::kLengthMalformed, MessageKind::Error);
  } else if (info.lengthConflict) {
    Post(exchange, text::kLengthConflict, MessageKind::Error);
  } else {
    return std::nullopt;
  }
  return OpenResult::Refused;
}

void HandOverBody(const char* header, const HttpHeaderRead& read, char* body,
                  std::int32_t* bodyCount) {
  const std::size_t count = static_cast<std::size_t>(read.received) - read.span.bodyStart;
  if (count > 0) std::memcpy(body, header + read.span.bodyStart, count);
  *bodyCount = static_cast<std::int32_t>(count);
}

// An address as the status texts show it: IPv6 in brackets, so that the
// port after it stays readable ("[::1]:8080").
std::string Shown(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// Connects the exchange's socket and posts the connect texts: Success, or
// Retry for a stop, a time-out or a failed connect.
OpenResult Connect(HttpExchange& exchange, const std::string& address, std::uint16_t port,
                   std::string_view connectedText, std::int32_t timeoutMs) {
  const std::string portText = std::to_string(port);
  if (StopRequested(exchange)) return OpenResult::Retry;
  const std::int32_t code = ConnectWithTimeout(exchange.connection, address, port, timeoutMs,
                                               exchange.stopping, 1, &exchange.runFlag);
  if (code == kSocketStopped) return OpenResult::Retry;
  if (code == kSocketConnectTimedOut) {
    Post(exchange, Fill(text::kConnectTimedOut, {Shown(address), portText}), MessageKind::Error);
    return OpenResult::Retry;
  }
  if (code < 0) {
    Post(exchange, Fill(text::kConnectFailed, {Shown(address), portText}), MessageKind::Error);
    return OpenResult::Retry;
  }
  Post(exchange, Fill(connectedText, {Shown(address), portText}), MessageKind::Info);
  return OpenResult::Success;
}

// Connects to the first of the addresses that answers, each tried in turn
// within what is left of ConnectTimeout: every address gets an equal share of
// the rest, so that one that never answers cannot use up the time of those
// after it (a refused one fails at once and leaves its share to them).
// Stores the address that answered as the task's connect target. Success or
// Retry.
OpenResult ConnectToAny(HttpExchange& exchange, const std::vector<std::string>& addresses,
                        std::uint16_t port, bool proxy) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(exchange.connectTimeout, 0));
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    {
      host::MutexLock hold(exchange.shared.lock);
      exchange.shared.connectAddress = address;
      exchange.shared.connectPort = port;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const auto share = static_cast<std::int32_t>(std::max<long long>(left, 0) /
                                                 static_cast<long long>(addresses.size() - i));
    const std::int32_t timeoutMs = addresses.size() == 1 ? exchange.connectTimeout : share;
    Post(exchange,
         Fill(proxy ? text::kProxyConnecting : text::kConnecting,
              {Shown(address), std::to_string(port)}),
         MessageKind::Info);
    if (Connect(exchange, address, port, text::kProbeConnected, timeoutMs) == OpenResult::Success) {
      return OpenResult::Success;
    }
    if (StopRequested(exchange)) return OpenResult::Retry;
  }
  return OpenResult::Retry;
}

// The addresses of a name, or none after the failure text was posted. An
// IPv6 literal in brackets is its own address, and so is a dotted one when
// dottedIsAddress (otherwise it is resolved, to itself, after the resolving
// text, as a host with a port always was).
std::optional<std::vector<std::string>> AddressesOf(HttpExchange& exchange, const std::string& name,
                                                    bool ipv6Literal, bool dottedIsAddress,
                                                    const char* resolvingText,
                                                    const char* failedText,
                                                    const std::string& failedName) {
  if (ipv6Literal || (dottedIsAddress && IsDottedQuad(name))) {
    return std::vector<std::string>{name};
  }
  Post(exchange, Fill(resolvingText, {name}), MessageKind::Info);
  std::vector<std::string> addresses = ResolveHostAddresses(name);
  if (addresses.empty()) {
    Post(exchange, Fill(failedText, {failedName}), MessageKind::Error);
    return std::nullopt;
  }
  return addresses;
}

// Builds, posts and sends a request; reads and posts the response header.
// Found: the header is in buffer. Otherwise the open's result in *result.
// The header buffer of one open: on the heap, so that a worker's small stack
// never holds 64 KiB, and only for the open's duration (none: retry later).
std::unique_ptr<char[]> NewHeaderBuffer() {
  return std::unique_ptr<char[]>(new (std::nothrow) char[kHeaderBufferSize]);
}

std::optional<HttpHeaderRead> Exchange(HttpExchange& exchange,
                                       const std::optional<std::string>& request, char* buffer,
                                       OpenResult& result) {
  if (!request) {
    Post(exchange, text::kRequestTooLong, MessageKind::Error);
    result = OpenResult::Refused;
    return std::nullopt;
  }
  Post(exchange, MaskCookies(*request), MessageKind::Sent);
  if (!SendHttpRequest(exchange.connection, *request, exchange.sendTimeout)) {
    Post(exchange, text::kSendFailed, MessageKind::Error);
    result = OpenResult::Retry;
    return std::nullopt;
  }
  HttpHeaderRead read = ReadHttpHeader(exchange, buffer);
  if (read.outcome == HeaderOutcome::Found) return read;
  result = read.outcome == HeaderOutcome::TooLong ? OpenResult::Refused : OpenResult::Retry;
  return std::nullopt;
}

// The tunnel through the proxy to the origin of an https request: CONNECT
// with the origin's host and port. Success, Refused (the proxy refused) or
// Retry.
OpenResult OpenTunnel(HttpExchange& exchange, const Authority& origin) {
  const std::string authority = (origin.ipv6 ? "[" + origin.host + "]" : origin.host) + ":" +
                                std::to_string(PortOf(origin, kProtocolHttps));
  Post(exchange, Fill(text::kTunnelOpening, {authority}), MessageKind::Info);
  std::optional<std::string> request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                       "\r\nUser-Agent: " + std::string(kDefaultUserAgent) +
                                       "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  if (request->size() > kRequestLimit) request.reset();
  const std::unique_ptr<char[]> buffer = NewHeaderBuffer();
  if (!buffer) return OpenResult::Retry;
  char* const header = buffer.get();
  OpenResult result = OpenResult::Retry;
  auto read = Exchange(exchange, request, header, result);
  if (!read) return result;
  const HttpResponseInfo info =
      ParseHttpHeader(std::string_view(header + read->span.statusStart, read->span.headerLength));
  // Bytes after the proxy's answer would belong to the TLS stream that has
  // not begun: a proxy that sends them is not a tunnel to trust.
  const bool extra = static_cast<std::size_t>(read->received) > read->span.bodyStart;
  if (info.status < 200 || info.status > 299 || extra) {
    Post(exchange, Fill(text::kTunnelRefused, {std::to_string(info.status)}), MessageKind::Error);
    // The proxy could not reach the origin this time: as a failed connect.
    const bool unreachable = info.status == 502 || info.status == 503 || info.status == 504;
    return unreachable && !extra ? OpenResult::Retry : OpenResult::Refused;
  }
  return OpenResult::Success;
}

// For https, on a connected socket: the tunnel when a proxy is in between,
// then the TLS handshake with the origin's name (or IP address) verified.
// Success; Refused for a certificate that does not verify or a peer without
// acceptable TLS (not retried); Retry for a time-out, reset or stop.
OpenResult Secure(HttpExchange& exchange, const std::string& hostPart, bool viaProxy) {
  const std::optional<Authority> origin = SplitAuthority(hostPart);
  if (!origin) {
    Post(exchange, text::kRedirectFailed, MessageKind::Error);
    return OpenResult::Refused;
  }
  if (viaProxy) {
    const OpenResult tunnel = OpenTunnel(exchange, *origin);
    if (tunnel != OpenResult::Success) return tunnel;
  }
  const std::string& name = origin->host;
  Post(exchange, Fill(text::kTlsHandshaking, {name}), MessageKind::Info);
  std::string detail;
  const std::int32_t code = StartTlsWithTimeout(exchange.connection, name, exchange.connectTimeout,
                                                exchange.stopping, 1, &exchange.runFlag, &detail);
  switch (code) {
    case 0:
      Post(exchange, Fill(text::kTlsEstablished, {name, detail}), MessageKind::Info);
      return OpenResult::Success;
    case kSocketStopped:
      return OpenResult::Retry;
    case kSocketTlsTimedOut:
      Post(exchange, Fill(text::kTlsTimedOut, {name}), MessageKind::Error);
      return OpenResult::Retry;
    case kSocketTlsUntrusted:
      Post(exchange, Fill(text::kCertificateUntrusted, {name, detail}), MessageKind::Error);
      return OpenResult::Refused;
    case kSocketTlsExpired:
      Post(exchange, Fill(text::kCertificateExpired, {name, detail}), MessageKind::Error);
      return OpenResult::Refused;
    case kSocketTlsWrongName:
      Post(exchange, Fill(text::kCertificateWrongName, {name, detail}), MessageKind::Error);
      return OpenResult::Refused;
    case kSocketTlsProtocol:
      Post(exchange, Fill(text::kTlsProtocolFailed, {name, detail}), MessageKind::Error);
      return OpenResult::Refused;
    case kSocketTlsUnavailable:
      Post(exchange, Fill(text::kTlsUnavailable, {name}), MessageKind::Error);
      return OpenResult::Refused;
    default:
      Post(exchange, Fill(text::kTlsInterrupted, {name}), MessageKind::Error);
      return OpenResult::Retry;
  }
}

// What a probe round answers besides an open's result: a redirect to follow.
constexpr std::optional<OpenResult> kProbeRedirect = std::nullopt;

// The lines a resumed probe adds: the cookie line of the plain form (a proxy
// gets none), then its Range and If-Range lines.
std::string ResumedProbeLines(const HttpSettings& settings, const std::string& rangeLines) {
  std::string lines;
  if (!(settings.proxy && !settings.tls) && settings.extraHeader) lines = *settings.extraHeader;
  return lines + rangeLines;
}

// One probe request on the exchange's current socket: the open's result, or
// kProbeRedirect with the record's response holding the redirect response.
std::optional<OpenResult> ProbeRound(HttpExchange& exchange, char* body, std::int32_t* bodyCount) {
  SharedHttp& shared = exchange.shared;
  if (StopRequested(exchange)) return OpenResult::Retry;
  std::optional<std::string> proxy;
  std::string hostPart;
  bool tls = false;
  std::uint16_t port = 0;
  {
    host::MutexLock hold(shared.lock);
    // What a request line may not carry as it is (spaces, UTF-8 as typed, a
    // Location's raw bytes) is escaped up to the request limit: a target cut
    // short would ask for another file, so one that reaches the cut is
    // refused as too long.
    shared.settings.target = EncodeUnsafeBytes(shared.settings.target, kRequestLimit);
    proxy = shared.settings.proxy;
    hostPart = shared.settings.host;
    tls = shared.settings.tls;
    port = shared.connectPort;
  }

  // The connect target: the proxy, or the server named by host; a name
  // stands for every address it resolves to.
  std::optional<std::vector<std::string>> addresses;
  if (proxy) {
    const std::size_t colon = proxy->rfind(':');
    port = colon == std::string::npos ? 80 : PortValue(std::string_view(*proxy).substr(colon + 1));
    std::string name = proxy->substr(0, std::min(colon, kProxyHostLimit));
    const bool bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']';
    if (bracketed) name = name.substr(1, name.size() - 2);
    addresses = AddressesOf(exchange, name, bracketed, true, text::kProxyResolving,
                            text::kProxyResolveFailed, *proxy);
    if (!addresses) return OpenResult::Retry;
  } else if (IsDottedQuad(hostPart)) {
    addresses = std::vector<std::string>{hostPart};
  } else {
    // Task creation and redirects accept only authorities that split.
    const std::optional<Authority> authority = SplitAuthority(hostPart);
    if (!authority) {
      Post(exchange, text::kRedirectFailed, MessageKind::Error);
      return OpenResult::Refused;
    }
    const std::string& name = authority->host;
    port = PortOf(*authority, tls ? kProtocolHttps : kProtocolHttp);
    addresses = AddressesOf(exchange, name, authority->ipv6, false, text::kResolving,
                            text::kResolveFailed, name);
    if (!addresses) return OpenResult::Retry;
  }
  if (ConnectToAny(exchange, *addresses, port, proxy.has_value()) != OpenResult::Success) {
    return OpenResult::Retry;
  }
  if (tls) {
    const OpenResult secured = Secure(exchange, hostPart, proxy.has_value());
    if (secured != OpenResult::Success) return secured;
  }

  std::optional<std::string> request;
  bool resumed = false;
  {
    host::MutexLock hold(shared.lock);
    resumed = shared.probeRange.has_value();
    request = resumed ? BuildHttpRequest(shared.settings,
                                         ResumedProbeLines(shared.settings, *shared.probeRange))
                      : BuildHttpRequest(shared.settings);
  }
  const std::unique_ptr<char[]> buffer = NewHeaderBuffer();
  if (!buffer) return OpenResult::Retry;
  char* const header = buffer.get();
  OpenResult result = OpenResult::Retry;
  auto read = Exchange(exchange, request, header, result);
  if (!read) return result;

  OpenRecord& record = exchange.record;
  record.response =
      ParseHttpHeader(std::string_view(header + read->span.statusStart, read->span.headerLength));
  const HttpResponseInfo& info = record.response;
  RecordServerFileName(exchange, info);
  // The size of a resumed probe's 206 is the total its range names; the
  // caller checks the range against what it asked for.
  const bool rangeSized = info.status == 206 && resumed;
  const bool unusable = info.lengthUnusable && !rangeSized;
  const std::int64_t size = rangeSized ? info.contentRangeTotal : unusable ? 0 : info.contentLength;

  switch (info.status) {
    case 200:
    case 206:
      if (const std::optional<OpenResult> refused = RefuseFraming(exchange, info)) return *refused;
      // An unusable length never becomes a size: the worker ends the download
      // with the create-file text when it sees the mark (size 0 leads there
      // as well).
      record.sizeUnusable = unusable;
      record.totalSize = size;
      // A whole file without a usable length is read to its end by one
      // worker: the chunks decoded, or everything up to the close.
      record.framing = info.status == 200 ? FramingOf(info) : BodyFraming::Length;
      HandOverBody(header, *read, body, bodyCount);
      return OpenResult::Success;
    default:
      if (IsRedirectStatus(info.status)) return kProbeRedirect;
      return RefuseStatus(exchange, info.status);
  }
}

// Content-Range total of a 206 must match what the file was made for.
bool RangeFits(const HttpResponseInfo& info, std::int64_t from, std::int64_t totalSize) {
  if (info.contentRangeStart < 0 || info.contentRangeStart != from) return false;
  return info.contentRangeTotal == -1 || info.contentRangeTotal == totalSize;
}

}  // namespace

// A URL for the request line or the Referer without the user information of
// its authority: credentials travel only in the Authorization line.
std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte it names; everything else ("+" included) stays.
std::string DecodePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

std::string BasicAuthorizationLine(std::string_view userInfo) {
  const std::size_t colon = userInfo.find(':');
  std::string pair = DecodePercent(userInfo.substr(0, colon));
  pair += ':';
  if (colon != std::string_view::npos) pair += DecodePercent(userInfo.substr(colon + 1));
  return "Authorization: Basic " + Base64(pair) + "\r\n";
}

void AuthorizeFromHost(HttpSettings& settings) {
  const std::optional<Authority> authority = SplitAuthority(settings.host);
  if (!authority || !authority->userInfo) {
    settings.authorization.reset();
    settings.authorizationOrigin.clear();
    return;
  }
  settings.authorization = BasicAuthorizationLine(*authority->userInfo);
  settings.authorizationOrigin = OriginOf(settings);
}

std::optional<std::string> BuildHttpRequest(const HttpSettings& settings,
                                            std::optional<std::string_view> extraLine) {
  std::string request;
  request.reserve(512);
  request += "GET ";
  request += WithoutUserInfo(settings.target);
  request += " HTTP/1.1\r\nHost: ";
  // The Host line names the server, never the user information in front.
  const std::optional<Authority> authority = SplitAuthority(settings.host);
  request += authority ? authority->hostAndPort : EncodeUnsafeBytes(settings.host, kRequestLimit);
  request += "\r\n";
  // The credentials of the URL go to the server they were given for only.
  const bool authorized =
      settings.authorization && OriginOf(settings) == settings.authorizationOrigin;
  if (settings.proxy && !settings.tls) {
    // A proxy gets no cookie, but a segment's Range line it does get:
    // without it every segment open through a proxy is answered with the
    // whole file and refused.
    request += "User-Agent: ";
    request += kDefaultUserAgent;
    request += "\r\n";
    if (authorized) request += *settings.authorization;
    if (extraLine) request += *extraLine;
    request += "Proxy-Connection: Keep-Alive\r\n\r\n";
  } else {
    request += "Accept: */*\r\n";
    if (settings.referer) {
      // Without a directory to name (a URL with no "/" after its first
      // character, or one too long) there is no Referer line at all.
      request += "Referer: ";
      request += EncodeUnsafeBytes(WithoutUserInfo(*settings.referer), kRequestLimit);
      request += "\r\n";
    }
    request += "User-Agent: ";
    request += settings.userAgent ? std::string_view(*settings.userAgent) : kDefaultUserAgent;
    request += "\r\n";
    if (authorized) request += *settings.authorization;
    if (extraLine) {
      request += *extraLine;
    } else if (settings.extraHeader) {
      request += *settings.extraHeader;
    }
    request += "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  }
  if (request.size() > kRequestLimit) return std::nullopt;
  return request;
}

bool SendHttpRequest(Connection& connection, std::string_view request, std::int32_t sendTimeoutMs) {
  const std::int32_t code = SendWithTimeout(
      connection, sendTimeoutMs, static_cast<std::int32_t>(request.size()), request.data());
  return code != kSocketWaitFailed && code != kSocketSendError && code != kSocketNotInSet;
}

std::optional<HttpHeaderSpan> FindHttpHeader(std::string_view received) {
  const std::size_t v11 = received.find("HTTP/1.1");
  const std::size_t v10 = received.find("HTTP/1.0");
  const std::size_t status = std::min(v11, v10);
  if (status == std::string_view::npos) return std::nullopt;
  // The blank line is looked for after the status line only, so that bytes in
  // front of it can never make a negative header length.
  const std::size_t blank = received.find("\r\n\r\n", status);
  if (blank == std::string_view::npos) return std::nullopt;
  HttpHeaderSpan span;
  span.statusStart = status;
  span.bodyStart = blank + 4;
  span.headerLength = span.bodyStart - status;
  return span;
}

HttpHeaderRead ReadHttpHeader(HttpExchange& exchange, char* buffer) {
  HttpHeaderRead read;
  // Each byte resets the inactivity time-out, so a header that trickles in (a
  // byte now and then, never ending) would hold the worker for as long as the
  // server likes: the whole header must also arrive within ReceiveTimeout.
  // Interim answers count against the same bound.
  using Clock = std::chrono::steady_clock;
  // A negative setting means no time at all (as in the receive itself).
  const std::int32_t bound = std::max<std::int32_t>(exchange.receiveTimeout, 0);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound);
  // A header slower than the low-speed limit is cut like a body.
  if (exchange.lowSpeed != nullptr) exchange.lowSpeed->Start();
  for (;;) {
    // Steps of kHeaderReadStep bytes: the body bytes that come with the final
    // header all arrived in the receive that completed it (or, after an
    // interim answer, in the rest of one receive), so they stay as few as a
    // header of the usual size leaves (a speed limit counts them in its first
    // step) and always fit the worker's receive buffer.
    const auto room = std::min(static_cast<std::int32_t>(kHeaderBufferSize) - read.received,
                               static_cast<std::int32_t>(kHeaderReadStep));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (read.received > 0 && left <= 0) {
      // A trickle: retried as an inactivity time-out, and counted as a cut.
      if (exchange.lowSpeed != nullptr) exchange.lowSpeed->MarkCut();
      ReportSocketError(exchange, kSocketReceiveTimedOut);
      read.outcome = HeaderOutcome::NetworkFailure;
      return read;
    }
    const auto timeout = static_cast<std::int32_t>(std::clamp<long long>(left, 0, bound));
    std::int32_t budget = 1;
    const std::int32_t n = ReceiveWithTimeout(exchange.connection, &exchange, room, room, timeout,
                                              buffer + read.received, &budget, false, nullptr);
    // A stop ends the read silently; the worker sees the flags itself.
    if (StopRequested(exchange)) {
      read.outcome = HeaderOutcome::NetworkFailure;
      return read;
    }
    if (n < 0) {
      ReportSocketError(exchange, n);
      read.outcome = HeaderOutcome::NetworkFailure;
      return read;
    }
    read.received += n;
    for (;;) {
      auto span = FindHttpHeader(std::string_view(buffer, static_cast<std::size_t>(read.received)));
      if (!span) break;
      const std::string_view block(buffer + span->statusStart, span->headerLength);
      Post(exchange, MaskCookies(block), MessageKind::Received);
      const std::int32_t status = StatusValue(block);
      if (status < 100 || status > 199 || status == 101) {
        read.span = *span;
        read.outcome = HeaderOutcome::Found;
        return read;
      }
      // An interim answer (100 Continue, 103 Early Hints): the final one follows.
      const std::size_t rest = static_cast<std::size_t>(read.received) - span->bodyStart;
      std::memmove(buffer, buffer + span->bodyStart, rest);
      read.received = static_cast<std::int32_t>(rest);
    }
    if (read.received >= static_cast<std::int32_t>(kHeaderBufferSize)) {
      Post(exchange, text::kHeaderTooLong, MessageKind::Error);
      read.outcome = HeaderOutcome::TooLong;
      return read;
    }
  }
}

HttpResponseInfo ParseHttpHeader(std::string_view header) {
  HttpResponseInfo info;
  info.status = StatusValue(header);
  const std::int32_t status = info.status;
  const bool redirect = IsRedirectStatus(status);
  const bool recorded = status == 200 || status == 206 || redirect;
  if (recorded) ReadFraming(header, info);
  if (status == 206) {
    // The range gives a partial answer its length.
    info.contentLength = -1;
    info.lengthUnusable = false;
    if (auto range = HeaderValue(header, "Content-Range")) {
      ReadContentRange(*range, info);
      info.via = HeaderValue(header, "Via");
    }
  }
  if (redirect) info.location = HeaderValue(header, "Location");
  if (recorded) {
    info.acceptRanges = HeaderValue(header, "Accept-Ranges");
    info.connection = HeaderValue(header, "Connection");
    info.contentType = HeaderValue(header, "Content-Type");
    info.setCookie = HeaderValue(header, "Set-Cookie");
    info.lastModified = HeaderValue(header, "Last-Modified");
    info.etag = HeaderValue(header, "ETag");
    info.date = HeaderValue(header, "Date");
    info.server = HeaderValue(header, "Server");
    info.contentDisposition = HeaderValue(header, "Content-Disposition", true);
  }
  return info;
}

BodyFraming FramingOf(const HttpResponseInfo& info) {
  if (info.chunked) return BodyFraming::Chunked;
  if (info.codingUnsupported || info.lengthConflict || info.lengthMalformed ||
      info.lengthUnusable) {
    return BodyFraming::Invalid;
  }
  if (info.contentLength >= 0) return BodyFraming::Length;
  return BodyFraming::UntilClose;
}

namespace {

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool IsLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Reads an HTTP-date from left to right; every Take fails once one step did.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}
  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] bool AtEnd() const { return at_ == text_.size(); }
  [[nodiscard]] bool Next(char c) const { return at_ < text_.size() && text_[at_] == c; }
  void Take(char c) {
    if (ok_ && Next(c)) {
      ++at_;
    } else {
      ok_ = false;
    }
  }
  void Take(std::string_view word) {
    if (ok_ && text_.substr(at_, word.size()) == word) {
      at_ += word.size();
    } else {
      ok_ = false;
    }
  }
  // Letters up to the next non-letter.
  std::string_view Word() {
    const std::size_t from = at_;
    while (at_ < text_.size() &&
           ((text_[at_] >= 'A' && text_[at_] <= 'Z') || (text_[at_] >= 'a' && text_[at_] <= 'z'))) {
      ++at_;
    }
    if (at_ == from) ok_ = false;
    return text_.substr(from, at_ - from);
  }
  // Exactly count digits.
  int Digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!ok_ || at_ >= text_.size() || !IsDigit(text_[at_])) {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (text_[at_++] - '0');
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// 1 to 12 for a month's name as HTTP writes it, 0 for anything else.
unsigned MonthOf(std::string_view name) {
  constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i + 1;
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  DateReader in(TrimBlanks(text));
  const std::string_view dayName = in.Word();
  int year = 0;
  unsigned month = 0;
  int day = 0;
  auto time = [&in] {
    const int hour = in.Digits(2);
    in.Take(':');
    const int minute = in.Digits(2);
    in.Take(':');
    const int second = in.Digits(2);
    return (hour > 23 || minute > 59 || second > 60) ? -1 : hour * 3600 + minute * 60 + second;
  };
  int seconds = -1;
  if (in.Next(',') && dayName.size() == 3) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    in.Take(", ");
    day = in.Digits(2);
    in.Take(' ');
    month = MonthOf(in.Word());
    in.Take(' ');
    year = in.Digits(4);
    in.Take(' ');
    seconds = time();
    in.Take(" GMT");
  } else if (in.Next(',')) {
    // Sunday, 06-Nov-94 08:49:37 GMT: a two-digit year that would lie more
    // than 50 years ahead is of the century before (RFC 9110 5.6.7), read
    // as of the years this build runs in.
    in.Take(", ");
    day = in.Digits(2);
    in.Take('-');
    month = MonthOf(in.Word());
    in.Take('-');
    const int yy = in.Digits(2);
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    in.Take(' ');
    seconds = time();
    in.Take(" GMT");
  } else {
    // Sun Nov  6 08:49:37 1994
    in.Take(' ');
    month = MonthOf(in.Word());
    in.Take(' ');
    if (in.Next(' ')) {
      in.Take(' ');
      day = in.Digits(1);
    } else {
      day = in.Digits(2);
    }
    in.Take(' ');
    seconds = time();
    in.Take(' ');
    year = in.Digits(4);
  }
  if (!in.Ok() || !in.AtEnd() || month == 0 || seconds < 0 || day < 1) return std::nullopt;
  constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int monthDays = kDaysIn[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day > monthDays) return std::nullopt;
  return DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + seconds;
}

bool LastModifiedValidates(const HttpResponseInfo& info) {
  if (!info.lastModified || !info.date) return false;
  const std::optional<std::int64_t> modified = ParseHttpDate(*info.lastModified);
  const std::optional<std::int64_t> made = ParseHttpDate(*info.date);
  return modified && made && *made - *modified >= 1;
}

bool IsRedirectStatus(std::int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A server's text that would put a control character (a lone CR or LF above
// all) into our next request line or header line: refused, so a response can
// never add lines of its own to a request, least of all one sent to a proxy.
bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

std::optional<std::string> CookieLine(std::string_view setCookie) {
  if (setCookie.size() > kCookieValueLimit) return std::nullopt;
  const std::string_view pair = setCookie.substr(0, setCookie.find(';'));
  if (HasControlCharacter(pair)) return std::nullopt;
  std::string line = "Cookie: ";
  line += pair;
  line += "\r\n";
  return line;
}

std::string OriginOf(const HttpSettings& settings) {
  const std::int32_t protocol = settings.tls ? kProtocolHttps : kProtocolHttp;
  std::string origin = SchemePrefix(settings.tls);
  const std::optional<Authority> authority = SplitAuthority(settings.host);
  if (!authority) return origin + settings.host;
  for (char c : authority->host) origin += AsciiLower(c);
  origin += ':';
  origin += std::to_string(PortOf(*authority, protocol));
  return origin;
}

bool FollowRedirect(HttpSettings& settings, std::uint16_t& connectPort,
                    const HttpResponseInfo& response) {
  if (!response.location || HasControlCharacter(*response.location)) return false;
  // The fragment of a Location is the client's own, never sent.
  std::string location = response.location->substr(0, response.location->find('#'));

  std::optional<std::string> cookie;
  if (response.setCookie) {
    cookie = CookieLine(*response.setCookie);
    if (!cookie) return false;
  }

  std::string host = settings.host;
  bool tls = settings.tls;
  bool newCredentials = false;
  std::string target;
  std::optional<std::string> referer;
  std::uint16_t port = connectPort;

  // A network-path reference ("//host/path") names another authority under
  // the scheme of this request: an absolute URL in all but its scheme.
  if (StartsWith(location, "//")) location = (tls ? "https:" : "http:") + location;
  const std::size_t schemeEnd = location.find("://");
  const bool hasScheme =
      schemeEnd != std::string::npos && schemeEnd > 0 &&
      std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(schemeEnd),
                  [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                           c == '+' || c == '-' || c == '.';
                  });
  if (hasScheme) {
    // Schemes are compared without regard to case; http and https can be
    // followed, but a download that started secure never goes on in the clear.
    const bool toTls = StartsWithNoCase(location, "https://");
    if (!toTls && !StartsWithNoCase(location, "http://")) return false;
    if (settings.tls && !toTls) return false;
    UrlParts parts = ParseUrl(location);
    if (!IsHttpProtocol(parts.protocol) || !parts.hostPart || !parts.path) return false;
    const std::optional<Authority> authority = SplitAuthority(*parts.hostPart);
    if (!authority) return false;
    host = *parts.hostPart;
    newCredentials = authority->userInfo.has_value();
    tls = toTls;
    // Through a proxy, http keeps the absolute form; https is tunnelled and
    // asks for the path.
    target = settings.proxy && !tls ? location : *parts.path;
    port = PortOf(*authority, parts.protocol);
    referer = UrlDirectory(location, kRefererLimit);
  } else if (StartsWith(location, "/")) {
    // An absolute path replaces the whole path of the current target.
    const std::string absolute = SchemePrefix(tls) + host + location;
    target = settings.proxy && !tls ? absolute : location;
    referer = UrlDirectory(absolute, kRefererLimit);
  } else {
    const std::size_t slash = settings.target.rfind('/');
    target =
        slash == std::string::npos ? location : settings.target.substr(0, slash + 1) + location;
    referer = UrlDirectory(SchemePrefix(tls) + host + "/" + location, kRefererLimit);
  }

  // The cookie line belongs to the origin that answered (a new one, or the
  // one it had); the next request carries only a line its own origin set.
  if (!cookie) cookie = settings.extraHeader;
  if (cookie) {
    const std::string from = OriginOf(settings);
    auto kept = std::find_if(settings.cookies.begin(), settings.cookies.end(),
                             [&](const auto& entry) { return entry.first == from; });
    if (kept != settings.cookies.end()) {
      kept->second = *cookie;
    } else {
      settings.cookies.emplace_back(from, *cookie);
    }
  }
  settings.host = std::move(host);
  settings.tls = tls;
  settings.target = std::move(target);
  settings.referer = std::move(referer);
  // A Location with user information of its own authorizes its own origin;
  // the URL's credentials stay with theirs (BuildHttpRequest compares).
  if (newCredentials) AuthorizeFromHost(settings);
  const std::string to = OriginOf(settings);
  auto next = std::find_if(settings.cookies.begin(), settings.cookies.end(),
                           [&](const auto& entry) { return entry.first == to; });
  if (next != settings.cookies.end()) {
    settings.extraHeader = next->second;
  } else {
    settings.extraHeader.reset();
  }
  connectPort = port;
  return true;
}

std::optional<std::string> FileNameFromDisposition(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  constexpr std::string_view kKey = "filename=";
  const std::size_t key = value->find(kKey);
  if (key == std::string::npos) return std::nullopt;
  const std::size_t after = key + kKey.size();
  std::string name;
  const std::size_t open = value->find('"', after);
  const std::size_t close = open == std::string::npos ? open : value->find('"', open + 1);
  if (close != std::string::npos) {
    name = value->substr(open + 1, close - open - 1);
  } else {
    name = value->substr(after);
    if (!name.empty() && (name.back() == '\r' || name.back() == '\n')) name.pop_back();
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::string MaskCookies(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    std::size_t nameLength = 0;
    if (StartsWithNoCase(line, "cookie:")) nameLength = 7;
    if (StartsWithNoCase(line, "set-cookie:")) nameLength = 11;
    if (StartsWithNoCase(line, "authorization:")) nameLength = 14;
    if (StartsWithNoCase(line, "proxy-authorization:")) nameLength = 20;
    if (nameLength > 0) {
      std::size_t valueStart = nameLength;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      const bool cr = !line.empty() && line.back() == '\r';
      out += line.substr(0, valueStart);
      out += "***";
      if (cr) out += '\r';
    } else {
      out += line;
    }
    if (lineEnd < text.size()) out += '\n';
    lineStart = lineEnd + 1;
  }
  return out;
}

OpenResult HttpProbeOpen(HttpExchange& exchange, char* body, std::int32_t* bodyCount) {
  if (body == nullptr || bodyCount == nullptr) return OpenResult::Retry;
  SharedHttp& shared = exchange.shared;
  *bodyCount = 0;
  exchange.record.serverFileName.reset();
  {
    // Until a probe has connected somewhere, the port is the URL's.
    host::MutexLock hold(shared.lock);
    if (shared.connectAddress.empty()) shared.connectPort = exchange.urlPort;
  }
  for (int redirects = 0;; ++redirects) {
    const std::optional<OpenResult> round = ProbeRound(exchange, body, bodyCount);
    if (round != kProbeRedirect) return *round;

    const HttpResponseInfo& info = exchange.record.response;
    if (!info.location) {
      Post(exchange, text::kRedirectNoLocation, MessageKind::Error);
      return OpenResult::Refused;
    }
    if (redirects == kRedirectLimit) {
      Post(exchange, text::kTooManyRedirects, MessageKind::Error);
      return OpenResult::Refused;
    }
    Post(exchange, Fill(text::kRedirectedTo, {*info.location}), MessageKind::Error);
    bool followed = false;
    bool downgrade = false;
    {
      host::MutexLock hold(shared.lock);
      // A download that started secure never goes on in the clear.
      downgrade = shared.settings.tls && StartsWithNoCase(*info.location, "http://");
      if (!downgrade) followed = FollowRedirect(shared.settings, shared.connectPort, info);
    }
    if (downgrade) {
      Post(exchange, Fill(text::kInsecureRedirect, {*info.location}), MessageKind::Error);
      return OpenResult::Refused;
    }
    if (!followed) {
      Post(exchange, text::kRedirectFailed, MessageKind::Error);
      return OpenResult::Refused;
    }
    CloseSocket(exchange.connection);
    exchange.connection = NewSocket();
    exchange.record.response = HttpResponseInfo{};
    if (exchange.connection == kNoSocket) return OpenResult::Retry;
  }
}

bool SameVersion(const SharedHttp& shared, const HttpResponseInfo& info) {
  host::MutexLock hold(shared.lock);
  // Both are compared: a server whose ETag lags behind its file (one made
  // from a cached stat) may still show the change in its Last-Modified.
  if (shared.etag && info.etag && *shared.etag != *info.etag) return false;
  return !(shared.lastModified && info.lastModified && *shared.lastModified != *info.lastModified);
}

OpenResult HttpSegmentOpen(HttpExchange& exchange, std::int64_t from, std::int64_t totalSize,
                           char* body, std::int32_t* bodyCount) {
  if (body == nullptr || bodyCount == nullptr) return OpenResult::Retry;
  SharedHttp& shared = exchange.shared;
  *bodyCount = 0;
  exchange.record.serverFileName.reset();
  std::string address;
  std::uint16_t port = 0;
  bool tls = false;
  bool viaProxy = false;
  std::string hostPart;
  {
    host::MutexLock hold(shared.lock);
    address = shared.connectAddress;
    port = shared.connectPort;
    tls = shared.settings.tls;
    viaProxy = shared.settings.proxy.has_value();
    hostPart = shared.settings.host;
  }
  // No probe has found the server yet: nothing to connect to.
  if (address.empty() || StopRequested(exchange)) return OpenResult::Retry;
  // Segments exist only once the probe has learned the size; a body without
  // one is read by the probe alone and never opened again.
  assert(totalSize > 0);

  Post(exchange, Fill(text::kConnecting, {Shown(address), std::to_string(port)}),
       MessageKind::Info);
  if (Connect(exchange, address, port, text::kSegmentConnected, exchange.connectTimeout) !=
      OpenResult::Success) {
    return OpenResult::Retry;
  }
  if (tls) {
    const OpenResult secured = Secure(exchange, hostPart, viaProxy);
    if (secured != OpenResult::Success) return secured;
  }

  const std::string rangeLine = "Range: bytes=" + std::to_string(from) + "-\r\n";
  std::optional<std::string> request;
  bool conditional = false;
  {
    // A cookie line left by a redirect served the probe only.
    host::MutexLock hold(shared.lock);
    shared.settings.extraHeader.reset();
    // Going on with an earlier run's file: only the same version may be
    // sent as a range; another one comes whole (200) and starts it over.
    conditional = shared.ifRange.has_value();
    const std::string lines =
        conditional ? rangeLine + "If-Range: " + *shared.ifRange + "\r\n" : rangeLine;
    request = BuildHttpRequest(shared.settings, lines);
  }
  const std::unique_ptr<char[]> buffer = NewHeaderBuffer();
  if (!buffer) return OpenResult::Retry;
  char* const header = buffer.get();
  OpenResult result = OpenResult::Retry;
  auto read = Exchange(exchange, request, header, result);
  if (!read) return result;

  const HttpResponseInfo info =
      ParseHttpHeader(std::string_view(header + read->span.statusStart, read->span.headerLength));
  if (info.status == 200 || info.status == 206) {
    if (const std::optional<OpenResult> refused = RefuseFraming(exchange, info)) return *refused;
  }
  // Bytes of a 200 begin at the start of the file, not at this segment's
  // offset. The whole file as the probe saw it means the server does not
  // serve ranges: the worker decides what becomes of the connection. Any
  // other 200 cannot be used.
  if (info.status == 200) {
    if (info.contentLength >= 0 && info.contentLength == totalSize) {
      // Read past what is written, another version's bytes would join the
      // old ones.
      if (!SameVersion(shared, info)) return OpenResult::FileChanged;
      HandOverBody(header, *read, body, bodyCount);
      return OpenResult::WholeFile;
    }
    // Asked with If-Range, the whole file says it is another version, and
    // one of another length it plainly is.
    if (conditional && info.contentLength >= 0) return OpenResult::FileChanged;
    Post(exchange, text::kServerError, MessageKind::Error);
    return OpenResult::Refused;
  }
  RecordServerFileName(exchange, info);
  if (info.status != 206) return RefuseStatus(exchange, info.status);
  // A range of a file of another length is of another version, whatever
  // the validators say (a server may send a stale one with new bytes).
  if (!SameVersion(shared, info) ||
      (info.contentRangeTotal >= 0 && info.contentRangeTotal != totalSize)) {
    return OpenResult::FileChanged;
  }
  // A segment is read as plain bytes up to its end; chunk framing would land
  // in the file, so a chunked partial answer is refused like a wrong range.
  if (info.chunked || !RangeFits(info, from, totalSize)) {
    Post(exchange, text::kServerError, MessageKind::Error);
    return OpenResult::Refused;
  }
  HandOverBody(header, *read, body, bodyCount);
  return OpenResult::Success;
}

}  // namespace downlib
