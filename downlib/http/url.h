// Splitting a task's URL into protocol, port, authority and path. The protocol
// number picks the transfer code that runs the task (only HTTP and HTTPS are
// built here); redirects to absolute URLs are split the same way.
//
// ParseUrl keeps the authority as written (UrlParts::hostPart). Whoever needs
// the host, the port or the user information of an HTTP(S) authority takes
// them from SplitAuthority, never by looking for ':' or '@' itself: the probe
// (what to resolve and connect to), redirects (where a Location points), the
// Host line (the authority without user information) and the cookie origin
// all use it, so that they can never disagree about which host is meant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace downlib {

enum Protocol : std::int32_t {
  kProtocolNone = 0,
  kProtocolHttp = 1,
  kProtocolFtp = 2,
  kProtocolMms = 3,
  kProtocolRtsp = 4,
  kProtocolHttps = 5,  // HTTP over TLS: the same opens, on a verified TLS stream
};

// True for the protocols run by the HTTP opens (HTTP and HTTPS).
[[nodiscard]] constexpr bool IsHttpProtocol(std::int32_t protocol) {
  return protocol == kProtocolHttp || protocol == kProtocolHttps;
}

inline constexpr std::uint16_t kNoPort = 65535;

struct UrlParts {
  std::int32_t protocol = kProtocolNone;
  std::uint16_t port = kNoPort;
  // The authority as written, case kept: user information ending in "@" and a
  // ":port" included. Consumers split it (host name = text before the first ":").
  std::optional<std::string> hostPart;
  // From the first "/" after the authority to the end, query included.
  std::optional<std::string> path;
};

// Schemes are recognised without regard to case ("http://", "https://",
// "ftp://", "mms://", "mmst://", "rtsp://"); anything else yields protocol 0
// and port 65535. A URL
// without a "/" after a non-empty authority yields its protocol and default
// port but no host part and no path. A port number is read like atoi and taken
// modulo 65536; with user information and no port after the "@" the port is 21.
UrlParts ParseUrl(std::optional<std::string_view> url);

// An HTTP(S) authority split as HTTP defines it:
//   [ userinfo "@" ] host [ ":" port ]
// The user information is everything before the LAST '@' (so "a:1@b:2" is the
// user "a:1" at host "b", port 2, and "host@evil" is the host "evil"). The
// host is a name or dotted address made of letters, digits and "-._~!$&'()*+,;=%",
// or an IPv6 literal in brackets ("[::1]:8080"; host holds "::1", ipv6 is
// true). A port is read like atoi and taken modulo 65536, as ParseUrl reads it.
struct Authority {
  // The text before the last '@', as written (not percent-decoded); none
  // without an '@'. For a Basic authorization: user before its first ':'.
  std::optional<std::string> userInfo;
  std::string host;                   // without brackets, case as written
  bool ipv6 = false;                  // written as a bracketed literal
  std::optional<std::uint16_t> port;  // none without a ':' after the host
  // The authority without the user information, exactly as written
  // ("127.0.0.1:8088", "[::1]:8080"): the value of the Host line.
  std::string hostAndPort;
};

// None for an authority that names no usable host: an empty host, a host or
// user information with a character outside the set above (user information
// may also hold ':' and '@'; brackets, spaces and control characters nowhere),
// an unclosed or empty bracket, or text other than ":port" after a bracketed
// literal. Such URLs are refused like a malformed one.
[[nodiscard]] std::optional<Authority> SplitAuthority(std::string_view authority);

// 80 for HTTP, 443 for HTTPS, 21, 1755 and 554 for FTP, MMS and RTSP.
[[nodiscard]] std::uint16_t DefaultPort(std::int32_t protocol);

// The port an HTTP(S) authority connects to: its own, or the protocol's default.
[[nodiscard]] std::uint16_t PortOf(const Authority& authority, std::int32_t protocol);

}  // namespace downlib
